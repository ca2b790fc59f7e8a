// Lesson operations the screens call, and the handlers of the education messages.
import { get } from 'svelte/store';
import * as msg from '../engine/messages';
import { wsSend, wsSendOrQueue } from '../engine/link';
import { bumpGeneration, clearLessonMessages, nextId, setLessonMessages, type ChatMessage } from './chat';
import { education, nextCourseLesson, soundCheck, type EducationState, type SoundCheckResult } from './educationState';

export * from './educationState';

export interface ResumableLesson {
  lesson_id: string;
  title: string;
  step: number;
  total: number;
  step_names?: string[];
}

export function stepCard(step: number, name: string | undefined, total: number): ChatMessage {
  return {
    id: nextId(),
    role: 'lesson_step_card',
    content: '',
    timestamp: Date.now(),
    lessonStep: step,
    lessonStepNumber: step,
    lessonStepName: name ? name : `Step ${step}`,
    lessonSteps: total,
  };
}

export function startLessonInChat(lessonId: string, title: string, description: string, totalSteps: number): void {
  nextCourseLesson.set(null);
  bumpGeneration();
  setLessonMessages([
    {
      id: nextId(),
      role: 'lesson_intro',
      content: '',
      timestamp: Date.now(),
      lessonTitle: title,
      lessonDescription: description,
      lessonSteps: totalSteps,
    },
  ]);
  education.update((e) => ({ ...e, active_lesson: null }));
  wsSendOrQueue(msg.lessonStart(lessonId));
}

export function resumeLessonInChat(lesson: ResumableLesson): void {
  bumpGeneration();
  const names = lesson.step_names ?? [];
  const cards: ChatMessage[] = [];
  for (let n = 1; n < lesson.step; n++) cards.push(stepCard(n, names[n - 1], lesson.total));
  setLessonMessages(cards);
  wsSendOrQueue(msg.lessonStart(lesson.lesson_id));
}

export function advanceLesson(skip = false): void {
  const lesson = get(education).active_lesson;
  if (!lesson) return;
  education.update((e) => ({ ...e, active_lesson: { ...lesson, phase: 'executing', recipeError: null } }));
  wsSend(msg.lessonAdvance(lesson.lesson_id, skip));
}

export function leaveLesson(): void {
  bumpGeneration();
  wsSend(msg.lessonLeave());
  education.update((e) => ({ ...e, active_lesson: null }));
  clearLessonMessages();
}

/** Asks the engine which instruments the lesson roles can use; nothing is queued while it is down. */
export function requestSoundCheck(): void {
  wsSend(msg.soundCheck());
}

/** `sound_check`: the engine's answer replaces the last one. */
export function handleSoundCheck(message: Record<string, unknown>): void {
  const roles = message.roles;
  soundCheck.set({
    ...(message as unknown as SoundCheckResult),
    roles:
      typeof roles === 'object' && roles !== null && !Array.isArray(roles) ? (roles as SoundCheckResult['roles']) : {},
    daw: typeof message.daw === 'string' ? message.daw : '',
  });
}

export function refreshEducationState(): void {
  wsSend(msg.getEducationState());
}

/** `education_state`: the engine's report replaces the whole mirror. */
export function handleEducationState(message: Record<string, unknown>): void {
  education.set({ ...(message as EducationState), available: message.available === true });
}

/** A lesson that has just been completed, kept until the layout celebrates it. */
export interface CompletedLesson {
  lessonId: string;
  title: string;
  skillNames: string[];
}

let justCompleted: CompletedLesson | null = null;

/** Records a completed lesson for the next celebration. */
export function markLessonCompleted(lesson: CompletedLesson): void {
  justCompleted = lesson;
}

/** Returns the lesson just completed and forgets it; null when there is none. */
export function consumeLessonCompleted(): CompletedLesson | null {
  const lesson = justCompleted;
  justCompleted = null;
  return lesson;
}

const SPECIAL_WORDS: Record<string, string> = { Daw: 'DAW', Eq: 'EQ', Midi: 'MIDI' };

/** A skill id as people read it: eq_basics becomes "EQ Basics". */
export function readableSkillName(id: string): string {
  return id
    .split('_')
    .map((w) => (w === '' ? w : w[0].toUpperCase() + w.slice(1)))
    .map((w) => SPECIAL_WORDS[w] ?? w)
    .join(' ');
}
