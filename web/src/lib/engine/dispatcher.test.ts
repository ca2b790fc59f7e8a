import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../../test/fakeSocket';
import { resetAll, recordingShell } from '../../test/reset';
import { connectWebSocket } from './link';
import { handleServerMessage } from './dispatcher';
import { dawNamed } from '../daws';
import * as chat from '../stores/chat';
import { config } from '../stores/config';
import { connectionState } from '../stores/connection';
import { authState, logoutSignal } from '../stores/auth';
import { education } from '../stores/educationState';
import { leaveLesson, startLessonInChat } from '../stores/education';
import { setAppMode } from '../stores/mode';
import { defaultPreferences, preferences } from '../stores/preferences';
import { setShellBackend } from '../shell/shell';

function openLink(cfg: Record<string, unknown> = {}): FakeSocket {
  resetAll(cfg);
  connectWebSocket();
  const ws = FakeSocket.last();
  ws.open();
  ws.sent = [];
  return ws;
}

const feed = (...ms: Record<string, unknown>[]) => ms.forEach(handleServerMessage);
const shown = () => get(chat.messages).map((m) => [m.role, m.content]);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('chat turns', () => {
  it('two rounds with a tool call: text, tool call, result, second text', () => {
    openLink();
    chat.sendMessage('hi');
    feed(
      { type: 'chat_start', conversation_id: 'default' },
      { type: 'chat_chunk', content: 'Hello ' },
      { type: 'chat_chunk', content: 'world' },
      { type: 'tool_use_start', tool: 'get_session_info', tool_use_id: 'tu1' },
      { type: 'tool_result', tool: 'get_session_info', result: { status: 'ok', content: '{}' } },
      { type: 'chat_start' },
      { type: 'chat_chunk', content: 'Done.' },
      { type: 'chat_end' },
    );
    expect(shown()).toEqual([
      ['user', 'hi'],
      ['assistant', 'Hello world'],
      ['tool_use', 'Calling get_session_info...'],
      ['tool_result', ''],
      ['assistant', 'Done.'],
    ]);
    const result = get(chat.messages)[3];
    expect(result.toolResult).toEqual({ status: 'ok', content: '{}' });
    expect(get(chat.isLoading)).toBe(false);
    expect(get(chat.chatEndEvent)?.content).toBe('Done.');
    expect(get(chat.messages).some((m) => m.isStreaming)).toBe(false);
  });

  it('a first round without text loses its empty entry at chat_end', () => {
    openLink();
    feed(
      { type: 'chat_start' },
      { type: 'tool_use_start', tool: 'play', tool_use_id: 't' },
      { type: 'tool_result', tool: 'play', result: { status: 'ok' } },
      { type: 'chat_start' },
      { type: 'chat_chunk', content: 'Playing.' },
      { type: 'chat_end' },
    );
    expect(shown()).toEqual([
      ['tool_use', 'Calling play...'],
      ['tool_result', ''],
      ['assistant', 'Playing.'],
    ]);
  });

  it('chat_end with no text sets no chatEndEvent', () => {
    openLink();
    feed({ type: 'chat_start' }, { type: 'chat_end' });
    expect(get(chat.chatEndEvent)).toBeNull();
    expect(shown()).toEqual([]);
  });

  it('chunks and end of a turn begun before newConversation change nothing; the composer is free at once', () => {
    openLink();
    feed({ type: 'chat_start' }, { type: 'chat_chunk', content: 'old' });
    chat.newConversation();
    expect(get(chat.isLoading)).toBe(false);
    feed({ type: 'chat_chunk', content: ' more' }, { type: 'chat_end' });
    expect(shown()).toEqual([]);
    expect(get(chat.isLoading)).toBe(false);
    expect(get(chat.chatEndEvent)).toBeNull();
  });

  it("a lesson step's turn that reaches the page after its leave is dropped until the engine answers the leave", () => {
    openLink({ app_mode: 'learn' });
    education.set({ available: true, active_lesson: { lesson_id: 'l', title: 'L', step: 1, total: 3 } });
    leaveLesson();
    // What the step sent before the engine took the leave.
    feed({ type: 'chat_start' }, { type: 'chat_chunk', content: 'OK' }, { type: 'chat_end' });
    expect(shown()).toEqual([]);
    feed({ type: 'education_state', available: true, active_lesson: null });
    feed({ type: 'chat_start' }, { type: 'chat_chunk', content: 'free answer' }, { type: 'chat_end' });
    expect(shown()).toEqual([['assistant', 'free answer']]);
  });

  it('a leave while the link is down drops nothing later', () => {
    resetAll({ app_mode: 'learn' });
    leaveLesson();
    feed({ type: 'chat_start' }, { type: 'chat_chunk', content: 'answer' }, { type: 'chat_end' });
    expect(shown()).toEqual([['assistant', 'answer']]);
  });

  it('the end of a New Chat drop is its chat_end, never an education_state', () => {
    openLink();
    feed({ type: 'chat_start' }, { type: 'chat_chunk', content: 'old' });
    chat.newConversation();
    feed({ type: 'education_state', available: true }, { type: 'chat_chunk', content: ' more' }, { type: 'chat_end' });
    feed({ type: 'chat_start' }, { type: 'chat_chunk', content: 'new' }, { type: 'chat_end' });
    expect(shown()).toEqual([['assistant', 'new']]);
  });

  it('model_info marks the last assistant entry; retry_notice adds an entry', () => {
    openLink();
    feed(
      { type: 'chat_start' },
      { type: 'chat_chunk', content: 'x' },
      { type: 'model_info', model: 'm1', intent: 'code', gateway: true },
      { type: 'retry_notice' },
    );
    const list = get(chat.messages);
    expect(list[0]).toMatchObject({ modelId: 'm1', modelIntent: 'code', gateway: true });
    expect(list[1].content).toBe('Retrying...');
  });
});

describe("each chat frame in its own mode's chat", () => {
  const learnFrames = (id: string, text: string) => [
    { type: 'chat_start', mode: 'learn', turn_id: id },
    { type: 'chat_chunk', mode: 'learn', turn_id: id, content: text },
    { type: 'chat_end', mode: 'learn', turn_id: id },
  ];
  const createFrames = (id: string, text: string) => [
    { type: 'chat_start', mode: 'create', turn_id: id },
    { type: 'chat_chunk', mode: 'create', turn_id: id, content: text },
    { type: 'chat_end', mode: 'create', turn_id: id },
  ];
  const lists = () => ({
    learn: chat.getLessonMessages().map((m) => [m.role, m.content]),
    create: get(chat.freeMessages).map((m) => [m.role, m.content]),
  });
  // Where the page is when each turn's frames arrive: the Learn step's frames that come
  // after a switch to Create (and back) are the race a switch made with a slow step.
  it.each([
    ['learn', 'shown throughout', () => {}],
    ['learn', 'left for Create before its first frame', () => void setAppMode('create')],
    ['create', 'Create shown throughout', () => {}],
    ['create', 'Learn shown when it arrives', () => void setAppMode('learn')],
  ])('a %s turn %s lands only in its own chat', async (mode, _when, before) => {
    openLink({ app_mode: mode === 'learn' ? 'learn' : 'create' });
    before();
    for (const speed of ['instant', 'relaxed'] as const) {
      chat.resetChatLists();
      preferences.set({ ...defaultPreferences(), textSpeed: speed });
      feed(...(mode === 'learn' ? learnFrames('t1', 'OK') : createFrames('t1', 'OK')));
      await vi.runAllTimersAsync();
      const other = mode === 'learn' ? 'create' : 'learn';
      expect(lists()[mode as 'learn' | 'create'], speed).toEqual([['assistant', 'OK']]);
      expect(lists()[other], speed).toEqual([]);
    }
  });

  it('two turns of the two modes interleaved keep their texts apart and their own loading', async () => {
    openLink({ app_mode: 'create' });
    preferences.set({ ...defaultPreferences(), textSpeed: 'normal' });
    const [ls, lc, le] = learnFrames('L', 'lesson text');
    const [cs, cc, ce] = createFrames('C', 'create text');
    feed(ls, cs, lc);
    expect(get(chat.isLoading)).toBe(true);
    feed(le);
    expect(get(chat.isLoading)).toBe(true);
    feed(cc);
    await vi.runAllTimersAsync();
    feed(ce);
    expect(get(chat.isLoading)).toBe(false);
    expect(lists()).toEqual({ learn: [['assistant', 'lesson text']], create: [['assistant', 'create text']] });
  });

  it('a switch neither stops nor cuts the turn of the mode left; coming back shows it whole', async () => {
    openLink({ app_mode: 'learn' });
    const ws = FakeSocket.last();
    feed(
      { type: 'chat_start', mode: 'learn', turn_id: 'L' },
      { type: 'chat_chunk', mode: 'learn', turn_id: 'L', content: 'Part one. ' },
    );
    await setAppMode('create');
    expect(ws.sent.some((f) => f.includes('"stop"'))).toBe(false);
    expect(get(chat.isLoading)).toBe(false);
    feed(
      { type: 'chat_chunk', mode: 'learn', turn_id: 'L', content: 'Part two.' },
      { type: 'chat_end', mode: 'learn', turn_id: 'L' },
    );
    await setAppMode('learn');
    expect(shown()).toEqual([['assistant', 'Part one. Part two.']]);
  });

  // A lesson step taken over while its teaching streams: the engine replays the round so far
  // (a "resumed" start and the text), after the page kept its copy, cleared it, or holds
  // another turn's streaming reply.
  it.each([
    ['over the copy the chat kept', () => {}, [['assistant', 'Part one. Part two.']]],
    [
      'in a chat cleared by a new start',
      () => {
        chat.setLessonMessages([]);
        chat.bumpGeneration('learn');
      },
      [['assistant', 'Part one. Part two.']],
    ],
  ] as const)('a replayed round shows once, %s', async (_how, between, expected) => {
    openLink({ app_mode: 'learn' });
    feed(
      { type: 'chat_start', mode: 'learn', turn_id: 'L' },
      { type: 'chat_chunk', mode: 'learn', turn_id: 'L', content: 'Part ' },
    );
    between();
    feed(
      { type: 'chat_start', mode: 'learn', turn_id: 'L', resumed: true },
      { type: 'chat_chunk', mode: 'learn', turn_id: 'L', content: 'Part one. ' },
      { type: 'chat_chunk', mode: 'learn', turn_id: 'L', content: 'Part two.' },
      { type: 'chat_end', mode: 'learn', turn_id: 'L' },
    );
    await vi.runAllTimersAsync();
    expect(shown()).toEqual(expected);
  });

  // The engine stops a step's turn for a leave and for another lesson's start, and sends no
  // end for it; a start of the same lesson takes the turn over and replays it.
  it.each([
    ['a leave', () => leaveLesson(), [], false],
    ['another lesson started', () => startLessonInChat('l2', 'Other', 'D', 2), [], false],
    [
      'the same lesson started again, its turn replayed',
      () => {
        startLessonInChat('l', 'L', 'D', 3);
        feed({ type: 'chat_start', mode: 'learn', turn_id: 'S', resumed: true });
      },
      [{ type: 'chat_chunk', mode: 'learn', turn_id: 'S', content: 'Step text' }],
      true,
    ],
  ] as const)('Learn is free after %s mid-step, or busy with the turn taken over', (_what, act, more, busy) => {
    openLink({ app_mode: 'learn' });
    education.set({ available: true, active_lesson: { lesson_id: 'l', title: 'L', step: 1, total: 3 } });
    feed(
      { type: 'chat_start', mode: 'learn', turn_id: 'S' },
      { type: 'chat_chunk', mode: 'learn', turn_id: 'S', content: 'Step' },
    );
    act();
    feed(...more);
    expect(get(chat.isLoading)).toBe(busy);
  });

  // A Create reply and a glance at Learn while a lesson is active: back in Learn the page
  // resumes the lesson (`lesson_start`), and the engine's `lesson_started` comes back while
  // the Create turn still waits for its first word, or streams.
  const GLANCE = { type: 'lesson_started', lesson_id: 'l', lesson_title: 'L', step_number: 2, total_steps: 3 };
  const round = (id: string, text: string) => [
    { type: 'chat_start', mode: 'create', turn_id: id },
    { type: 'chat_chunk', mode: 'create', turn_id: id, content: text },
  ];
  const toolRound = (id: string) => [
    { type: 'tool_use_start', mode: 'create', turn_id: id, tool: 'get_patterns', tool_use_id: 'tu' },
    { type: 'tool_result', mode: 'create', turn_id: id, tool: 'get_patterns', result: { status: 'ok' } },
  ];
  const end = (id: string) => ({ type: 'chat_end', mode: 'create', turn_id: id });
  it.each([
    ['before its first word', [round('C', 'Here it is.')[0]], [round('C', 'Here it is.')[1], end('C')]],
    [
      'before the first word of a round that calls a tool',
      [round('C', '')[0]],
      [round('C', 'Here it is.')[1], ...toolRound('C'), ...round('C', 'Done.'), end('C')],
    ],
  ] as const)('a Create reply shows in Create after a glance at Learn %s', async (when, before, afterwards) => {
    for (const speed of ['instant', 'relaxed'] as const) {
      openLink({ app_mode: 'create' });
      preferences.set({ ...defaultPreferences(), textSpeed: speed });
      education.set({ available: true, active_lesson: { lesson_id: 'l', title: 'L', step: 2, total: 3 } });
      chat.setLessonMessages(
        [chat.nextId()].map((id) => ({ id, role: 'lesson_step_card', content: '', timestamp: 0, lessonStep: 2 })),
      );
      chat.sendMessage('make a beat');
      feed(...before);
      await setAppMode('learn');
      expect(
        FakeSocket.last().sent.some((f) => f.includes('"lesson_start"')),
        speed,
      ).toBe(true);
      feed(GLANCE);
      await setAppMode('create');
      feed(...afterwards);
      await vi.runAllTimersAsync();
      const want: string[][] = [
        ['user', 'make a beat'],
        ['assistant', 'Here it is.'],
      ];
      if (when.includes('tool'))
        want.push(['tool_use', 'Calling get_patterns...'], ['tool_result', ''], ['assistant', 'Done.']);
      expect(lists().create, speed).toEqual(want);
      expect(
        get(chat.freeMessages).some((m) => m.isStreaming),
        speed,
      ).toBe(false);
    }
  });

  // Two turns of one chat at once (a snippet's press while a reply still thinks): each
  // frame fills its own turn's reply, and one turn's start or end leaves the other's alone.
  it.each(['instant', 'relaxed'] as const)('two turns of one chat keep their replies apart (%s)', async (speed) => {
    openLink({ app_mode: 'create' });
    preferences.set({ ...defaultPreferences(), textSpeed: speed });
    const chunk = (id: string, content: string) => ({ type: 'chat_chunk', mode: 'create', turn_id: id, content });
    feed(
      { type: 'chat_start', mode: 'create', turn_id: 'A' },
      { type: 'chat_start', mode: 'create', turn_id: 'B' },
      chunk('B', 'Bee'),
      chunk('A', 'Ay'),
      { type: 'model_info', mode: 'create', turn_id: 'A', model: 'm-a', intent: 'teach' },
      end('B'),
      chunk('A', ' too'),
    );
    await vi.runAllTimersAsync();
    feed(end('A'));
    expect(lists().create).toEqual([
      ['assistant', 'Ay too'],
      ['assistant', 'Bee'],
    ]);
    expect(get(chat.freeMessages).map((m) => m.modelId)).toEqual(['m-a', undefined]);
    expect(get(chat.chatEndEvent)?.content).toBe('Ay too');
  });

  it("a replayed round leaves another turn's reply where it is", () => {
    openLink({ app_mode: 'learn' });
    feed(
      { type: 'chat_start', mode: 'learn', turn_id: 'K' },
      { type: 'chat_chunk', mode: 'learn', turn_id: 'K', content: 'Earlier' },
      { type: 'chat_start', mode: 'learn', turn_id: 'L', resumed: true },
      { type: 'chat_chunk', mode: 'learn', turn_id: 'L', content: 'Later' },
      { type: 'chat_end', mode: 'learn', turn_id: 'L' },
    );
    expect(shown()).toEqual([
      ['assistant', 'Earlier'],
      ['assistant', 'Later'],
    ]);
  });

  it("New Chat in Create drops its own cut turn's frames, never the lesson's", () => {
    openLink({ app_mode: 'create' });
    feed(
      { type: 'chat_start', mode: 'create', turn_id: 'C' },
      { type: 'chat_chunk', mode: 'create', turn_id: 'C', content: 'old' },
    );
    chat.newConversation();
    feed(...learnFrames('L', 'lesson text'));
    feed({ type: 'chat_chunk', mode: 'create', turn_id: 'C', content: ' more' });
    feed({ type: 'chat_end', mode: 'create', turn_id: 'C', stopped: true });
    feed(...createFrames('D', 'new'));
    expect(lists()).toEqual({ learn: [['assistant', 'lesson text']], create: [['assistant', 'new']] });
  });

  it('a stop names the shown mode', () => {
    const ws = openLink({ app_mode: 'create' });
    chat.stopGeneration();
    expect(ws.sent).toEqual(['{"type":"stop","mode":"create"}']);
  });
});

describe('errors', () => {
  it('shows the engine text prefixed, retryable only when exactly true', () => {
    openLink();
    feed(
      { type: 'error', message: 'Too many requests. Please wait a moment.' },
      { type: 'error', message: 'Upstream', retryable: 'yes' },
      { type: 'error', message: 'Transient', retryable: true },
    );
    const list = get(chat.messages);
    expect(list.map((m) => m.content)).toEqual([
      'Error: Too many requests. Please wait a moment.',
      'Error: Upstream',
      'Error: Transient',
    ]);
    expect(list.map((m) => m.retryable)).toEqual([false, false, true]);
  });

  const authCases: [string, boolean][] = [
    ['Authentication failed. Please log in again.', true],
    ['Session over. Please sign in again', true],
    ['Please log in again', true],
    ['authentication failed', false],
    ['Invalid JSON', false],
  ];
  it.each(authCases)('"%s" signs out: %s', async (message, signsOut) => {
    const ws = openLink();
    const shell = recordingShell();
    setShellBackend(shell);
    authState.set({ user: null, token: 'tok', loading: false });
    const fetchMock = vi.fn(async () => new Response('{}'));
    vi.stubGlobal('fetch', fetchMock);
    feed({ type: 'error', message });
    await vi.waitFor(() => expect(get(logoutSignal)).toBe(signsOut ? 1 : 0));
    if (signsOut) {
      await vi.waitFor(() => expect(ws.sent).toContain('{"type":"logout"}'));
      expect(shell.calls.map((c) => c.cmd)).toContain('clear_auth');
      expect(fetchMock).toHaveBeenCalledWith(
        'http://127.0.0.1:8888/api/logout',
        expect.objectContaining({ method: 'POST' }),
      );
      expect(get(authState).token).toBeNull();
    }
    expect(get(chat.messages).at(-1)?.content).toBe(`Error: ${message}`);
    vi.unstubAllGlobals();
  });
});

describe('DAW connection inferred from tool results', () => {
  const cases: { status: string; message?: string; before: boolean; after: boolean }[] = [
    { status: 'error', message: 'not connected to REAPER', before: true, after: false },
    { status: 'error', message: 'Connection REFUSED', before: true, after: false },
    { status: 'error', message: 'request timed out', before: true, after: false },
    { status: 'error', message: 'track 3 not found', before: true, after: true },
    { status: 'error', before: true, after: true },
    { status: 'ok', before: false, after: true },
    { status: 'success', before: false, after: true },
    { status: 'partial', before: false, after: true },
    { status: 'needs_confirmation', before: false, after: false },
  ];
  it.each(cases)('$status "$message"', ({ status, message, before, after }) => {
    openLink({ selected_daw: 'reaper' });
    connectionState.update((s) => ({ ...s, reaper: before }));
    feed({ type: 'tool_result', tool: 'get_tracks', result: { status, message } });
    expect(get(connectionState).reaper).toBe(after);
  });

  it("education tools in Learn mode go to the lesson list, Learn's chat, and never to Create's", () => {
    openLink();
    feed({ type: 'tool_use_start', tool: 'start_lesson', tool_use_id: 't' });
    expect(shown().map((m) => m[0])).toEqual(['tool_use']);
    expect(get(chat.freeMessages)).toEqual([]);
    education.set({ available: true, active_lesson: { lesson_id: 'l', title: 'L', step: 1, total: 1 } });
    expect(get(chat.messages).some((m) => m.role === 'tool_use')).toBe(true);
  });
});

describe('daw_switched', () => {
  const cases: [unknown, string][] = [
    ['Ableton Live', 'ableton'],
    ['FL Studio', 'flstudio'],
    ['REAPER', 'reaper'],
    ['Strudel', 'strudel'],
    ['', 'ableton'],
    ['fl studio', 'ableton'],
    [undefined, 'ableton'],
  ];
  it.each(cases)('%s maps to %s', (name, key) => {
    expect(dawNamed(name).key).toBe(key);
  });

  it('saves the DAW key through set_config and asks for the education state once', async () => {
    const ws = openLink({ first_run_complete: true, selected_daw: 'ableton' });
    const shell = recordingShell();
    setShellBackend(shell);
    feed({ type: 'daw_switched', daw: 'FL Studio', connected: false });
    await vi.waitFor(() => expect(get(config).selected_daw).toBe('flstudio'));
    expect(shell.calls).toEqual([
      {
        cmd: 'set_config',
        args: { config: expect.objectContaining({ selected_daw: 'flstudio', first_run_complete: true }) },
      },
    ]);
    expect(ws.sent).toEqual(['{"type":"get_education_state"}']);
  });
});

describe('other messages', () => {
  it('provider and model stores', () => {
    openLink();
    feed({ type: 'provider_configured', provider: 'proxy' });
    expect(get(chat.activeProvider)).toEqual({ name: 'proxy', model: '' });
    feed({ type: 'ollama_required', message: 'x' });
    expect(get(chat.activeProvider)).toBeNull();
    expect(get(chat.ollamaRequired)).toBe(true);
    feed({ type: 'models', ollama: { available: false, models: [] }, active: { provider: 'ollama', model: 'q' } });
    expect(get(chat.activeProvider)).toEqual({ name: 'ollama', model: 'q' });
    expect(get(chat.availableModels)).toMatchObject({ type: 'models' });
  });

  it('unknown types and types without members change nothing', () => {
    openLink();
    feed(
      { type: 'hello' },
      { type: 'status', message: 'x' },
      { type: 'app_mode_set', mode: 'learn' },
      { nope: 1 },
      { type: 42 },
    );
    expect(shown()).toEqual([]);
    feed({ type: 'chat_start' }, { type: 'chat_chunk' }, { type: 'tool_use_start' }, { type: 'tool_result' });
    expect(shown()).toEqual([
      ['assistant', ''],
      ['tool_use', 'Calling ...'],
      ['tool_result', ''],
    ]);
  });

  it('restored entries replace the free list; an empty active_session leaves it', () => {
    openLink({ app_mode: 'create' });
    chat.sendMessage('current');
    feed({ type: 'active_session', session_id: 's', name: '', messages: [] });
    expect(shown()).toEqual([['user', 'current']]);
    feed({
      type: 'session_restored',
      session_id: 's',
      messages: [
        { id: 'restored_1', role: 'user', content: 'old', timestamp: 10, toolStatus: 'success' },
        { role: 'tool_use', content: '{"a":1}', toolName: 'play', toolUseId: 'restore_2' },
        { role: 'tool_result', toolName: 'play', toolResult: { status: 'ok' }, modelId: 'm' },
      ],
    });
    const list = get(chat.messages);
    expect(list).toHaveLength(3);
    expect(list[0]).toEqual({ id: 'restored_1', role: 'user', content: 'old', timestamp: 10 });
    expect(list[1].id).toMatch(/^restored_[0-9a-z]+$/);
    expect(list[1]).toMatchObject({ toolName: 'play', toolUseId: 'restore_2', content: '{"a":1}' });
    expect(list[2]).toMatchObject({ content: '', toolResult: { status: 'ok' }, modelId: 'm' });
    expect(typeof list[2].timestamp).toBe('number');
  });

  it('restores a missing step card before a turn of the active step', () => {
    openLink();
    education.set({
      available: true,
      active_lesson: { lesson_id: 'l', title: 'L', step: 2, total: 3, step_name: 'Bass' },
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    feed({ type: 'chat_start' });
    feed({ type: 'tool_use_start', tool: 'play', tool_use_id: 'x' });
    const cards = get(chat.messages).filter((m) => m.role === 'lesson_step_card');
    expect(cards).toHaveLength(1);
    expect(cards[0]).toMatchObject({ lessonStep: 2, lessonStepNumber: 2, lessonStepName: 'Bass', lessonSteps: 3 });
    warn.mockRestore();
  });

  it('education_state replaces the mirror', () => {
    openLink();
    feed({ type: 'education_state', available: false });
    expect(get(education)).toEqual({ type: 'education_state', available: false });
  });
});
