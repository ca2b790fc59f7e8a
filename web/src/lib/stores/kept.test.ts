// What the user typed, played or learned survives reconnects, New Chat, mode changes and
// the engine's own reports: each case drives the real stores through the link and the
// dispatcher as the engine would.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../../test/fakeSocket';
import { resetAll } from '../../test/reset';
import { connectWebSocket, resetLinkState } from '../engine/link';
import * as chat from './chat';
import { education } from './educationState';

const shown = () => get(chat.messages).map((m) => [m.role, m.content]);
const chatFrame = (content: string) => JSON.stringify({ type: 'chat', content, conversation_id: 'default' });

function openLink(cfg: Record<string, unknown> = {}): FakeSocket {
  resetAll(cfg);
  connectWebSocket();
  const ws = FakeSocket.last();
  ws.open();
  ws.sent = [];
  return ws;
}

// The link drops and comes back: a new socket opens after the back-off.
function reconnect(ws: FakeSocket): FakeSocket {
  ws.close();
  ws.finishClose();
  vi.runOnlyPendingTimers();
  const next = FakeSocket.last();
  expect(next).not.toBe(ws);
  next.open();
  return next;
}

const SAVED = {
  type: 'active_session',
  session_id: 's1',
  name: 'Old beat',
  messages: [
    { id: 'o1', role: 'user', content: 'old question', timestamp: 1 },
    { id: 'o2', role: 'assistant', content: 'old answer', timestamp: 2 },
  ],
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  resetLinkState();
  vi.useRealTimers();
});

describe('active_session on a connection', () => {
  it.each([
    // [mode, typed while down, first of the page?, what the chat shows after the frame]
    ['create', 'a new idea', true, [['user', 'a new idea']]],
    [
      'create',
      null,
      true,
      [
        ['user', 'old question'],
        ['assistant', 'old answer'],
      ],
    ],
    [
      'create',
      null,
      false,
      [
        ['user', 'old question'],
        ['assistant', 'old answer'],
      ],
    ],
    ['learn', 'what is a kick?', true, [['user', 'what is a kick?']]],
    ['learn', null, false, []],
  ] as const)('%s mode, typed %j, first %s', (mode, typed, first, want) => {
    let ws = openLink({ app_mode: mode });
    if (!first) ws.receiveJson({ ...SAVED, messages: [] });
    ws = reconnect(ws);
    ws.close();
    ws.finishClose();
    if (typed !== null) expect(chat.sendMessage(typed)).toBe(false);
    vi.runOnlyPendingTimers();
    const next = FakeSocket.last();
    next.open();
    if (typed !== null) expect(next.sent).toContain(chatFrame(typed));
    next.receiveJson(SAVED);
    expect(shown()).toEqual(want);
  });

  it('a message typed while down is shown once, with its reply after it, across the reconnect', () => {
    let ws = openLink({ app_mode: 'create' });
    ws.receiveJson(SAVED);
    chat.sendMessage('first');
    ws.receiveJson({ type: 'chat_start' });
    ws.receiveJson({ type: 'chat_chunk', content: 'reply one' });
    ws.receiveJson({ type: 'chat_end' });
    ws.close();
    ws.finishClose();
    chat.sendMessage('typed while down');
    vi.runOnlyPendingTimers();
    ws = FakeSocket.last();
    ws.open();
    // The engine's saved session does not hold the queued message yet.
    ws.receiveJson({ ...SAVED, messages: [...SAVED.messages, { role: 'user', content: 'first' }] });
    for (const f of [{ type: 'chat_start' }, { type: 'chat_chunk', content: 'reply two' }, { type: 'chat_end' }]) {
      ws.receiveJson(f);
    }
    expect(shown()).toEqual([
      ['user', 'old question'],
      ['assistant', 'old answer'],
      ['user', 'first'],
      ['assistant', 'reply one'],
      ['user', 'typed while down'],
      ['assistant', 'reply two'],
    ]);
  });
});

describe('after an engine restart', () => {
  it("a reconnect in Create mode shows the engine's session, not exchanges the engine lost", () => {
    let ws = openLink({ app_mode: 'create' });
    ws.receiveJson(SAVED);
    chat.sendMessage('lost question');
    ws.receiveJson({ type: 'chat_start' });
    ws.receiveJson({ type: 'chat_chunk', content: 'lost answer' });
    ws.receiveJson({ type: 'chat_end' });
    ws = reconnect(ws);
    ws.receiveJson(SAVED);
    expect(shown()).toEqual([
      ['user', 'old question'],
      ['assistant', 'old answer'],
    ]);
  });
});

describe('lesson words outside the lesson', () => {
  it.each(['continue', 'go', 'next', 'ready', 'skip'])('"%s" in Create mode with a lesson waiting is chat', (text) => {
    const ws = openLink({ app_mode: 'create' });
    education.set({
      available: true,
      active_lesson: { lesson_id: 'l1', title: 'L', step: 2, total: 4, phase: 'waiting' },
    });
    chat.sendMessage(text);
    expect(ws.sent).toEqual([chatFrame(text)]);
    expect(shown()).toEqual([['user', text]]);
    expect(get(education).active_lesson?.phase).toBe('waiting');
  });
});

describe('New Chat while a turn runs', () => {
  it('the old turn never reaches the new chat and the composer is free at once', () => {
    const ws = openLink({ app_mode: 'create' });
    chat.sendMessage('make a beat');
    ws.receiveJson({ type: 'chat_start' });
    ws.receiveJson({ type: 'tool_use_start', tool: 'set_tempo', tool_use_id: 't1' });
    chat.newConversation();
    expect(get(chat.isLoading)).toBe(false);
    // Frames the engine sent before it heard of the new chat.
    for (const f of [
      { type: 'tool_result', tool: 'set_tempo', result: { status: 'ok' } },
      { type: 'chat_start' },
      { type: 'chat_chunk', content: 'Now the drums' },
      { type: 'model_info', model: 'm', intent: 'execute' },
      { type: 'chat_end', stopped: true },
    ]) {
      ws.receiveJson(f);
    }
    expect(shown()).toEqual([]);
    expect(get(chat.isLoading)).toBe(false);

    // The next turn is shown as usual.
    chat.sendMessage('hello again');
    ws.receiveJson({ type: 'chat_start' });
    ws.receiveJson({ type: 'chat_chunk', content: 'Hi' });
    ws.receiveJson({ type: 'chat_end' });
    expect(shown()).toEqual([
      ['user', 'hello again'],
      ['assistant', 'Hi'],
    ]);
  });

  it('without a running turn nothing is dropped', () => {
    const ws = openLink({ app_mode: 'create' });
    chat.newConversation();
    chat.sendMessage('x');
    ws.receiveJson({ type: 'chat_start' });
    ws.receiveJson({ type: 'chat_chunk', content: 'y' });
    ws.receiveJson({ type: 'chat_end' });
    expect(shown()).toEqual([
      ['user', 'x'],
      ['assistant', 'y'],
    ]);
  });
});

describe("the running lesson's phase", () => {
  const LESSON = { lesson_id: 'l1', title: 'Beats', step: 2, total: 4, step_name: 'Snare' };

  it.each([
    ['the same step', LESSON, 'waiting'],
    ['a later step', { ...LESSON, step: 3 }, undefined],
    ['another lesson', { ...LESSON, lesson_id: 'l2' }, undefined],
  ])('education_state about %s', (_name, reported, phase) => {
    const ws = openLink({ app_mode: 'learn' });
    education.set({ available: true, active_lesson: { ...LESSON, phase: 'executing' } });
    ws.receiveJson({ type: 'lesson_step_ready', step_number: 2 });
    ws.receiveJson({ type: 'education_state', available: true, active_lesson: reported });
    expect(get(education).active_lesson?.phase).toBe(phase);
  });

  it('survives a reconnect and the reports it brings, so "next" still advances', () => {
    let ws = openLink({ app_mode: 'learn' });
    education.set({ available: true, active_lesson: { ...LESSON, phase: 'executing' } });
    ws.receiveJson({ type: 'lesson_step_ready', step_number: 2 });
    ws.receiveJson({ type: 'education_state', available: true, active_lesson: LESSON });
    ws = reconnect(ws);
    ws.receiveJson({ type: 'education_state', available: true, active_lesson: LESSON });
    expect(get(education).active_lesson?.phase).toBe('waiting');
    ws.sent = [];
    chat.sendMessage('next');
    expect(ws.sentJson()).toEqual([{ type: 'lesson_advance', lesson_id: 'l1' }]);
  });
});
