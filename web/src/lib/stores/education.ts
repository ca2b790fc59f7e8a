// Lesson operations the screens call, and the handlers of the education messages.
import { get } from 'svelte/store';
import * as msg from '../engine/messages';
import { isWsConnected, wsSend, wsSendOrQueue } from '../engine/link';
import {
  bumpGeneration,
  clearLessonMessages,
  getLessonMessages,
  nextId,
  setLessonMessages,
  setModeLoading,
  startOldTurnDiscard,
  updateLesson,
  type ChatMessage,
} from './chatState';
import {
  education,
  nextCourseLesson,
  soundCheck,
  type ActiveLesson,
  type CourseLessonInfo,
  type EducationState,
  type RoleReadiness,
  type SoundCheckResult,
} from './educationState';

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

// The engine stops Learn's running turn for a lesson's start and for a leave, and a stopped
// step sends no end: the page's Learn turn ends with the chat it clears. A step the start
// takes over instead is replayed, its start marking Learn busy again.
function clearLearnTurn(): void {
  bumpGeneration('learn');
  setModeLoading('learn', false);
}

export function startLessonInChat(lessonId: string, title: string, description: string, totalSteps: number): void {
  nextCourseLesson.set(null);
  clearLearnTurn();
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

/**
 * Resumes the lesson where the engine has it. A lesson chat the page still holds (a return
 * from Create) is kept as it is, the step's running turn included; an empty one (a reloaded
 * page) is rebuilt from the earlier steps' cards, which the engine's `lesson_chat` then
 * fills. The engine builds nothing again for a resume: only `retryStep` does.
 */
export function resumeLessonInChat(lesson: ResumableLesson): void {
  if (getLessonMessages().length === 0) {
    bumpGeneration('learn');
    const names = lesson.step_names ?? [];
    const cards: ChatMessage[] = [];
    for (let n = 1; n < lesson.step; n++) cards.push(stepCard(n, names[n - 1], lesson.total));
    setLessonMessages(cards);
  }
  wsSendOrQueue(msg.lessonStart(lesson.lesson_id));
}

export function advanceLesson(skip = false): void {
  const lesson = get(education).active_lesson;
  if (!lesson) return;
  education.update((e) => ({ ...e, active_lesson: { ...lesson, phase: 'executing', recipeError: null } }));
  wsSend(msg.lessonAdvance(lesson.lesson_id, skip));
}

// Set from a leave until the engine's answer to it (`education_state`): a `lesson_chat` that
// comes before that answers a start made before the leave, and would put the lesson's old
// texts back into the chat the learner has since left (or started afresh).
let leaveUnanswered = false;

export function leaveLesson(): void {
  clearLearnTurn();
  // The step's turn may be on the wire already, its start included: what it sent before the
  // engine took the leave is dropped until the engine's answer (`education_state`).
  if (wsSend(msg.lessonLeave())) {
    startOldTurnDiscard('education_state', 'learn');
    leaveUnanswered = true;
  }
  education.update((e) => ({ ...e, active_lesson: null }));
  clearLessonMessages();
}

/** Asks the engine which instruments the lesson roles can use; nothing is queued while it is down. */
export function requestSoundCheck(): void {
  wsSend(msg.soundCheck());
}

/** `sound_check`: the engine's answer replaces the last one. */
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// A role whose value is not an object (null, a number) reads as "nothing found", so the
// screen still draws every role.
const NOTHING_FOUND: RoleReadiness = { available: false, instrument: null, builtin: false, options: [] };

export function handleSoundCheck(message: Record<string, unknown>): void {
  const roles: Record<string, RoleReadiness> = {};
  if (isRecord(message.roles)) {
    for (const [role, value] of Object.entries(message.roles)) {
      roles[role] = isRecord(value) ? (value as unknown as RoleReadiness) : { ...NOTHING_FOUND };
    }
  }
  soundCheck.set({
    ...(message as unknown as SoundCheckResult),
    roles,
    daw: typeof message.daw === 'string' ? message.daw : '',
  });
}

export function refreshEducationState(): void {
  wsSend(msg.getEducationState());
}

/** Asks the engine to build the stored step again, its changes in the DAW included. */
export function retryStep(): void {
  const lesson = get(education).active_lesson;
  if (!lesson) return;
  education.update((e) => ({ ...e, active_lesson: { ...lesson, phase: 'executing', recipeError: null } }));
  wsSend(msg.lessonStart(lesson.lesson_id, true));
}

export function selectCourse(courseId: string): void {
  wsSend(msg.selectCourse(courseId));
}

/**
 * Moves the lesson to `stepNumber` and asks the model to rebuild what that step needs. The
 * engine answers with a go-to `lesson_step` and then `education_state`, which restores the
 * lesson at the new step.
 */
export function gotoStep(lessonId: string, stepNumber: number, stepName?: string): void {
  if (!isWsConnected()) return;
  const lesson = get(education).active_lesson;
  const current = lesson?.step ?? 0;
  const title = lesson?.title ?? lessonId;
  const total = lesson?.total ?? 0;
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
  const steering =
    stepNumber > current
      ? `The user skipped forward to step ${stepNumber} ("${label}") in the ${lessonId} lesson (dev mode). ` +
        'Check the DAW state with get_session_info first. Set up any prerequisite tracks, clips, or instruments ' +
        'that earlier steps would have created, then demonstrate this step.'
      : `The user is going back to step ${stepNumber} ("${label}") in the ${lessonId} lesson. ` +
        'Check the DAW state with get_session_info first. If the tracks, clips, or instruments from earlier ' +
        'steps are missing, recreate them before demonstrating this step.';
  wsSend(msg.chat(steering));
}

// Course lessons. One reply slot: replies carry no request id, so the newest request owns
// the next reply and an older one still waiting gets the empty answer at once.

/** The `course_lessons` reply, or the empty answer a request falls back to. */
export interface CourseLessonsReply {
  course_id: string;
  lessons?: CourseLessonInfo[];
  title?: string;
  description?: string;
  difficulty?: string;
  [other: string]: unknown;
}

export const COURSE_LESSONS_TIMEOUT_MS = 5000;
export const NEXT_LESSON_DELAY_MS = 500;

interface WaitingRequest {
  resolve: (reply: CourseLessonsReply) => void;
  fallback: CourseLessonsReply;
  timer: ReturnType<typeof setTimeout>;
}

let waiting: WaitingRequest | null = null;

function settle(request: WaitingRequest, reply: CourseLessonsReply): void {
  clearTimeout(request.timer);
  if (waiting === request) waiting = null;
  request.resolve(reply);
}

/** The lessons of course `courseId`; an empty list after 5 s without a reply or when the link is down. */
export function requestCourseLessons(courseId: string): Promise<CourseLessonsReply> {
  return new Promise((resolve) => {
    const fallback: CourseLessonsReply = { course_id: courseId, lessons: [] };
    if (waiting) settle(waiting, waiting.fallback);
    const request: WaitingRequest = {
      resolve,
      fallback,
      timer: setTimeout(() => settle(request, fallback), COURSE_LESSONS_TIMEOUT_MS),
    };
    waiting = request;
    if (!wsSend(msg.getCourseLessons(courseId))) settle(request, fallback);
  });
}

/** Hands a `course_lessons` reply to the request waiting for it; with none waiting it is dropped. */
export function fireCourseLessonsCallback(message: Record<string, unknown>): void {
  if (waiting) settle(waiting, message as CourseLessonsReply);
}

let nextLessonTimer: ReturnType<typeof setTimeout> | null = null;

/** Looks up, shortly after a completion, the next lesson of the followed course. */
export function fetchNextCourseLesson(completedId: string): void {
  if (nextLessonTimer !== null) clearTimeout(nextLessonTimer);
  nextLessonTimer = setTimeout(() => {
    nextLessonTimer = null;
    void lookUpNextLesson(completedId);
  }, NEXT_LESSON_DELAY_MS);
}

async function lookUpNextLesson(completedId: string): Promise<void> {
  const course = get(education).progress?.active_course;
  if (!course) {
    nextCourseLesson.set(null);
    return;
  }
  const reply = await requestCourseLessons(course);
  const lessons = Array.isArray(reply.lessons) ? reply.lessons : [];
  nextCourseLesson.set(lessons.find((l) => !l.completed && l.available && l.id !== completedId) ?? null);
}

/** `education_state`: the engine's report replaces the whole mirror. */
export function handleEducationState(message: Record<string, unknown>): void {
  const next = { ...(message as EducationState), available: message.available === true };
  // The engine's report has no phase: the page's own phase of the same step survives it,
  // or the step card would lose its Continue / I'm Done / Retry footer on every report.
  const before = get(education).active_lesson;
  const after = next.active_lesson;
  if (
    before &&
    after &&
    typeof after === 'object' &&
    after.lesson_id === before.lesson_id &&
    after.step === before.step
  ) {
    const kept: ActiveLesson = { ...after };
    if (before.phase !== undefined) kept.phase = before.phase;
    if (before.recipeError !== undefined) kept.recipeError = before.recipeError;
    next.active_lesson = kept;
  }
  education.set(next);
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

/**
 * The skills a celebration lists: the completion's own skill names, or else the skills the
 * engine's progress holds now that it did not hold before the completion (`before`), in the
 * engine's order. The engine reports its progress after the completion, so a celebration
 * asks again on every change of the store until the new skills are there.
 */
export function celebrationSkills(done: CompletedLesson, before: readonly string[], now: readonly string[]): string[] {
  if (done.skillNames.length > 0) return done.skillNames;
  return now.filter((id) => !before.includes(id)).map(readableSkillName);
}

// Skills whose readable name speaks of a DAW's desk: on Strudel, a course listing names them
// in Strudel's own terms. The skill ids, which progress is kept under, stay as they are.
const STRUDEL_SKILL_NAMES: Record<string, string> = { daw_orientation: 'Strudel Orientation' };

/** A skill's name as a course listing for `daw` shows it. */
export function listedSkillName(id: string, daw: string | null | undefined): string {
  return (daw === 'strudel' ? STRUDEL_SKILL_NAMES[id] : undefined) ?? readableSkillName(id);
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

// Handlers of the lesson messages. The engine's messages are outside data: a member of the
// wrong kind reads as absent.

type Message = Record<string, unknown>;

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const names = (v: unknown): string[] => (Array.isArray(v) ? v.map(text) : []);

function updateActiveLesson(fn: (lesson: ActiveLesson) => ActiveLesson): void {
  education.update((e) => (e.active_lesson ? { ...e, active_lesson: fn(e.active_lesson) } : e));
}

// A step message that names a step is about that step only.
function isCurrentStep(m: Message): boolean {
  const lesson = get(education).active_lesson;
  if (!lesson) return false;
  const step = count(m.step_number);
  return step === undefined || step === lesson.step;
}

// The setup line is the pill of the newest intro or resume card of the lesson list.
function setSetupLine(line: string | undefined): void {
  updateLesson((list) => {
    for (let i = list.length - 1; i >= 0; i--) {
      if (list[i].role !== 'lesson_intro' && list[i].role !== 'lesson_resume') continue;
      const next = [...list];
      next[i] = { ...next[i], setupStatus: line };
      return next;
    }
    return list;
  });
}

function onLessonStarted(m: Message): void {
  const start = count(m.step_number) ?? 1;
  const stepNames = names(m.step_names);
  const total = count(m.total_steps) ?? 0;
  education.update((e) => ({
    ...e,
    active_lesson: {
      lesson_id: text(m.lesson_id),
      title: text(m.lesson_title),
      step: start,
      total,
      step_names: stepNames,
      step_name: stepNames[start - 1] ?? '',
      listen_prompt: text(m.listen_prompt),
      explore: m.explore === true,
      phase: 'executing',
      recipeError: null,
    },
  }));
  if (!getLessonMessages().some((c) => c.role === 'lesson_step_card' && c.lessonStep === start)) {
    updateLesson((list) => [...list, stepCard(start, stepNames[start - 1], total)]);
  }
  // The Create chat is not the lesson's: an empty reply there is a Create turn waiting for
  // its first word (its own end tidies it), so the lesson leaves it alone.
}

/** One step of a `lesson_chat` message, its members as read (a wrong kind reads as absent). */
export interface LessonChatStep {
  step: number;
  name: string;
  /** The step's explanation, written for the learner. */
  explanation: string;
  messages: { role: 'user' | 'assistant'; content: string }[];
}

function lessonChatSteps(v: unknown): LessonChatStep[] {
  if (!Array.isArray(v)) return [];
  const out: LessonChatStep[] = [];
  for (const raw of v) {
    if (typeof raw !== 'object' || raw === null) continue;
    const s = raw as Message;
    const step = count(s.step_number);
    if (step === undefined) continue;
    const said = Array.isArray(s.messages) ? s.messages : [];
    const messages: LessonChatStep['messages'] = [];
    for (const e of said) {
      if (typeof e !== 'object' || e === null) continue;
      const role = (e as Message).role;
      const content = text((e as Message).content);
      if ((role === 'user' || role === 'assistant') && content !== '') messages.push({ role, content });
    }
    out.push({ step, name: text(s.step_name), explanation: text(s.explanation), messages });
  }
  return out;
}

/**
 * Puts what the engine's lesson chat holds back on the lesson's cards: every step up to the
 * current one gets its card (in step order) and its explanation; a card that holds nothing
 * gets the step's teaching texts and the learner's questions, in their order. A card that
 * holds something keeps it: it is what this page was shown, tool cards included, or a
 * running turn's replay. Entries that came before the cards (a reply a reloaded page was
 * sent before it knew of the lesson) move after them.
 */
export function placeLessonChat(
  list: readonly ChatMessage[],
  steps: readonly LessonChatStep[],
  total: number,
): ChatMessage[] {
  const head: ChatMessage[] = [];
  const stray: ChatMessage[] = [];
  const segments: ChatMessage[][] = [];
  for (const entry of list) {
    if (entry.role === 'lesson_step_card') segments.push([entry]);
    else if (segments.length > 0) segments[segments.length - 1].push(entry);
    else if (entry.role === 'lesson_intro' || entry.role === 'lesson_resume') head.push(entry);
    else stray.push(entry);
  }
  for (const step of steps) {
    let at = segments.findIndex((seg) => seg[0].lessonStep === step.step);
    if (at < 0) {
      at = segments.findIndex((seg) => (seg[0].lessonStep ?? 0) > step.step);
      if (at < 0) at = segments.length;
      segments.splice(at, 0, [stepCard(step.step, step.name, total)]);
    }
    const seg = segments[at];
    if (step.explanation !== '') seg[0] = { ...seg[0], lessonStepExplanation: step.explanation };
    if (seg.length > 1) continue;
    for (const said of step.messages) {
      seg.push({ id: nextId(), role: said.role, content: said.content, timestamp: Date.now() });
    }
  }
  return [...head, ...segments.flat(), ...stray];
}

// `lesson_chat`: only for the lesson the page has active, which a leave or another start
// since has changed.
function onLessonChat(m: Message): void {
  if (leaveUnanswered) return;
  const lesson = get(education).active_lesson;
  if (!lesson || text(m.lesson_id) !== lesson.lesson_id) return;
  const steps = lessonChatSteps(m.steps);
  if (steps.length === 0) return;
  const total = count(m.total_steps) ?? lesson.total;
  updateLesson((list) => placeLessonChat(list, steps, total));
}

function onLessonStep(m: Message): void {
  const step = count(m.step_number);
  const total = count(m.total_steps);
  updateActiveLesson((lesson) => ({
    ...lesson,
    step: step ?? lesson.step,
    total: total ?? lesson.total,
    step_name: text(m.step_name),
    listen_prompt: text(m.listen_prompt),
    explore: m.explore === true,
    phase: 'executing',
    recipeError: null,
  }));
  if (m.goto === true || step === undefined) return;
  updateLesson((list) => [...list, stepCard(step, text(m.step_name), total ?? 0)]);
}

function onLessonComplete(m: Message): void {
  const lessonId = text(m.lesson_id);
  const e = get(education);
  const title = e.active_lesson?.title ?? lessonId;
  const earned = Array.isArray(m.skills_earned) ? m.skills_earned : [];
  const skillNames = earned.map((s) =>
    typeof s === 'object' && s !== null ? text((s as Message).name) : readableSkillName(text(s)),
  );
  // Recorded before the store changes, so whoever watches the store finds it.
  markLessonCompleted({ lessonId, title, skillNames });
  education.update((state) => ({
    ...state,
    active_lesson: null,
    progress: state.progress
      ? {
          ...state.progress,
          lessons_completed: state.progress.lessons_completed + 1,
          completed_lesson_ids: [...(state.progress.completed_lesson_ids ?? []), lessonId],
        }
      : state.progress,
  }));
  refreshEducationState();
  fetchNextCourseLesson(lessonId);
}

/** Every education and lesson message of the engine, in arrival order. */
export function handleEducationMessage(m: Message): void {
  switch (m.type) {
    case 'education_state':
      leaveUnanswered = false;
      return handleEducationState(m);
    case 'lesson_started':
      return onLessonStarted(m);
    case 'lesson_step':
      return onLessonStep(m);
    case 'lesson_complete':
      return onLessonComplete(m);
    case 'lesson_step_ready':
      if (isCurrentStep(m)) updateActiveLesson((l) => ({ ...l, phase: 'waiting', recipeError: null }));
      return;
    case 'lesson_recipe_error':
      if (isCurrentStep(m)) {
        const reason = text(m.message) || 'Recipe execution failed';
        updateActiveLesson((l) => ({ ...l, phase: 'error', recipeError: reason }));
      }
      return;
    case 'lesson_recovery_start':
      updateActiveLesson((l) => ({ ...l, phase: 'recovering', recipeError: null }));
      return;
    case 'lesson_catchup_start':
      updateActiveLesson((l) => ({ ...l, phase: 'catching_up' }));
      setSetupLine('Setting up previous steps...');
      return;
    case 'lesson_catchup_progress':
      setSetupLine(`Setting up: ${text(m.step_name)} (${count(m.step) ?? 0}/${count(m.total_steps) ?? 0})`);
      return;
    case 'lesson_chat':
      return onLessonChat(m);
    case 'lesson_catchup_end':
      updateActiveLesson((l) => ({ ...l, phase: 'executing' }));
      setSetupLine(m.success === false ? `Setup failed: ${text(m.error) || 'unknown error'}` : undefined);
      return;
    case 'course_lessons':
      return fireCourseLessonsCallback(m);
    case 'course_selected':
      return refreshEducationState();
    case 'sound_check':
      return handleSoundCheck(m);
    default:
      return;
  }
}

/** Forgets the waiting course request, the pending next-lesson lookup and the completion record. */
export function resetEducationModule(): void {
  if (waiting) clearTimeout(waiting.timer);
  waiting = null;
  if (nextLessonTimer !== null) clearTimeout(nextLessonTimer);
  nextLessonTimer = null;
  justCompleted = null;
  leaveUnanswered = false;
}
