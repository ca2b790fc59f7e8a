import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../../test/fakeSocket';
import { recordingShell, resetAll } from '../../test/reset';
import { setShellBackend } from '../shell/shell';
import { connectWebSocket } from '../engine/link';
import { PREFERENCES_KEY, createPreferences, defaultPreferences, readPreferences } from './preferences';
import * as connection from './connection';
import { config, loadConfig, saveConfig, defaultConfig } from './config';
import { activeLessonProgress, education } from './educationState';
import { leaveLesson, resumeLessonInChat, startLessonInChat } from './education';
import * as chat from './chat';
import { setAppMode } from './mode';
import { platformOf } from './platform';
import { cloudBaseProblem } from '../cloudBase';

function memoryStorage(initial: Record<string, string> = {}): Storage {
  const data = new Map(Object.entries(initial));
  return {
    get length() {
      return data.size;
    },
    clear: () => data.clear(),
    getItem: (k) => data.get(k) ?? null,
    key: (i) => [...data.keys()][i] ?? null,
    removeItem: (k) => void data.delete(k),
    setItem: (k, v) => void data.set(k, v),
  };
}

describe('preferences', () => {
  it('a stored value that is not JSON gives the defaults, written back at once', () => {
    const storage = memoryStorage({ [PREFERENCES_KEY]: 'not json' });
    const prefs = createPreferences(storage);
    expect(get(prefs)).toEqual(defaultPreferences());
    expect(JSON.parse(storage.getItem(PREFERENCES_KEY)!)).toEqual(defaultPreferences());
  });

  it('stored fields win, missing ones take defaults, unknown ones are kept', () => {
    const p = readPreferences(memoryStorage({ [PREFERENCES_KEY]: '{"textSpeed":"fast","legacy":7}' }));
    expect(p.textSpeed).toBe('fast');
    expect(p.ttsRate).toBe(1.0);
    expect(p.legacy).toBe(7);
  });

  it.each(['[]', '"text"', 'null', '42'])('a stored %s that is no record gives the defaults', (text) => {
    expect(readPreferences(memoryStorage({ [PREFERENCES_KEY]: text }))).toEqual(defaultPreferences());
  });

  it('every change is written back; an unwritable storage is ignored', () => {
    const storage = memoryStorage();
    const prefs = createPreferences(storage);
    prefs.update((p) => ({ ...p, devMode: true }));
    expect(JSON.parse(storage.getItem(PREFERENCES_KEY)!).devMode).toBe(true);
    const broken = {
      ...memoryStorage(),
      setItem: () => {
        throw new Error('full');
      },
    } as Storage;
    expect(() => createPreferences(broken).update((p) => ({ ...p, devMode: true }))).not.toThrow();
  });
});

describe('connection polling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    connection.stopPolling();
    vi.useRealTimers();
  });

  async function checkTimes(answers: connection.ConnectionState[], fast = false, until = 120000): Promise<number[]> {
    const times: number[] = [];
    let i = 0;
    const start = Date.now();
    setShellBackend(
      recordingShell({
        check_connections: () => {
          times.push(Date.now() - start);
          return answers[Math.min(i++, answers.length - 1)];
        },
      }),
    );
    connection.startPolling(fast);
    await vi.advanceTimersByTimeAsync(until);
    return times;
  }

  const off = connection.disconnectedState();
  const up = { ...off, velarion: true, strudel: true };

  it('all-false checks back off from 15 s to 30 s', async () => {
    resetAll();
    expect(await checkTimes([off], false, 100000)).toEqual([0, 30000, 60000, 90000]);
  });

  it('for the dashboard with everything false: at once, then 10 s, 20 s, then every 30 s', async () => {
    resetAll();
    expect(await checkTimes([off], true, 61000)).toEqual([0, 10000, 30000, 60000]);
  });

  it('with the engine up it checks every 15 s; the first true result returns the delay to its base', async () => {
    resetAll();
    expect(await checkTimes([off, off, up], false, 100000)).toEqual([0, 30000, 60000, 75000, 90000]);
    expect(get(connection.connectionState).velarion).toBe(true);
  });

  it('a failed check shows everything disconnected', async () => {
    resetAll();
    connection.connectionState.set(up);
    setShellBackend({
      invoke: async () => {
        throw new Error('Connection check failed');
      },
      listen: () => () => {},
    });
    connection.startPolling();
    await vi.advanceTimersByTimeAsync(1);
    expect(get(connection.connectionState)).toEqual(off);
  });

  it('checkConnectionsNow before startPolling does nothing', async () => {
    resetAll();
    const shell = recordingShell();
    setShellBackend(shell);
    connection.checkConnectionsNow();
    await vi.advanceTimersByTimeAsync(60000);
    expect(shell.calls).toEqual([]);
  });

  it('reports change a DAW flag only when it differs', () => {
    resetAll();
    const seen: connection.ConnectionState[] = [];
    const stop = connection.connectionState.subscribe((s) => seen.push(s));
    connection.reportDawDisconnected('flstudio');
    connection.reportDawConnected('logic');
    connection.reportDawConnected(null);
    connection.reportDawConnected('strudel');
    connection.reportDawConnected('strudel');
    stop();
    expect(seen).toHaveLength(2);
    expect(seen[1].strudel).toBe(true);
  });
});

describe('settings record', () => {
  it('loadConfig falls back to the default record on any failure', async () => {
    resetAll({ first_run_complete: true });
    setShellBackend({
      invoke: async () => {
        throw new Error('bad json at line 1');
      },
      listen: () => () => {},
    });
    await loadConfig();
    expect(get(config)).toEqual(defaultConfig());
  });

  it('saveConfig keeps the record when the shell refuses and logs the error', async () => {
    resetAll({ selected_daw: 'reaper' });
    setShellBackend({
      invoke: async () => {
        throw new Error('disk full');
      },
      listen: () => () => {},
    });
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await saveConfig({ ...get(config), selected_daw: 'strudel' });
    expect(get(config).selected_daw).toBe('reaper');
    expect(log).toHaveBeenCalledWith('Failed to save config:', 'disk full');
    log.mockRestore();
  });
});

describe('mode', () => {
  function openLink(cfg: Record<string, unknown>): FakeSocket {
    resetAll(cfg);
    connectWebSocket();
    const ws = FakeSocket.last();
    ws.open();
    ws.sent = [];
    return ws;
  }

  it('the first choice sends set_app_mode and nothing else', async () => {
    const ws = openLink({});
    await setAppMode('create');
    expect(ws.sent).toEqual(['{"type":"set_app_mode","mode":"create"}']);
  });

  it('Create to Learn with an active lesson resumes it; without one only the mode is sent, no chat is cleared', async () => {
    let ws = openLink({ app_mode: 'create' });
    education.set({
      available: true,
      active_lesson: { lesson_id: 'l1', title: 'L', step: 3, total: 4, step_names: ['A', 'B'] },
    });
    await setAppMode('learn');
    expect(ws.sent).toEqual(['{"type":"set_app_mode","mode":"learn"}', '{"type":"lesson_start","lesson_id":"l1"}']);
    expect(get(chat.messages).map((m) => m.lessonStepName)).toEqual(['A', 'B']);
    ws = openLink({ app_mode: 'create' });
    await setAppMode('learn');
    expect(ws.sent).toEqual(['{"type":"set_app_mode","mode":"learn"}']);
  });

  it('the last of two quick clicks wins, however their saves finish', async () => {
    const ws = openLink({ app_mode: 'create' });
    const saved: unknown[] = [];
    let calls = 0;
    let releaseFirst: () => void = () => {};
    const firstHeld = new Promise<void>((r) => (releaseFirst = r));
    setShellBackend({
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        if (cmd !== 'set_config') return null;
        // The first save is slow, the second quick.
        if (calls++ === 0) await firstHeld;
        saved.push((args.config as { app_mode: string }).app_mode);
        return null;
      },
      listen: () => () => {},
    });
    const first = setAppMode('learn');
    await Promise.resolve();
    const second = setAppMode('create');
    expect(get(config).app_mode).toBe('create');
    releaseFirst();
    await Promise.all([first, second]);
    expect(get(config).app_mode).toBe('create');
    expect(ws.sent.filter((f) => f.includes('set_app_mode'))).toEqual([
      '{"type":"set_app_mode","mode":"learn"}',
      '{"type":"set_app_mode","mode":"create"}',
    ]);
    expect(saved.at(-1)).toBe('create');
  });

  it('a return to Learn keeps the lesson chat the page holds and asks only to resume', async () => {
    const ws = openLink({ app_mode: 'learn' });
    education.set({
      available: true,
      active_lesson: { lesson_id: 'l1', title: 'L', step: 2, total: 4, step_names: ['A', 'B'] },
    });
    chat.setLessonMessages([{ id: 'x', role: 'assistant', content: 'taught so far', timestamp: 0 }]);
    await setAppMode('create');
    await setAppMode('learn');
    expect(ws.sent).toEqual([
      '{"type":"set_app_mode","mode":"create"}',
      '{"type":"set_app_mode","mode":"learn"}',
      '{"type":"lesson_start","lesson_id":"l1"}',
    ]);
    expect(get(chat.messages).map((m) => m.content)).toEqual(['taught so far']);
  });

  it.each([
    ['Mozilla/5.0 (Macintosh; Windows NT)', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0)', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
    ['curl', 'unknown'],
  ])('platform of %s is %s', (ua, want) => {
    expect(platformOf(ua)).toBe(want);
  });
});

describe('education', () => {
  it.each([
    [2, 3, 67],
    [1, 8, 13],
    [1, 2, 50],
    [0, 0, 0],
  ])('step %i of %i is %i percent', (step, total, percent) => {
    education.set({ available: true, active_lesson: { lesson_id: 'l', title: 'T', step, total } });
    expect(get(activeLessonProgress)).toEqual({
      lesson_id: 'l',
      title: 'T',
      step,
      total,
      step_names: [],
      step_name: '',
      listen_prompt: '',
      explore: false,
      percent,
    });
  });

  it('start, resume and leave replace the lesson list and queue or drop their messages', () => {
    resetAll();
    startLessonInChat('l1', 'Drums', 'Make a beat', 4);
    resumeLessonInChat({ lesson_id: 'l2', title: 'Bass', step: 3, total: 5 });
    leaveLesson();
    connectWebSocket();
    FakeSocket.last().open();
    expect(FakeSocket.last().sent).toEqual([
      '{"type":"set_app_mode","mode":"learn"}',
      '{"type":"lesson_start","lesson_id":"l1"}',
      '{"type":"lesson_start","lesson_id":"l2"}',
      '{"type":"get_education_state"}',
    ]);
    expect(chat.getLessonMessages()).toEqual([]);
  });

  it('startLessonInChat shows one intro entry and ends the active lesson', () => {
    resetAll();
    education.set({ available: true, active_lesson: { lesson_id: 'old', title: 'O', step: 1, total: 1 } });
    startLessonInChat('l1', 'Drums', 'Make a beat', 4);
    expect(get(education).active_lesson).toBeNull();
    expect(chat.getLessonMessages()).toMatchObject([
      { role: 'lesson_intro', content: '', lessonTitle: 'Drums', lessonDescription: 'Make a beat', lessonSteps: 4 },
    ]);
  });
});

describe('cloud base', () => {
  it.each([
    ['', null],
    ['https://api.example.com/api', null],
    ['http://127.0.0.1:8888/api', null],
    ['http://localhost:8888/api', null],
    ['http://[::1]:8888/api', null],
    ['http://api.example.com/api', 'cloud API base must use https, or http on loopback: http://api.example.com/api'],
    [
      'http://127.0.0.1.evil.com/api',
      'cloud API base must use https, or http on loopback: http://127.0.0.1.evil.com/api',
    ],
    ['ftp://127.0.0.1/api', 'cloud API base must use https, or http on loopback: ftp://127.0.0.1/api'],
    ['not a url', 'cloud API base is not a URL: not a url'],
  ])('%s', (base, problem) => {
    expect(cloudBaseProblem(base)).toBe(problem);
  });
});
