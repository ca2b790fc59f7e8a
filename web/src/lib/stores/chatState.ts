// The chat's entry lists and what marks them: the lesson list and the free chat, the one
// the screen shows, message ids, and the generation counter that makes late engine
// messages harmless. Kept apart from the chat's actions (`chat.ts`) so the lesson store can
// change the lists without importing the actions that call into it.
import { derived, get, writable, type Writable } from 'svelte/store';
import { config } from './config';

export type ChatRole =
  'user' | 'assistant' | 'tool_use' | 'tool_result' | 'lesson_intro' | 'lesson_resume' | 'lesson_step_card';

export interface ToolResultRecord {
  status?: string;
  content?: string;
  message?: string;
  data?: unknown;
  [other: string]: unknown;
}

/** Whether a tool's status says the call was not done: it failed, or was done only in part. */
export function statusNotDone(status: unknown): boolean {
  return status === 'error' || status === 'partial';
}

export interface ChatMessage {
  id: string;
  role: ChatRole;
  content: string;
  timestamp: number;
  isStreaming?: boolean;
  /** The engine's id of the turn whose reply this is. */
  turnId?: string;
  toolName?: string;
  toolUseId?: string;
  toolResult?: ToolResultRecord;
  retryable?: boolean;
  modelId?: string;
  modelIntent?: string;
  gateway?: boolean;
  setupStatus?: string;
  lessonTitle?: string;
  lessonDescription?: string;
  lessonStep?: number;
  lessonStepName?: string;
  lessonSteps?: number;
  lessonStepNumber?: number;
  /** A step card's explanation from the lesson data, shown while the card has no teaching text. */
  lessonStepExplanation?: string;
}

// Entry lists and the shown list. Each mode has its own, as the engine keeps one
// conversation per mode: the lesson list is Learn's chat (a lesson's, or the free
// questions asked in Learn), the free list is Create's, the saved session. Showing the
// Create chat in Learn would show history the model is never sent there.
const lessonList = writable<ChatMessage[]>([]);
const freeList = writable<ChatMessage[]>([]);

/** The mode whose chat a list is, or a chat frame belongs to. */
export type ChatMode = 'learn' | 'create';

function lessonShown(mode: string | null): boolean {
  return mode !== 'create';
}

/** The mode whose chat the screen shows. */
export function shownMode(): ChatMode {
  return lessonShown(get(config).app_mode) ? 'learn' : 'create';
}

/**
 * The mode a chat frame belongs to: the one the engine names on every frame of a turn.
 * A frame that names none (a direct tool call's answer, a refusal before any turn) is the
 * shown chat's.
 */
export function frameMode(m: Record<string, unknown>): ChatMode {
  return m.mode === 'learn' || m.mode === 'create' ? m.mode : shownMode();
}

export const messages = derived([lessonList, freeList, config], ([lesson, free, c]) =>
  lessonShown(c.app_mode) ? lesson : free,
);

function listOf(mode: ChatMode): Writable<ChatMessage[]> {
  return mode === 'learn' ? lessonList : freeList;
}

function activeStore(): Writable<ChatMessage[]> {
  return listOf(shownMode());
}

// List operations.
export function addToActive(entry: ChatMessage): void {
  activeStore().update((l) => [...l, entry]);
}
export function updateActive(fn: (l: ChatMessage[]) => ChatMessage[]): void {
  activeStore().update(fn);
}
/** Adds to the chat of `mode`, whichever the screen shows. */
export function addToMode(mode: ChatMode, entry: ChatMessage): void {
  listOf(mode).update((l) => [...l, entry]);
}
export function updateMode(mode: ChatMode, fn: (l: ChatMessage[]) => ChatMessage[]): void {
  listOf(mode).update(fn);
}
export function addToLesson(entry: ChatMessage): void {
  lessonList.update((l) => [...l, entry]);
}
export function updateLesson(fn: (l: ChatMessage[]) => ChatMessage[]): void {
  lessonList.update(fn);
}
export function updateFree(fn: (l: ChatMessage[]) => ChatMessage[]): void {
  freeList.update(fn);
}
export function setLessonMessages(list: ChatMessage[]): void {
  lessonList.set(list);
}
export function clearLessonMessages(): void {
  lessonList.set([]);
}
export function clearAllMessages(): void {
  lessonList.set([]);
  freeList.set([]);
}
export function clearFreeMessages(): void {
  freeList.set([]);
}
export function getLessonMessages(): ChatMessage[] {
  return get(lessonList);
}
/** The free chat, whatever the screen shows. */
export const freeMessages = { subscribe: freeList.subscribe };

// Ids and generations.
let idCounter = 0;
export function nextId(): string {
  idCounter += 1;
  return `msg_${idCounter}_${Date.now()}`;
}

// Each mode's chat has its generation: clearing or replacing that chat moves it on, and a
// turn's frames count only while the generation its start saw is current, so late frames of
// a turn whose chat was cleared are harmless. A mode's turn never touches the other's.
const generation: Record<ChatMode, number> = { learn: 0, create: 0 };
const turnGeneration: Record<ChatMode, number> = { learn: 0, create: 0 };
export function bumpGeneration(mode: ChatMode = shownMode()): void {
  generation[mode] += 1;
}
export function captureGeneration(mode: ChatMode): void {
  turnGeneration[mode] = generation[mode];
}
export function isStaleGeneration(mode: ChatMode): boolean {
  return generation[mode] !== turnGeneration[mode];
}

// A turn that New Chat cut short, or the step of a lesson just left, may still have frames
// on the wire. Its mode's frames are dropped until the frame that ends them: the cut turn's
// `chat_end`, or the engine's answer to the leave (`education_state`), which follows
// everything the step sent before the engine took the leave. The next message in that mode
// and the next open of the link end the drop too. The other mode's frames are never dropped.
const discardUntil: Record<ChatMode, string | null> = { learn: null, create: null };
export function isDiscardingOldTurn(mode: ChatMode): boolean {
  return discardUntil[mode] !== null;
}
export function startOldTurnDiscard(until: 'chat_end' | 'education_state', mode: ChatMode = shownMode()): void {
  discardUntil[mode] = until;
}
/**
 * Ends the drop: with a frame type, only a drop waiting for that frame; with a mode, only
 * that mode's; with neither, every drop.
 */
export function endOldTurnDiscard(type?: string, mode?: ChatMode): void {
  for (const m of ['learn', 'create'] as const) {
    if (mode !== undefined && m !== mode) continue;
    if (type === undefined || type === discardUntil[m]) discardUntil[m] = null;
  }
}

// `isLoading` is the shown chat's: whether a turn of the mode on screen
// runs. Each mode's turn runs on its own, so each has its flag.
export const isLoading = writable(false);
const loadingByMode: Record<ChatMode, boolean> = { learn: false, create: false };
/** Marks whether a turn of `mode` runs; the shown flag follows when `mode` is on screen. */
export function setModeLoading(mode: ChatMode, loading: boolean): void {
  loadingByMode[mode] = loading;
  if (mode === shownMode()) isLoading.set(loading);
}
export function isModeLoading(mode: ChatMode): boolean {
  return loadingByMode[mode];
}
/** The shown flag, after the screen changed mode. */
export function showModeLoading(): void {
  isLoading.set(loadingByMode[shownMode()]);
}

/** Empty lists, ids, generations and turn flags from the start; `resetChatState` calls it. */
export function resetChatLists(): void {
  clearAllMessages();
  idCounter = 0;
  for (const m of ['learn', 'create'] as const) {
    generation[m] = 0;
    turnGeneration[m] = 0;
    discardUntil[m] = null;
    loadingByMode[m] = false;
  }
  isLoading.set(false);
}
