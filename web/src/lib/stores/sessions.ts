// Saved Create-mode sessions. The chat header already shows the active session and its
// save state; the library and the handlers of the engine's replies come later.
import { get, writable } from 'svelte/store';
import * as msg from '../engine/messages';
import { wsSend } from '../engine/link';

export interface ActiveSession {
  id: string;
  name: string;
}

export type SaveState = 'saved' | 'unsaved' | 'saving';

export const activeSession = writable<ActiveSession | null>(null);
export const saveState = writable<SaveState>('saved');

/** Asks the engine to save the active session; dropped while the link is down. */
export function saveSession(): void {
  saveState.set('saving');
  wsSend(msg.saveSession());
}

export function renameSession(sessionId: string, name: string): void {
  wsSend(msg.renameSession(sessionId, name));
}

/** Marks the active saved session as changed since its last save. */
export function markUnsaved(): void {
  if (get(activeSession)) saveState.set('unsaved');
}

/** True when the page should save the active session as it unloads. */
export function needsSaveOnUnload(): boolean {
  return get(activeSession) !== null && get(saveState) === 'unsaved';
}

/** Replies of the session routes: `session_saved`, `session_list`, `session_deleted`, `session_renamed`, `session_restored`, `active_session`. */
export function handleSessionMessage(_message: Record<string, unknown>): void {}

export function resetSessionState(): void {
  activeSession.set(null);
  saveState.set('saved');
}
