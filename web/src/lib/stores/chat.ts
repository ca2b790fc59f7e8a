// The chat's page-side flags and events, the buffer that paces streamed text, and the
// user's chat actions. The entry lists and generations live in `chatState.ts`, re-exported
// here.
import { get, writable } from 'svelte/store';
import * as msg from '../engine/messages';
import { setLastAuth, wsSend, wsSendOrQueue } from '../engine/link';
import { proxyUrl, settings } from '../settings';
import { config } from './config';
import { education } from './educationState';
import { advanceLesson } from './education';
import { preferences, type TextSpeed } from './preferences';
import { markUnsaved } from './sessions';
import {
  addToActive,
  bumpGeneration,
  clearFreeMessages,
  clearLessonMessages,
  endOldTurnDiscard,
  isModeLoading,
  messages,
  nextId,
  resetChatLists,
  setModeLoading,
  showModeLoading,
  shownMode,
  startOldTurnDiscard,
  updateActive,
  updateMode,
  type ChatMessage,
  type ChatMode,
} from './chatState';

export * from './chatState';

export interface ProviderInfo {
  name: string;
  model: string;
}

export interface OllamaModel {
  name: string;
  size: number;
  modified_at: string;
}

export interface ModelsInfo {
  ollama: { available: boolean; models: OllamaModel[]; requires_setup: boolean };
  proxy: { available: boolean; model: string };
  gemini: { available: boolean; model: string };
  active: ProviderInfo | null;
  [other: string]: unknown;
}

export interface ChatEndEvent {
  messageId: string;
  content: string;
}

// Flags and values.
export const wsConnected = writable(false);
export const activeProvider = writable<ProviderInfo | null>(null);
export const availableModels = writable<ModelsInfo | null>(null);
export const ollamaRequired = writable(false);
export const debugReportPreview = writable<unknown | null>(null);
export const debugReportResult = writable<unknown | null>(null);
export const chatEndEvent = writable<ChatEndEvent | null>(null);
export const voiceTranscriptEvent = writable<unknown | null>(null);
export const voiceAudioChunkEvent = writable<{ index: number; audio: string } | null>(null);
export const voiceSynthesisErrorEvent = writable<{ error: string; index?: number } | null>(null);

const INTRO_ROLES: ReadonlySet<string> = new Set(['lesson_intro', 'lesson_resume']);

/**
 * Whether a frame of turn `turnId` may change `entry`: one of its own turn, or one whose
 * turn is not known (a frame or an entry that names none). Another turn's entry is never
 * its to change.
 */
export function ofTurn(entry: ChatMessage, turnId: string): boolean {
  return turnId === '' || entry.turnId === undefined || entry.turnId === turnId;
}

/**
 * Appends text to the streaming reply of turn `turnId` in `mode`'s chat (to the newest
 * streaming reply there when the frame names no turn). Another turn's reply never takes it,
 * and a turn whose reply no longer streams (a stopped one) shows no more text.
 */
export function appendToStreaming(mode: ChatMode, text: string, turnId = ''): void {
  updateMode(mode, (list) => {
    let i = list.length - 1;
    while (i >= 0 && !(list[i].isStreaming && ofTurn(list[i], turnId))) i--;
    if (i < 0) return list;
    const next = [...list];
    if (next[i].content === '') {
      // The first text of a step's teaching ends the setup line of its lesson card.
      for (let j = i - 1; j >= 0; j--) {
        if (INTRO_ROLES.has(next[j].role)) {
          if (next[j].setupStatus !== undefined) next[j] = { ...next[j], setupStatus: undefined };
          break;
        }
      }
    }
    next[i] = { ...next[i], content: next[i].content + text };
    return next;
  });
}

// Text speed.
let reducedMotion =
  typeof window !== 'undefined' &&
  typeof window.matchMedia === 'function' &&
  window.matchMedia('(prefers-reduced-motion: reduce)').matches;

/** Overrides the system's reduced-motion answer, which is otherwise read once at page load. */
export function setReducedMotion(value: boolean): void {
  reducedMotion = value;
}

export function effectiveTextSpeed(): TextSpeed {
  if (reducedMotion) return 'instant';
  return get(preferences).textSpeed ?? 'instant';
}

const SPEEDS: Record<Exclude<TextSpeed, 'instant'>, { interval: number; perTick: number }> = {
  fast: { interval: 16, perTick: 3 },
  normal: { interval: 30, perTick: 2 },
  relaxed: { interval: 50, perTick: 1 },
};
const CATCH_UP_THRESHOLD = 40;

// Text waiting to be shown at the chosen pace, and the chat and turn it goes to: only the
// shown chat's text is paced, and a queue is emptied into its own turn's reply before
// another's starts.
let tokenQueue: string[] = [];
let queueMode: ChatMode = 'learn';
let queueTurn = '';
let bufferTimer: ReturnType<typeof setInterval> | null = null;

function stopTimer(): void {
  if (bufferTimer !== null) clearInterval(bufferTimer);
  bufferTimer = null;
}

/** Pieces taken by one tick at `perTick`, with catch-up when many wait. */
export function piecesPerTick(perTick: number, queued: number): number {
  if (queued <= CATCH_UP_THRESHOLD) return perTick;
  return perTick * Math.min(3, Math.ceil(queued / CATCH_UP_THRESHOLD));
}

function tick(): void {
  const speed = effectiveTextSpeed();
  if (speed === 'instant' || tokenQueue.length === 0) {
    stopTimer();
    return;
  }
  const n = piecesPerTick(SPEEDS[speed].perTick, tokenQueue.length);
  const taken = tokenQueue.slice(0, n);
  tokenQueue = tokenQueue.slice(n);
  appendToStreaming(queueMode, taken.join(''), queueTurn);
  if (tokenQueue.length === 0) stopTimer();
}

export function pushToken(mode: ChatMode, text: string, turnId = ''): void {
  if (mode !== queueMode || turnId !== queueTurn) flushBuffer();
  queueMode = mode;
  queueTurn = turnId;
  tokenQueue.push(text);
  if (bufferTimer !== null) return;
  const speed = effectiveTextSpeed();
  if (speed === 'instant') return;
  bufferTimer = setInterval(tick, SPEEDS[speed].interval);
}

export function flushBuffer(): void {
  stopTimer();
  if (tokenQueue.length === 0) return;
  const text = tokenQueue.join('');
  tokenQueue = [];
  appendToStreaming(queueMode, text, queueTurn);
}

/** Drops the paced text still waiting for `mode`'s chat (every chat's without a mode). */
export function clearTokenQueue(mode?: ChatMode): void {
  if (mode !== undefined && mode !== queueMode) return;
  stopTimer();
  tokenQueue = [];
}

// The page's first `active_session` restores the saved conversation; later ones (every
// reconnect) must not replace what the page shows.
let activeSessionSeen = false;
export function takeFirstActiveSession(): boolean {
  const first = !activeSessionSeen;
  activeSessionSeen = true;
  return first;
}

// A message that went out queued (the link was down) since the last `active_session`:
// the engine's next one does not hold it yet, so it must not replace what the page shows.
let queuedSinceRestore = false;
export function takeQueuedSinceRestore(): boolean {
  const queued = queuedSinceRestore;
  queuedSinceRestore = false;
  return queued;
}

// Actions.
let lastUserText: string | null = null;

const EXPLORE_DONE = /^(done|i'?m done|finished|i'?m finished)$/i;
const ADVANCE = /^(next|ready|continue|go|let'?s go|i'?m ready|move on)$/i;
const SKIP = /^(skip|skip this)$/i;

// How a user's chat goes out: straight to the link, unless the local-model route holds it
// until its model is picked (it installs its gate; it imports this store, not the reverse).
type ChatGate = (send: () => boolean) => boolean;
let chatGate: ChatGate = (send) => send();
export function setChatGate(gate: ChatGate): void {
  chatGate = gate;
}

/** Shows the user's text and sends it; true when it went out at once. */
export function sendMessage(text: string): boolean {
  lastUserText = text;
  endOldTurnDiscard(undefined, shownMode());
  const lesson = get(education).active_lesson;
  // A paused lesson is out of sight in Create mode: there these words are chat.
  if (lesson && lesson.phase === 'waiting' && get(config).app_mode !== 'create') {
    const typed = text.trim();
    if (lesson.explore) {
      if (EXPLORE_DONE.test(typed)) {
        advanceLesson();
        return true;
      }
    } else if (ADVANCE.test(typed)) {
      advanceLesson();
      return true;
    } else if (SKIP.test(typed)) {
      advanceLesson(true);
      return true;
    }
  }
  addToActive({ id: nextId(), role: 'user', content: text, timestamp: Date.now() });
  if (get(config).app_mode === 'create') markUnsaved();
  const sent = chatGate(() => wsSendOrQueue(msg.chat(text)));
  if (!sent) queuedSinceRestore = true;
  return sent;
}

export function retryLastMessage(): boolean {
  if (lastUserText === null) return false;
  updateActive((list) => {
    const last = list[list.length - 1];
    if (last && last.role === 'assistant' && last.content.startsWith('Error:')) return list.slice(0, -1);
    return list;
  });
  wsSendOrQueue(msg.chat(lastUserText));
  return true;
}

/** Stops the shown chat's turn; the other mode's goes on. */
export function stopGeneration(): void {
  const mode = shownMode();
  wsSend(msg.stop(mode));
  flushBuffer();
  setModeLoading(mode, false);
  updateMode(mode, (list) => list.map((m) => (m.isStreaming ? { ...m, isStreaming: false } : m)));
}

// A New Chat queued while the link is down: until the engine has started the new session,
// the `active_session` of the next connection is the old chat and must not fill the page.
let newChatPending = false;

/** Whether an `active_session` may fill the Create chat; the new session's own answer (no messages) ends the wait. */
export function activeSessionMayFill(hasMessages: boolean): boolean {
  if (!newChatPending) return true;
  if (!hasMessages) newChatPending = false;
  return false;
}

/**
 * Clears the chat of the current mode only: in Create the saved session's (a new session
 * follows), in Learn the lesson's. The other mode's chat stays as the engine keeps it. Sent
 * or queued, so the engine's conversation is cleared with the screen even across a
 * reconnect.
 */
export function newConversation(): void {
  const mode = shownMode();
  bumpGeneration(mode);
  if (isModeLoading(mode)) startOldTurnDiscard('chat_end', mode);
  clearTokenQueue(mode);
  setModeLoading(mode, false);
  if (mode === 'create') {
    clearFreeMessages();
    if (!wsSendOrQueue(msg.newSession())) newChatPending = true;
  } else {
    education.update((e) => ({ ...e, active_lesson: null }));
    clearLessonMessages();
  }
  wsSendOrQueue(msg.newConversation());
}

/**
 * The engine keeps each mode's conversation, so a switch clears nothing: each mode shows
 * its own chat again. A turn still running goes on in the mode it belongs to (its frames
 * name it), shown when the learner comes back; only its paced text is put in place first.
 */
export function resetChatForModeSwitch(): void {
  flushBuffer();
  showModeLoading();
}

export function sendProviderAuth(token: string, betaLessons?: boolean): void {
  const text = msg.setAuthToken(token, betaLessons === true, proxyUrl());
  setLastAuth(text);
  wsSendOrQueue(text);
}

export const switchToProxy = sendProviderAuth;

export function sendLogout(): void {
  setLastAuth(null);
  wsSendOrQueue(msg.logout());
}

export function sendAppMode(mode: msg.AppModeValue): void {
  wsSendOrQueue(msg.setAppMode(mode));
}

export function setModel(provider: string, model: string, baseUrl?: string): void {
  wsSendOrQueue(msg.setModel(provider, model, baseUrl));
}

export function getModels(): void {
  wsSend(msg.getModels());
}

export function resetProgress(): void {
  wsSend(msg.resetProgress());
}

export function switchDaw(daw: string): void {
  wsSend(msg.switchDaw(daw));
}

export function requestDebugReport(description: string, flagged: ChatMessage | null = null): void {
  debugReportPreview.set(null);
  debugReportResult.set(null);
  wsSend(msg.debugReport(description, flagged, get(messages), settings.cloudApiBase));
}

export function confirmDebugReport(contentHash: string, saveLocally = false): void {
  wsSend(msg.debugReportConfirm(contentHash, saveLocally));
}

export function clearDebugReport(): void {
  debugReportPreview.set(null);
  debugReportResult.set(null);
}

/** Puts the module back to its page-load state; unit tests call it between cases. */
export function resetChatState(): void {
  resetChatLists();
  stopTimer();
  tokenQueue = [];
  lastUserText = null;
  endOldTurnDiscard();
  queueMode = 'learn';
  queueTurn = '';
  activeSessionSeen = false;
  queuedSinceRestore = false;
  newChatPending = false;
  activeProvider.set(null);
  availableModels.set(null);
  ollamaRequired.set(false);
  chatEndEvent.set(null);
  debugReportPreview.set(null);
  debugReportResult.set(null);
}
