// The local AI route for people without an account: once they choose it ("Continue without
// account") the page selects an installed Ollama model as the AI Model settings would, and
// the model chosen there or here goes to the engine again on every connect, since a
// restarted engine remembers none.
import { get, writable } from 'svelte/store';
import * as msg from '../engine/messages';
import { isWsConnected, wsSend, wsSendOrQueue } from '../engine/link';
import { isTooSmall } from '../format';
import { isAuthenticated } from './auth';
import { preferences } from './preferences';
import { setChatGate } from './chat';

/** What a pick reads of an installed model. */
interface InstalledModel {
  name: string;
  size?: unknown;
}

/** The model the AI Model settings recommend. */
export const RECOMMENDED_LOCAL_MODEL = 'qwen3:14b';

let pickPending = false;

// Chats held back while the local route asks which models are installed: Ollama may have
// started after the page, and a chat sent before its model is chosen only earns the
// "install Ollama" error. The wait is short; after it the chat goes as it is.
export const LOCAL_PICK_WAIT_MS = 3000;
let held: (() => void)[] = [];
let holdTimer: ReturnType<typeof setTimeout> | null = null;

/** The local route is chosen, nobody is signed in and no model is picked yet. */
function needsLocalPick(): boolean {
  const p = get(preferences);
  return !get(isAuthenticated) && p.provider === 'ollama' && p.ollamaModel === '';
}

function releaseHeld(): void {
  if (holdTimer !== null) clearTimeout(holdTimer);
  holdTimer = null;
  const sends = held;
  held = [];
  for (const send of sends) send();
}

/**
 * Sends a chat through `send`, first asking for the installed models when the local route
 * still lacks one: the reply picks a model, and the chat follows its choice on the link.
 * True when the chat went at once.
 */
export function sendAfterLocalPick(send: () => boolean): boolean {
  if (!needsLocalPick() || !isWsConnected()) return send();
  held.push(() => void send());
  if (!pickPending) {
    pickPending = true;
    wsSend(msg.getModels());
  }
  if (holdTimer === null) holdTimer = setTimeout(releaseHeld, LOCAL_PICK_WAIT_MS);
  return false;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

setChatGate(sendAfterLocalPick);

/** The recommended model when installed, else the first one large enough, else the first one. */
export function pickLocalModel<T extends InstalledModel>(models: T[]): T | null {
  const named = models.filter((m) => typeof m.name === 'string' && m.name !== '');
  return (
    named.find((m) => m.name === RECOMMENDED_LOCAL_MODEL) ??
    named.find((m) => !isTooSmall(typeof m.size === 'number' ? m.size : 0)) ??
    named[0] ??
    null
  );
}

/** Selects a local model as the AI Model settings do: the engine is told and the choice kept. */
export function selectLocalModel(name: string): void {
  wsSendOrQueue(msg.setModel('ollama', name));
  preferences.update((p) => ({ ...p, provider: 'ollama', ollamaModel: name }));
}

/** What the link sends on each open, before the queued messages, for the local route. */
export function localModelOpenFrames(): string[] {
  const p = get(preferences);
  if (p.provider !== 'ollama') return [];
  if (p.ollamaModel !== '') return [msg.setModel('ollama', p.ollamaModel)];
  pickPending = true;
  return [msg.getModels()];
}

/** The user goes on without an account: local AI is their route unless they chose another. */
export function chooseLocalAI(): void {
  if (get(preferences).provider === '') preferences.update((p) => ({ ...p, provider: 'ollama' }));
  const p = get(preferences);
  if (p.provider !== 'ollama' || p.ollamaModel !== '') return;
  if (isWsConnected()) {
    pickPending = true;
    wsSend(msg.getModels());
  }
}

/**
 * The engine's `models` reply, whoever asked for it: picks a model whenever the local route
 * has none yet, so an Ollama that started after the page is taken up at the next reading of
 * the list, then lets held chats go.
 */
export function onModelsList(info: Record<string, unknown>): void {
  pickPending = false;
  const ollama = info.ollama;
  if (needsLocalPick() && isRecord(ollama) && ollama.available === true && Array.isArray(ollama.models)) {
    const models = ollama.models.filter(isRecord) as unknown as InstalledModel[];
    const model = pickLocalModel(models);
    if (model) selectLocalModel(model.name);
  }
  releaseHeld();
}

// A request from elsewhere (the no-provider error) to show Settings at one tab.
export const settingsTabRequest = writable<{ tab: string; seq: number } | null>(null);
let requestSeq = 0;

export function openSettingsTab(tab: string): void {
  requestSeq += 1;
  settingsTabRequest.set({ tab, seq: requestSeq });
}

/** Back to the page-load state; unit tests call it between cases. */
export function resetLocalModel(): void {
  pickPending = false;
  if (holdTimer !== null) clearTimeout(holdTimer);
  holdTimer = null;
  held = [];
  settingsTabRequest.set(null);
}
