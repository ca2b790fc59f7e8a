// Saved Create-mode sessions: which one the conversation belongs to, whether it has
// changed since its last save, the engine's list of saved sessions, the requests that
// manage them and the handlers of the engine's replies.
import { get, writable } from 'svelte/store';
import * as msg from '../engine/messages';
import { isWsConnected, wsSend } from '../engine/link';
import { config } from './config';

export interface SessionMeta {
  id: string;
  name: string;
  daw_name: string;
  daw_version: string;
  track_count: number;
  message_count: number;
  preview: string;
  created_at: string;
  updated_at: string;
}

export interface ActiveSession {
  id: string;
  name: string;
}

export type SaveState = 'saved' | 'unsaved' | 'saving';

export const activeSession = writable<ActiveSession | null>(null);
export const saveState = writable<SaveState>('saved');
export const sessionList = writable<SessionMeta[]>([]);

// Engine errors that end a save in flight; the save did not happen, so the changes are
// still unsaved and the button must be usable again.
const SAVE_FAILURES = ['Failed to save session', 'Invalid save_session payload', 'Session persistence not available'];

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/**
 * Asks the engine to save the active session. "saving" is shown only when the request
 * really went out: a request dropped while the link is down would otherwise leave the
 * indicator spinning with nothing to end it.
 */
export function saveSession(): void {
  if (!isWsConnected()) return;
  saveState.set('saving');
  wsSend(msg.saveSession());
}

export function loadSession(sessionId: string): void {
  wsSend(msg.loadSession(sessionId));
}

export function requestSessionList(): void {
  wsSend(msg.listSessions());
}

export function deleteSession(sessionId: string): void {
  wsSend(msg.deleteSession(sessionId));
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

/** The save a Create-mode page owes its active session as it goes away. */
export function saveOnUnload(): void {
  if (get(config).app_mode === 'create' && needsSaveOnUnload()) wsSend(msg.saveSession());
}

/** The link closed: a save that was in flight will get no answer on this connection. */
export function handleLinkClosed(): void {
  if (get(saveState) === 'saving') saveState.set('unsaved');
}

/** An engine `error`: one that refuses a save in flight puts the indicator back to "unsaved". */
export function handleSessionError(message: unknown): void {
  const m = text(message);
  if (get(saveState) === 'saving' && SAVE_FAILURES.some((p) => m.startsWith(p))) saveState.set('unsaved');
}

const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The list is drawn keyed by id, so an entry without one, or a repeated one, is left out.
function sessionEntries(raw: unknown): SessionMeta[] {
  if (!Array.isArray(raw)) return [];
  const seen = new Set<string>();
  const out: SessionMeta[] = [];
  for (const item of raw) {
    if (typeof item !== 'object' || item === null) continue;
    const e = item as Record<string, unknown>;
    const id = text(e.id);
    if (id === '' || seen.has(id)) continue;
    seen.add(id);
    out.push({
      id,
      name: text(e.name),
      daw_name: text(e.daw_name),
      daw_version: text(e.daw_version),
      track_count: count(e.track_count),
      message_count: count(e.message_count),
      preview: text(e.preview),
      created_at: text(e.created_at),
      updated_at: text(e.updated_at),
    });
  }
  return out;
}

function setActive(m: Record<string, unknown>): void {
  activeSession.set({ id: text(m.session_id), name: text(m.name) });
  saveState.set('saved');
}

/** Replies of the session routes: `session_saved`, `session_list`, `session_deleted`, `session_renamed`, `session_restored`, `active_session`. */
export function handleSessionMessage(m: Record<string, unknown>): void {
  switch (m.type) {
    case 'session_saved':
      setActive(m);
      requestSessionList();
      return;
    case 'session_restored':
    case 'active_session':
      setActive(m);
      return;
    case 'session_list':
      sessionList.set(sessionEntries(m.sessions));
      return;
    case 'session_deleted': {
      const id = text(m.session_id);
      sessionList.update((list) => list.filter((s) => s.id !== id));
      if (get(activeSession)?.id === id) {
        activeSession.set(null);
        saveState.set('saved');
      }
      return;
    }
    case 'session_renamed': {
      const id = text(m.session_id);
      const name = text(m.name);
      activeSession.update((a) => (a && a.id === id ? { ...a, name } : a));
      sessionList.update((list) => list.map((s) => (s.id === id ? { ...s, name } : s)));
      return;
    }
    default:
      return;
  }
}

export function resetSessionState(): void {
  activeSession.set(null);
  saveState.set('saved');
  sessionList.set([]);
}
