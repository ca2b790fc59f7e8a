import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../../test/fakeSocket';
import { resetAll } from '../../test/reset';
import { connectWebSocket } from '../engine/link';
import { handleServerMessage } from '../engine/dispatcher';
import { connectionState, disconnectedState } from './connection';
import {
  dawConnected,
  initialSessionState,
  isSessionPolling,
  session,
  sessionState,
  startSessionPolling,
  stopSessionPolling,
} from './dawSession';
import { strudelPatterns, strudelPlaying, strudelTempo } from './strudel';

const POLL = '{"type":"get_session_state"}';

function openLink(cfg: Record<string, unknown>, daws: Partial<ReturnType<typeof disconnectedState>> = {}): FakeSocket {
  resetAll(cfg);
  connectionState.set({ ...disconnectedState(), ...daws });
  connectWebSocket();
  const ws = FakeSocket.last();
  ws.open();
  ws.sent = [];
  return ws;
}

const polls = (ws: FakeSocket) => ws.sent.filter((t) => t === POLL).length;

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  stopSessionPolling();
  vi.useRealTimers();
});

describe('polling', () => {
  it('asks at once and every 5 s; a second start keeps one timer; stop ends it', () => {
    const ws = openLink({ selected_daw: 'ableton' }, { ableton: true });
    startSessionPolling();
    startSessionPolling();
    expect(polls(ws)).toBe(1);
    vi.advanceTimersByTime(4999);
    expect(polls(ws)).toBe(1);
    vi.advanceTimersByTime(1);
    expect(polls(ws)).toBe(2);
    vi.advanceTimersByTime(10_000);
    expect(polls(ws)).toBe(4);
    stopSessionPolling();
    stopSessionPolling();
    vi.advanceTimersByTime(20_000);
    expect(polls(ws)).toBe(4);
    expect(isSessionPolling()).toBe(false);
  });

  it.each([
    ['Strudel selected, even with a DAW flag up', 'strudel', { strudel: true, ableton: true }, 0],
    ['no standard DAW running', 'reaper', { strudel: true, velarion: true }, 0],
    ['FL Studio running', 'flstudio', { flstudio: true }, 1],
    ['REAPER running', 'reaper', { reaper: true }, 1],
  ])('%s sends %i', (_, daw, flags, count) => {
    const ws = openLink({ selected_daw: daw }, flags);
    startSessionPolling();
    expect(polls(ws)).toBe(count);
  });

  it('the next poll after a reconnection goes on the new socket', () => {
    const first = openLink({ selected_daw: 'ableton' }, { ableton: true });
    startSessionPolling();
    first.finishClose();
    vi.advanceTimersByTime(3000);
    const second = FakeSocket.last();
    second.open();
    second.sent = [];
    vi.advanceTimersByTime(2000);
    expect(polls(first)).toBe(1);
    expect(polls(second)).toBe(1);
  });
});

describe('session_state', () => {
  it('reads data with defaults for absent or null keys, takes other kinds as they come', () => {
    openLink({ selected_daw: 'ableton' });
    handleServerMessage({
      type: 'session_state',
      status: 'ok',
      connected: true,
      data: {
        tempo: null,
        time_signature_num: 3,
        is_playing: true,
        track_count: 6,
        daw_name: 'Ableton Live',
        loop_length: 'x',
      },
    });
    expect(get(sessionState)).toEqual({
      ...initialSessionState(),
      connected: true,
      timeSigNum: 3,
      isPlaying: true,
      trackCount: 6,
      dawName: 'Ableton Live',
      loopLength: 'x',
    });
  });

  it('connected false or absent keeps the last values; no data reads the message itself', () => {
    openLink({ selected_daw: 'reaper' });
    handleServerMessage({ type: 'session_state', connected: true, tempo: 98.5, loop_enabled: true });
    expect(get(sessionState).tempo).toBe(98.5);
    expect(get(sessionState).loopEnabled).toBe(true);
    handleServerMessage({ type: 'session_state', connected: false });
    expect(get(sessionState)).toMatchObject({ connected: false, tempo: 98.5, loopEnabled: true });
    handleServerMessage({ type: 'session_state', connected: true, data: { tempo: 100 } });
    handleServerMessage({ type: 'session_state' });
    expect(get(sessionState)).toMatchObject({ connected: false, tempo: 100 });
  });
});

describe('session', () => {
  it('follows the Strudel host at once when Strudel is selected, and the raw state otherwise', () => {
    const ws = openLink({ selected_daw: 'strudel' }, { strudel: true });
    startSessionPolling();
    strudelTempo.set(132);
    strudelPlaying.set(true);
    strudelPatterns.set([
      { id: 'drums', index: 0, code: 's("bd")', muted: false },
      { id: 'bass', index: 1, code: 'note("c2")', muted: true },
    ]);
    expect(get(session)).toEqual({
      ...initialSessionState(),
      connected: true,
      tempo: 132,
      isPlaying: true,
      trackCount: 2,
      dawName: 'Strudel',
    });
    strudelPlaying.set(false);
    expect(get(session).isPlaying).toBe(false);
    vi.advanceTimersByTime(30_000);
    expect(polls(ws)).toBe(0);
    resetAll({ selected_daw: 'ableton' });
    expect(get(session)).toEqual(initialSessionState());
  });
});

describe('dawConnected', () => {
  // The engine answering sets `strudel` and `velarion`; neither says anything about a DAW the
  // engine drives from outside. `report` is the engine's last `session_state` link flag.
  it.each([
    ['ableton', { strudel: true, velarion: true }, undefined, false],
    ['ableton', { ableton: true, strudel: true, velarion: true }, undefined, true],
    ['ableton', { ableton: true, strudel: true, velarion: true }, false, false],
    ['ableton', { ableton: true, velarion: true }, true, true],
    ['ableton', { flstudio: true, reaper: true }, undefined, false],
    ['flstudio', { flstudio: true }, undefined, true],
    ['reaper', { ableton: true, strudel: true }, undefined, false],
    [null, { ableton: true }, undefined, true],
    ['strudel', { strudel: true, velarion: true }, undefined, true],
    ['strudel', { velarion: false }, undefined, false],
  ] as const)('%s with %j and report %s: %s', (daw, flags, report, expected) => {
    resetAll({ selected_daw: daw });
    connectionState.set({ ...disconnectedState(), ...flags });
    if (report !== undefined) handleServerMessage({ type: 'session_state', connected: report });
    expect(get(dawConnected)).toBe(expected);
  });

  it('follows the link the engine reports after a DAW switch', () => {
    resetAll({ selected_daw: 'ableton' });
    connectionState.set({ ...disconnectedState(), ableton: true, reaper: true });
    expect(get(dawConnected)).toBe(true);
    handleServerMessage({ type: 'daw_switched', daw: 'REAPER', connected: false });
    expect(get(dawConnected)).toBe(false);
    handleServerMessage({ type: 'daw_switched', daw: 'Ableton Live', connected: true });
    expect(get(dawConnected)).toBe(true);
  });
});
