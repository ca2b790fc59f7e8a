// Calls into the Strudel host and the lesson operations, which live in their own stores.
// Looked up at call time so that the Create screens work against whichever of those
// operations the page has.
import * as strudelStore from '../stores/strudel';
import * as educationStore from '../stores/education';
import * as msg from '../engine/messages';
import { isWsConnected, wsSend } from '../engine/link';
import { setLessonMessages, nextId } from '../stores/chat';
import { education } from '../stores/educationState';
import { get } from 'svelte/store';

type Evaluate = (code: string) => unknown;
type GotoStep = (lessonId: string, stepNumber: number, stepName?: string) => void;

function operation<T>(module: object, name: string): T | null {
  const fn: unknown = Reflect.get(module, name);
  return typeof fn === 'function' ? (fn as T) : null;
}

/** Plays code in the Strudel host; without a host the evaluation is dropped with a warning. */
export function evaluateStrudel(code: string): void {
  const evaluate = operation<Evaluate>(strudelStore, 'evaluate');
  if (!evaluate) {
    console.warn('[strudel] Not ready, dropping evaluation');
    return;
  }
  try {
    const done = evaluate(code);
    if (done instanceof Promise) done.catch((e: unknown) => console.warn('[strudel] Evaluation failed:', e));
  } catch (e) {
    console.warn('[strudel] Evaluation failed:', e);
  }
}

/** Moves the lesson to another step (the learner confirmed it in the context drawer). */
export function gotoStep(lessonId: string, stepNumber: number, stepName?: string): void {
  const own = operation<GotoStep>(educationStore, 'gotoStep');
  if (own) {
    own(lessonId, stepNumber, stepName);
    return;
  }
  moveToStep(lessonId, stepNumber, stepName);
}

/** The steering text that makes the assistant teach the step moved to. */
export function gotoStepText(lessonId: string, stepNumber: number, label: string, forward: boolean): string {
  return forward
    ? `The user skipped forward to step ${stepNumber} ("${label}") in the ${lessonId} lesson (dev mode). ` +
        'Check the DAW state with get_session_info first. Set up any prerequisite tracks, clips, or instruments ' +
        'that earlier steps would have created, then demonstrate this step.'
    : `The user is going back to step ${stepNumber} ("${label}") in the ${lessonId} lesson. ` +
        'Check the DAW state with get_session_info first. If the tracks, clips, or instruments from earlier ' +
        'steps are missing, recreate them before demonstrating this step.';
}

function moveToStep(lessonId: string, stepNumber: number, stepName?: string): void {
  if (!isWsConnected()) return;
  const lesson = get(education).active_lesson ?? null;
  const current = lesson ? lesson.step : 0;
  const title = lesson ? lesson.title : lessonId;
  const total = lesson ? lesson.total : 0;
  const label = stepName ? stepName : `Step ${stepNumber}`;
  wsSend(msg.gotoStep(lessonId, stepNumber));
  education.update((e) => ({ ...e, active_lesson: null }));
  setLessonMessages([
    {
      id: nextId(),
      role: 'lesson_resume',
      content: '',
      timestamp: Date.now(),
      lessonTitle: title,
      lessonStep: stepNumber,
      lessonSteps: total,
      lessonStepName: label,
    },
  ]);
  wsSend(msg.chat(gotoStepText(lessonId, stepNumber, label, stepNumber > current)));
}
