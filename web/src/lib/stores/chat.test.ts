import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../../test/fakeSocket';
import { resetAll } from '../../test/reset';
import { connectWebSocket } from '../engine/link';
import { handleServerMessage } from '../engine/dispatcher';
import { TOOL_ACTIVITY, toolActivityInfo } from '../engine/toolActivity';
import * as chat from './chat';
import { education } from './educationState';
import { preferences } from './preferences';
import { config } from './config';

function openLink(cfg: Record<string, unknown> = {}): FakeSocket {
  resetAll(cfg);
  connectWebSocket();
  const ws = FakeSocket.last();
  ws.open();
  ws.sent = [];
  return ws;
}

function streamingContent(): string {
  return get(chat.messages).find((m) => m.isStreaming)?.content ?? '';
}

beforeEach(() => {
  vi.useFakeTimers();
  chat.setReducedMotion(false);
});
afterEach(() => {
  chat.setReducedMotion(false);
  vi.useRealTimers();
});

describe('text-speed buffer', () => {
  it('100 pieces at "normal": 6 on the first tick, fewer as the queue shrinks below 81 and 41', () => {
    openLink();
    preferences.update((p) => ({ ...p, textSpeed: 'normal' }));
    handleServerMessage({ type: 'chat_start' });
    for (let i = 0; i < 100; i++) handleServerMessage({ type: 'chat_chunk', content: 'x' });
    expect(streamingContent()).toBe('');
    const perTick: number[] = [];
    let shown = 0;
    while (shown < 100) {
      vi.advanceTimersByTime(30);
      const now = streamingContent().length;
      perTick.push(now - shown);
      shown = now;
    }
    expect(perTick[0]).toBe(6);
    // queue 100 -> 6, ..., at 82 still 6; at 76 (<=80) 4; at <=40 it is 2
    expect(perTick.slice(0, 4)).toEqual([6, 6, 6, 6]);
    expect(perTick).toContain(4);
    expect(perTick[perTick.length - 1]).toBe(2);
    expect(perTick.reduce((a, b) => a + b, 0)).toBe(100);
  });

  const perTickCases: [number, number, number][] = [
    [2, 100, 6],
    [2, 81, 6],
    [2, 80, 4],
    [2, 41, 4],
    [2, 40, 2],
    [3, 500, 9],
    [1, 1, 1],
  ];
  it.each(perTickCases)('per tick %i with %i queued takes %i', (perTick, queued, want) => {
    expect(chat.piecesPerTick(perTick, queued)).toBe(want);
  });

  it('with reduced motion text shows at once whatever the preference', () => {
    openLink();
    chat.setReducedMotion(true);
    preferences.update((p) => ({ ...p, textSpeed: 'relaxed' }));
    handleServerMessage({ type: 'chat_start' });
    handleServerMessage({ type: 'chat_chunk', content: 'Hello ' });
    handleServerMessage({ type: 'chat_chunk', content: 'world' });
    expect(streamingContent()).toBe('Hello world');
  });

  it('paced text lands in its own entry before a tool entry follows', () => {
    openLink();
    preferences.update((p) => ({ ...p, textSpeed: 'relaxed' }));
    handleServerMessage({ type: 'chat_start' });
    handleServerMessage({ type: 'chat_chunk', content: 'a' });
    handleServerMessage({ type: 'chat_chunk', content: 'b' });
    handleServerMessage({ type: 'tool_use_start', tool: 'play', tool_use_id: 't1' });
    expect(get(chat.messages).map((m) => [m.role, m.content])).toEqual([
      ['assistant', 'ab'],
      ['tool_use', 'Calling play...'],
    ]);
  });
});

describe('sendMessage during a waiting lesson step', () => {
  const cases: { text: string; explore: boolean; phase: string; advance: 'plain' | 'skip' | null }[] = [
    { text: "  Let's Go ", explore: false, phase: 'waiting', advance: 'plain' },
    { text: 'NEXT', explore: false, phase: 'waiting', advance: 'plain' },
    { text: 'im ready', explore: false, phase: 'waiting', advance: 'plain' },
    { text: 'skip this', explore: false, phase: 'waiting', advance: 'skip' },
    { text: 'go!', explore: false, phase: 'waiting', advance: null },
    { text: 'next', explore: false, phase: 'executing', advance: null },
    { text: 'next', explore: true, phase: 'waiting', advance: null },
    { text: 'Done', explore: true, phase: 'waiting', advance: 'plain' },
    { text: "I'm finished", explore: true, phase: 'waiting', advance: 'plain' },
  ];
  it.each(cases)('"$text" (explore $explore, $phase)', ({ text, explore, phase, advance }) => {
    const ws = openLink();
    education.set({
      available: true,
      active_lesson: { lesson_id: 'l1', title: 'L', step: 2, total: 4, explore, phase: phase as 'waiting' },
    });
    expect(chat.sendMessage(text)).toBe(true);
    if (advance === null) {
      expect(ws.sent).toEqual([JSON.stringify({ type: 'chat', content: text, conversation_id: 'default' })]);
      expect(get(chat.messages).at(-1)?.content).toBe(text);
    } else {
      const want =
        advance === 'skip'
          ? { type: 'lesson_advance', lesson_id: 'l1', skip: true }
          : { type: 'lesson_advance', lesson_id: 'l1' };
      expect(ws.sent).toEqual([JSON.stringify(want)]);
      expect(get(chat.messages).filter((m) => m.role === 'user')).toEqual([]);
      expect(get(education).active_lesson?.phase).toBe('executing');
    }
  });
});

describe('actions', () => {
  it("newConversation in Create mode sends new_session before new_conversation and clears only Create's chat", () => {
    const ws = openLink({ app_mode: 'create' });
    chat.sendMessage('hello');
    chat.addToLesson({ id: 'l', role: 'user', content: 'learn question', timestamp: 1 });
    ws.sent = [];
    chat.newConversation();
    expect(ws.sent).toEqual(['{"type":"new_session"}', '{"type":"new_conversation","conversation_id":"default"}']);
    expect(get(chat.messages)).toEqual([]);
    config.update((c) => ({ ...c, app_mode: 'learn' }));
    expect(get(chat.messages).map((m) => m.content)).toEqual(['learn question']);
  });

  it("newConversation in Learn mode during a lesson empties Learn's chat, ends the lesson locally and keeps Create's", () => {
    const ws = openLink();
    chat.updateFree((l) => [...l, { id: 'f', role: 'user', content: 'create chat', timestamp: 1 }]);
    education.set({ available: true, active_lesson: { lesson_id: 'l', title: 'L', step: 1, total: 2 } });
    chat.addToActive({ id: 'x', role: 'user', content: 'lesson', timestamp: 1 });
    ws.sent = [];
    chat.newConversation();
    expect(ws.sent).toEqual(['{"type":"new_conversation","conversation_id":"default"}']);
    expect(get(education).active_lesson).toBeNull();
    expect(get(chat.messages)).toEqual([]);
    expect(get(chat.freeMessages).map((m) => m.content)).toEqual(['create chat']);
  });

  it('New Chat while the link is down is queued, and the old chat of the next connection does not fill the page', () => {
    openLink({ app_mode: 'create' });
    chat.sendMessage('old');
    FakeSocket.last().finishClose();
    chat.newConversation();
    connectWebSocket();
    const ws = FakeSocket.last();
    ws.open();
    expect(ws.sent).toContain('{"type":"new_session"}');
    expect(ws.sent.indexOf('{"type":"new_session"}')).toBeLessThan(
      ws.sent.indexOf('{"type":"new_conversation","conversation_id":"default"}'),
    );
    // The connection's restore of the old session, then the new session's own answer.
    ws.receiveJson({
      type: 'active_session',
      session_id: 's1',
      name: 'S',
      messages: [{ id: 'r1', role: 'user', content: 'old', timestamp: 1 }],
    });
    expect(get(chat.messages)).toEqual([]);
    ws.receiveJson({ type: 'active_session', session_id: 's2', name: '' });
    expect(get(chat.messages)).toEqual([]);
  });

  it("switching from Learn to Create and back shows each mode's own list unchanged", () => {
    openLink();
    education.set({ available: true, active_lesson: { lesson_id: 'l', title: 'L', step: 1, total: 2 } });
    chat.sendMessage('in lesson');
    chat.updateFree((l) => [...l, { id: 'f', role: 'user', content: 'free', timestamp: 1 }]);
    const shown = () => get(chat.messages).map((m) => m.content);
    expect(shown()).toEqual(['in lesson']);
    config.update((c) => ({ ...c, app_mode: 'create' }));
    expect(shown()).toEqual(['free']);
    config.update((c) => ({ ...c, app_mode: 'learn' }));
    expect(shown()).toEqual(['in lesson']);
  });

  it('retryLastMessage removes only a trailing error entry and does not add the user entry again', () => {
    const ws = openLink();
    expect(chat.retryLastMessage()).toBe(false);
    chat.sendMessage('hi');
    handleServerMessage({ type: 'error', message: 'Boom', retryable: true });
    ws.sent = [];
    expect(chat.retryLastMessage()).toBe(true);
    expect(get(chat.messages).map((m) => m.content)).toEqual(['hi']);
    expect(ws.sent).toEqual(['{"type":"chat","content":"hi","conversation_id":"default"}']);
  });

  it('stopGeneration sends stop, ends loading and streaming', () => {
    const ws = openLink();
    handleServerMessage({ type: 'chat_start' });
    handleServerMessage({ type: 'chat_chunk', content: 'part' });
    ws.sent = [];
    chat.stopGeneration();
    expect(ws.sent).toEqual(['{"type":"stop","mode":"learn"}']);
    expect(get(chat.isLoading)).toBe(false);
    expect(get(chat.messages).some((m) => m.isStreaming)).toBe(false);
  });

  it('ids count up within the page', () => {
    resetAll();
    expect(chat.nextId()).toMatch(/^msg_1_\d+$/);
    expect(chat.nextId()).toMatch(/^msg_2_\d+$/);
  });
});

describe('tool activity table', () => {
  it('has 122 rows', () => {
    expect(TOOL_ACTIVITY.size).toBe(122);
  });
  const cases: [string, string, string][] = [
    ['get_clip_notes', 'Reading notes...', 'midi'],
    ['get_all_tracks_info', 'Reading tracks...', 'tracks'],
    ['load_bundled_drum_kit', 'Loading drum kit...', 'devices'],
    ['start_lesson', 'Starting lesson...', 'education'],
    ['list_raw_commands', 'Listing commands...', 'general'],
    ['no_such_tool', 'Working...', 'general'],
  ];
  it.each(cases)('%s', (tool, label, category) => {
    expect(toolActivityInfo(tool)).toEqual({ label, category });
  });
});
