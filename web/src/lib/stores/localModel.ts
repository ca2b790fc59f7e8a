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
import type { OllamaModel } from './chat';

/** The model the AI Model settings recommend. */
export const RECOMMENDED_LOCAL_MODEL = 'qwen3:14b';

let pickPending = false;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The recommended model when installed, else the first one large enough, else the first one. */
export function pickLocalModel(models: OllamaModel[]): OllamaModel | null {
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

/** The engine's `models` reply: picks a model when the local route has none yet. */
export function onModelsList(info: Record<string, unknown>): void {
  if (!pickPending) return;
  pickPending = false;
  const p = get(preferences);
  if (get(isAuthenticated) || p.provider !== 'ollama' || p.ollamaModel !== '') return;
  const ollama = info.ollama;
  if (!isRecord(ollama) || ollama.available !== true || !Array.isArray(ollama.models)) return;
  const models = ollama.models.filter(isRecord) as unknown as OllamaModel[];
  const model = pickLocalModel(models);
  if (model) selectLocalModel(model.name);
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
  settingsTabRequest.set(null);
}
