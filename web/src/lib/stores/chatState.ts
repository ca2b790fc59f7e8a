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

export interface ChatMessage {
  id: string;
  role: ChatRole;
  content: string;
  timestamp: number;
  isStreaming?: boolean;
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
}

// Entry lists and the shown list. Each mode has its own, as the engine keeps one
// conversation per mode: the lesson list is Learn's chat (a lesson's, or the free
// questions asked in Learn), the free list is Create's, the saved session. Showing the
// Create chat in Learn would show history the model is never sent there.
const lessonList = writable<ChatMessage[]>([]);
const freeList = writable<ChatMessage[]>([]);

function lessonShown(mode: string | null): boolean {
  return mode !== 'create';
}

export const messages = derived([lessonList, freeList, config], ([lesson, free, c]) =>
  lessonShown(c.app_mode) ? lesson : free,
);

function activeStore(): Writable<ChatMessage[]> {
  return lessonShown(get(config).app_mode) ? lessonList : freeList;
}

// List operations.
export function addToActive(entry: ChatMessage): void {
  activeStore().update((l) => [...l, entry]);
}
export function updateActive(fn: (l: ChatMessage[]) => ChatMessage[]): void {
  activeStore().update(fn);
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

let generation = 0;
let turnGeneration = 0;
export function bumpGeneration(): void {
  generation += 1;
}
export function captureGeneration(): void {
  turnGeneration = generation;
}
export function isStaleGeneration(): boolean {
  return generation !== turnGeneration;
}

// A turn that New Chat cut short, or the step of a lesson just left, may still have frames
// on the wire. They are dropped until the frame that ends them: the cut turn's `chat_end`,
// or the engine's answer to the leave (`education_state`), which follows everything the
// step sent before the engine took the leave. The next message and the next open of the
// link end the drop too.
let discardUntil: string | null = null;
export function isDiscardingOldTurn(): boolean {
  return discardUntil !== null;
}
export function startOldTurnDiscard(until: 'chat_end' | 'education_state'): void {
  discardUntil = until;
}
/** Ends the drop; with a frame type, only when that is the frame it waits for. */
export function endOldTurnDiscard(type?: string): void {
  if (type === undefined || type === discardUntil) discardUntil = null;
}

/** Empty lists, ids and generations from the start; `resetChatState` calls it. */
export function resetChatLists(): void {
  clearAllMessages();
  idCounter = 0;
  generation = 0;
  turnGeneration = 0;
}
