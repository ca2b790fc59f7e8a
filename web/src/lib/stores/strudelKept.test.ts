// The learner's Strudel code between the frame and the engine: the editor's text reported
// for the engine to keep, the kept codes it sends back, and what a page that connects again
// (after a reload) gets to show.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../../test/fakeSocket';
import { resetAll } from '../../test/reset';
import { connectWebSocket, resetLinkState } from '../engine/link';
import {
  applyFrameState,
  attachStrudelFrame,
  destroyStrudel,
  keepEditorCode,
  strudelKept,
  strudelOpenFrames,
  strudelPatterns,
  strudelPlaying,
  strudelTempo,
} from './strudel';
import { MAX_CODE, type HostOp } from '../strudel/protocol';

let ws: FakeSocket;
// What the frame was asked to do, the starting mode left out.
let ops: Record<string, unknown>[];
const attach = () =>
  attachStrudelFrame((op: HostOp) => {
    const { channel: _channel, ...rest } = op;
    if (op.op !== 'vizMode') ops.push(rest);
  });

beforeEach(() => {
  sessionStorage.clear();
  resetAll({ selected_daw: 'strudel', app_mode: 'learn' });
  destroyStrudel();
  strudelOpenFrames();
  strudelKept.set([]);
  ops = [];
  connectWebSocket();
  ws = FakeSocket.last();
  ws.open();
  ws.sent = [];
});
afterEach(() => {
  destroyStrudel();
  resetLinkState();
  vi.restoreAllMocks();
});

const main = { id: 'main', code: 'n("0 2 4 7").s("piano")' };
const drums = { id: 'drums', code: 's("bd sd")' };

describe('a page that connects gets back what the engine holds', () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    [
      'the learner draft wins over the step pattern',
      { patterns: [main, drums], kept: [], draft: 'mine' },
      { op: 'restore', draft: 'mine', code: main.code, wasPlaying: false },
    ],
    [
      'without a draft, the main pattern',
      { patterns: [main, drums], kept: [], draft: '' },
      { op: 'restore', draft: '', code: main.code, wasPlaying: false },
    ],
    [
      'without a main pattern, the last one',
      { patterns: [drums, { id: 'bass', code: 'note("c2")' }, { id: 'x', code: '' }], kept: [], draft: '' },
      { op: 'restore', draft: '', code: 'note("c2")', wasPlaying: false },
    ],
    [
      'an empty main gives way to the last one',
      { patterns: [{ id: 'main', code: '' }, drums], kept: [], draft: '' },
      { op: 'restore', draft: '', code: drums.code, wasPlaying: false },
    ],
    [
      'a draft too long for the frame is left out',
      { patterns: [main], kept: [], draft: 'x'.repeat(MAX_CODE + 1) },
      { op: 'restore', draft: '', code: main.code, wasPlaying: false },
    ],
  ])('%s; nothing plays', (_name, data, restore) => {
    attach();
    ws.receiveJson({ type: 'strudel_restore', data });
    expect(ops).toEqual([{ op: 'kept', codes: [] }, restore]);
    expect(get(strudelPatterns).map((p) => p.id)).toEqual((data.patterns as { id: string }[]).map((p) => p.id));
  });

  it('waits for a frame that does not listen yet, and it gets the kept codes too', () => {
    ws.receiveJson({ type: 'strudel_restore', data: { patterns: [main], kept: ['old', 'mine'], draft: '' } });
    expect(get(strudelKept)).toEqual(['old', 'mine']);
    attach();
    expect(ops).toEqual([
      { op: 'kept', codes: ['old', 'mine'] },
      { op: 'restore', draft: '', code: main.code, wasPlaying: false },
    ]);
    // Only once: a frame that attaches again later is not restored over.
    ops = [];
    attach();
    expect(ops).toEqual([{ op: 'kept', codes: ['old', 'mine'] }]);
  });

  it('carries the tempo the engine set last, for the frame as it attaches', () => {
    ws.receiveJson({ type: 'strudel_restore', data: { patterns: [], kept: [], draft: '', tempo: 95 } });
    expect(get(strudelTempo)).toBe(95);
    attach();
    expect(ops).toEqual([
      { op: 'tempo', bpm: 95 },
      { op: 'restore', draft: '', code: '', wasPlaying: false },
    ]);
    ops = [];
    for (const tempo of ['95', -1, null]) {
      ws.receiveJson({ type: 'strudel_restore', data: { patterns: [], kept: [], draft: '', tempo } });
    }
    expect([ops.filter((o) => o.op === 'tempo'), get(strudelTempo)]).toEqual([[], 95]);
  });

  it('a malformed restore changes nothing', () => {
    attach();
    ws.receiveJson({ type: 'strudel_pattern', data: drums });
    ops = [];
    for (const data of [{ patterns: 'main', kept: [], draft: '' }, {}, { kept: ['a'], draft: 'b' }]) {
      ws.receiveJson({ type: 'strudel_restore', data });
    }
    expect([ops, get(strudelKept), get(strudelPatterns).map((p) => p.id)]).toEqual([[], [], ['drums']]);
  });
});

// The page goes away without a word to its stores (a reload, or the web process killed); the
// next one starts with the frame stopped and hears the engine's restore.
function reloadPage(): void {
  strudelPlaying.set(false);
  ops = [];
  attach();
  ws.receiveJson({ type: 'strudel_restore', data: { patterns: [main], kept: [], draft: '' } });
}

describe('a restore says whether music played before the page went away', () => {
  const frame = (playing: boolean) =>
    applyFrameState({ ready: true, playing, code: playing ? main.code : '', error: '', vizMode: 'pianoroll' });
  const wasPlaying = () => ops.find((op) => op.op === 'restore')?.wasPlaying;

  it.each<[string, () => void, boolean]>([
    ['music playing', () => frame(true), true],
    ['music played and stopped', () => (frame(true), frame(false)), false],
    ['nothing played', () => frame(false), false],
    ['the Strudel layout left while music played', () => (frame(true), destroyStrudel()), false],
  ])('%s', (_name, before, want) => {
    attach();
    before();
    reloadPage();
    expect(wasPlaying()).toBe(want);
  });

  it('once: a second reload with nothing played since does not say it again', () => {
    attach();
    frame(true);
    reloadPage();
    expect(wasPlaying()).toBe(true);
    reloadPage();
    expect(wasPlaying()).toBe(false);
  });
});

describe('kept codes', () => {
  it('reach the frame as the engine changes them, the newest eight, over-long ones left out', () => {
    attach();
    const codes = Array.from({ length: 10 }, (_, i) => `c${i}`);
    ws.receiveJson({ type: 'strudel_kept', data: { codes: [...codes, 'x'.repeat(MAX_CODE + 1)] } });
    ws.receiveJson({ type: 'strudel_kept', data: { codes: ['a', 3] } });
    expect(ops).toEqual([{ op: 'kept', codes: codes.slice(2) }]);
    expect(get(strudelKept)).toEqual(codes.slice(2));
  });

  it('stay for the frame of a later Strudel layout', () => {
    ws.receiveJson({ type: 'strudel_kept', data: { codes: ['a'] } });
    destroyStrudel();
    attach();
    expect(ops).toEqual([{ op: 'kept', codes: ['a'] }]);
  });
});

describe("the frame's editor text for the engine", () => {
  it('goes out as the frame hands it over', () => {
    keepEditorCode('mine', true);
    keepEditorCode('mine', false);
    expect(ws.sentJson()).toEqual([
      { type: 'strudel_keep_code', code: 'mine', draft: true },
      { type: 'strudel_keep_code', code: 'mine', draft: false },
    ]);
  });

  it('while the link is down: every code to keep and the latest draft go at the next open', () => {
    ws.finishClose();
    keepEditorCode('first', true);
    keepEditorCode('played', false);
    keepEditorCode('second', true);
    connectWebSocket();
    const next = FakeSocket.last();
    next.open();
    const keeps = next.sentJson().filter((m) => (m as { type: string }).type === 'strudel_keep_code');
    expect(keeps).toEqual([
      { type: 'strudel_keep_code', code: 'played', draft: false },
      { type: 'strudel_keep_code', code: 'second', draft: true },
    ]);
  });
});
