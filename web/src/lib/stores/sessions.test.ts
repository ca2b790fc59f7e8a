import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../../test/fakeSocket';
import { resetAll } from '../../test/reset';
import { connectWebSocket } from '../engine/link';
import { handleServerMessage } from '../engine/dispatcher';
import { messages, sendMessage } from './chat';
import {
  activeSession,
  deleteSession,
  loadSession,
  renameSession,
  requestSessionList,
  saveOnUnload,
  saveSession,
  saveState,
  sessionList,
} from './sessions';

const CREATE = { app_mode: 'create' };
const ID = '0b5e3c1e-3f2a-4c61-9d55-0a3e2f1b7c10';

function openLink(cfg: Record<string, unknown> = CREATE): FakeSocket {
  resetAll(cfg);
  connectWebSocket();
  const ws = FakeSocket.last();
  ws.open();
  ws.sent = [];
  return ws;
}

const feed = (...ms: Record<string, unknown>[]) => ms.forEach(handleServerMessage);
const meta = (id: string, name: string) => ({
  id,
  name,
  daw_name: 'Strudel',
  daw_version: '',
  track_count: 0,
  message_count: 2,
  preview: '',
  created_at: '2026-12-14T10:00:00Z',
  updated_at: '2026-12-14T10:00:00Z',
});

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('requests', () => {
  it('each request sends its frame while connected and nothing while down', () => {
    const ws = openLink();
    loadSession(ID);
    requestSessionList();
    deleteSession(ID);
    renameSession(ID, '  Beat 1 ');
    saveSession();
    expect(ws.sent).toEqual([
      `{"type":"load_session","session_id":"${ID}"}`,
      '{"type":"list_sessions"}',
      `{"type":"delete_session","session_id":"${ID}"}`,
      `{"type":"rename_session","session_id":"${ID}","name":"Beat 1"}`,
      '{"type":"save_session"}',
    ]);
    ws.finishClose();
    loadSession(ID);
    requestSessionList();
    vi.advanceTimersByTime(3000);
    FakeSocket.last().open();
    expect(FakeSocket.last().sent).not.toContain('{"type":"list_sessions"}');
  });
});

describe('save state', () => {
  it('a fresh Create start has no session, so chatting leaves "saved"', () => {
    openLink();
    sendMessage('hello');
    expect(get(saveState)).toBe('saved');
  });

  it('chat marks unsaved; a save goes through "saving" to the engine name and refreshes the list', () => {
    const ws = openLink();
    feed({ type: 'active_session', session_id: ID, name: '' });
    expect(get(activeSession)).toEqual({ id: ID, name: '' });
    sendMessage('a beat please');
    expect(get(saveState)).toBe('unsaved');
    ws.sent = [];
    saveSession();
    expect(get(saveState)).toBe('saving');
    feed({ type: 'session_saved', session_id: ID, name: 'Session — Dec 14, 2026' });
    expect(get(saveState)).toBe('saved');
    expect(get(activeSession)).toEqual({ id: ID, name: 'Session — Dec 14, 2026' });
    expect(ws.sent).toEqual(['{"type":"save_session"}', '{"type":"list_sessions"}']);
  });

  it('a save while the link is down sends nothing and keeps "unsaved"', () => {
    const ws = openLink();
    feed({ type: 'active_session', session_id: ID, name: 'A' });
    sendMessage('x');
    ws.finishClose();
    saveSession();
    expect(get(saveState)).toBe('unsaved');
  });

  it('the link closing while saving gives "unsaved"', () => {
    const ws = openLink();
    feed({ type: 'active_session', session_id: ID, name: 'A' });
    saveSession();
    ws.finishClose();
    expect(get(saveState)).toBe('unsaved');
  });

  it.each([
    ['Failed to save session', 'unsaved'],
    ['Invalid save_session payload', 'unsaved'],
    ['Session persistence not available', 'unsaved'],
    ['Failed to list sessions', 'saving'],
    ['Too many requests. Please wait a moment.', 'saving'],
  ])('engine error "%s" during a save leaves %s', (message, expected) => {
    openLink();
    feed({ type: 'active_session', session_id: ID, name: 'A' });
    saveSession();
    feed({ type: 'error', message });
    expect(get(saveState)).toBe(expected);
    expect(get(messages).at(-1)?.content).toBe(`Error: ${message}`);
  });

  it('a save failure text does not touch a state that is not saving', () => {
    openLink();
    feed({ type: 'active_session', session_id: ID, name: 'A' });
    feed({ type: 'error', message: 'Failed to save session' });
    expect(get(saveState)).toBe('saved');
  });
});

describe('replies', () => {
  it('list, rename in place, delete of another and of the active one', () => {
    openLink();
    feed(
      { type: 'active_session', session_id: 'a', name: 'A' },
      { type: 'session_list', sessions: [meta('a', 'A'), meta('b', 'B'), meta('c', 'C')] },
    );
    expect(get(sessionList).map((s) => s.id)).toEqual(['a', 'b', 'c']);
    feed({ type: 'session_renamed', session_id: 'a', name: 'Beat 1' });
    expect(get(sessionList).map((s) => s.name)).toEqual(['Beat 1', 'B', 'C']);
    expect(get(activeSession)?.name).toBe('Beat 1');
    feed({ type: 'session_renamed', session_id: 'c', name: 'Z' });
    expect(get(activeSession)?.name).toBe('Beat 1');
    sendMessage('x');
    feed({ type: 'session_deleted', session_id: 'b' });
    expect(get(sessionList).map((s) => s.id)).toEqual(['a', 'c']);
    expect(get(saveState)).toBe('unsaved');
    feed({ type: 'session_deleted', session_id: 'a' });
    expect(get(activeSession)).toBeNull();
    expect(get(saveState)).toBe('saved');
  });

  it('a list without sessions is empty; entries without an id or repeated are left out', () => {
    openLink();
    feed({ type: 'session_list', sessions: [meta('a', 'A')] }, { type: 'session_list' });
    expect(get(sessionList)).toEqual([]);
    feed({ type: 'session_list', sessions: [meta('a', 'A'), { name: 'no id' }, meta('a', 'again'), 7, null] });
    expect(get(sessionList).map((s) => s.name)).toEqual(['A']);
  });

  it('session_restored replaces the chat and marks saved; active_session without a name has an empty one', () => {
    openLink();
    feed({ type: 'active_session', session_id: 'a' });
    expect(get(activeSession)).toEqual({ id: 'a', name: '' });
    sendMessage('x');
    feed({
      type: 'session_restored',
      session_id: 'b',
      name: 'B',
      messages: [{ id: 'restored_1', role: 'user', content: 'old', timestamp: 1 }],
    });
    expect(get(activeSession)).toEqual({ id: 'b', name: 'B' });
    expect(get(saveState)).toBe('saved');
    expect(get(messages).map((m) => m.content)).toEqual(['old']);
  });
});

describe('unload save', () => {
  it.each([
    ['create, unsaved, active', CREATE, true, true],
    ['learn mode', { app_mode: 'learn' }, true, false],
    ['create, saved', CREATE, false, false],
  ])('%s', (_, cfg, change, sends) => {
    const ws = openLink(cfg);
    feed({ type: 'active_session', session_id: 'a', name: 'A' });
    if (change) sendMessage('x');
    ws.sent = [];
    saveOnUnload();
    expect(ws.sent).toEqual(sends ? ['{"type":"save_session"}'] : []);
  });
});
