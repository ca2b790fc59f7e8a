// The Learn/Create mode, kept in the settings record.
import { derived, get } from 'svelte/store';
import { config, persistConfig, type AppMode } from './config';
import { resetChatForModeSwitch, sendAppMode } from './chat';
import { education, resumeLessonInChat } from './education';

export type { AppMode };

export const appMode = derived(config, (c): AppMode => (c.app_mode === 'create' ? 'create' : 'learn'));
export const modeChosen = derived(config, (c) => c.app_mode !== null && c.app_mode !== undefined);
export const isLearnMode = derived(appMode, (m) => m === 'learn');
export const isCreateMode = derived(appMode, (m) => m === 'create');

// Saves one at a time, each writing the record as it stands when its turn comes, so the
// file ends with the last mode clicked.
let saving: Promise<void> = Promise.resolve();

/**
 * Switches the mode. The screen and the engine take it at once, in click order, so the last
 * click wins however quickly clicks follow each other; the settings file follows behind.
 */
export async function setAppMode(mode: AppMode): Promise<void> {
  const previous = get(config).app_mode;
  config.update((c) => ({ ...c, app_mode: mode }));
  sendAppMode(mode);
  const saved = (saving = saving.then(persistConfig));
  if (previous !== null && previous !== undefined && previous !== mode) {
    // Each mode keeps its own chat, here and in the engine: nothing is cleared or stopped.
    resetChatForModeSwitch();
    const lesson = get(education).active_lesson;
    if (mode === 'learn' && lesson) {
      resumeLessonInChat(lesson);
    }
  }
  await saved;
}
