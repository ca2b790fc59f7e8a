// The Learn/Create mode, kept in the settings record.
import { derived, get } from 'svelte/store';
import { config, saveConfig, type AppMode } from './config';
import { resetChatForModeSwitch, sendAppMode } from './chat';
import { education, resumeLessonInChat } from './education';

export type { AppMode };

export const appMode = derived(config, (c): AppMode => (c.app_mode === 'create' ? 'create' : 'learn'));
export const modeChosen = derived(config, (c) => c.app_mode !== null && c.app_mode !== undefined);
export const isLearnMode = derived(appMode, (m) => m === 'learn');
export const isCreateMode = derived(appMode, (m) => m === 'create');

export async function setAppMode(mode: AppMode): Promise<void> {
  const previous = get(config).app_mode;
  await saveConfig({ ...get(config), app_mode: mode });
  sendAppMode(mode);
  if (previous === null || previous === undefined || previous === mode) return;
  // Each mode keeps its own chat, here and in the engine: nothing is cleared, only a turn
  // of the mode being left is stopped.
  resetChatForModeSwitch();
  const lesson = get(education).active_lesson;
  if (mode === 'learn' && lesson) {
    resumeLessonInChat({
      lesson_id: lesson.lesson_id,
      title: lesson.title,
      step: lesson.step,
      total: lesson.total,
      step_names: lesson.step_names ?? [],
    });
  }
}
