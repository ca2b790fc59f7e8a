import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  applyFrameState,
  attachStrudelFrame,
  destroyStrudel,
  handleStrudelWsEvent,
  resetStrudelTempo,
  stackedCode,
  strudelCode,
  strudelPatterns,
  strudelPlaying,
  strudelReady,
  strudelTempo,
  strudelVizMode,
} from './strudel';
import type { HostOp } from '../strudel/protocol';

type Msg = [string, Record<string, unknown>];

let ops: HostOp[];
const sent = () => ops.map(({ op, ...rest }) => (op === 'evaluate' ? `eval ${(rest as { code: string }).code}` : op));
const apply = (...messages: Msg[]) => messages.forEach(([type, data]) => handleStrudelWsEvent({ type, data }));

beforeEach(() => {
  destroyStrudel();
  resetStrudelTempo();
  ops = [];
  attachStrudelFrame((op) => ops.push(op));
  ops = [];
});

afterEach(() => vi.restoreAllMocks());

describe('named-pattern table', () => {
  it.each<[string, Msg[], string[]]>([
    ['a pattern plays at once', [['strudel_pattern', { id: 'a', code: 's("bd")' }]], ['eval s("bd")']],
    [
      'silence is left out, without a stack',
      [
        ['strudel_pattern', { id: 'a', code: 's("bd")' }],
        ['strudel_pattern', { id: 'b', code: 'silence' }],
      ],
      ['eval s("bd")', 'eval s("bd")'],
    ],
    [
      'removing the only active pattern stops',
      [
        ['strudel_pattern', { id: 'a', code: 's("bd")' }],
        ['strudel_pattern', { id: 'b', code: 'silence' }],
        ['strudel_remove', { id: 'a' }],
      ],
      ['eval s("bd")', 'eval s("bd")', 'hush'],
    ],
    [
      'a mute of an unknown id and a solo change nothing',
      [
        ['strudel_mute', { id: 'x' }],
        ['strudel_solo', { id: 'x', code: 's("hh")' }],
      ],
      [],
    ],
    [
      'a muted pattern drops out and comes back in place',
      [
        ['strudel_pattern', { id: 'a', code: 'a1' }],
        ['strudel_pattern', { id: 'b', code: 'b1' }],
        ['strudel_mute', { id: 'a' }],
        ['strudel_pattern', { id: 'a', code: 'a2' }],
      ],
      ['eval a1', 'eval stack(\n  a1,\n  b1\n)', 'eval b1', 'eval stack(\n  a2,\n  b1\n)'],
    ],
    [
      'after a hush the next change plays every active pattern',
      [
        ['strudel_pattern', { id: 'a', code: 'a1' }],
        ['strudel_hush', {}],
        ['strudel_pattern', { id: 'b', code: 'b1' }],
      ],
      ['eval a1', 'hush', 'eval stack(\n  a1,\n  b1\n)'],
    ],
    [
      'malformed messages change nothing',
      [
        ['strudel_pattern', { id: 'a' }],
        ['strudel_pattern', { id: 3, code: 'x' }],
        ['strudel_eval', { code: 42 }],
        ['strudel_tempo', { bpm: '90' }],
        ['strudel_viz', { mode: 'radar' }],
        ['strudel_unknown', { code: 'x' }],
      ],
      [],
    ],
  ])('%s', (_name, messages, expected) => {
    apply(...messages);
    expect(sent()).toEqual(expected);
  });

  it('keeps first-insertion order; a removed id comes back at the end', () => {
    apply(
      ['strudel_pattern', { id: 'a', code: 'a1' }],
      ['strudel_pattern', { id: 'b', code: 'b1' }],
      ['strudel_mute', { id: 'b' }],
      ['strudel_pattern', { id: 'a', code: 'a2' }],
      ['strudel_remove', { id: 'a' }],
      ['strudel_pattern', { id: 'a', code: 'a3' }],
    );
    expect(get(strudelPatterns)).toEqual([
      { id: 'b', index: 0, code: 'b1', muted: true },
      { id: 'a', index: 1, code: 'a3', muted: false },
    ]);
  });

  it('stacks a, d around a muted b and a silent c', () => {
    expect(
      stackedCode([
        { id: 'a', index: 0, code: 'A', muted: false },
        { id: 'b', index: 1, code: 'B', muted: true },
        { id: 'c', index: 2, code: 'silence', muted: false },
        { id: 'd', index: 3, code: 'D', muted: false },
        { id: 'e', index: 4, code: '', muted: false },
      ]),
    ).toBe('stack(\n  A,\n  D\n)');
  });
});

describe('operations without a frame', () => {
  beforeEach(() => {
    destroyStrudel();
    ops = [];
  });

  it('queues the newest evaluation, which the frame shows stopped as a reload does, and keeps table changes', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    apply(['strudel_pattern', { id: 'a', code: 'a1' }], ['strudel_eval', { code: 'x' }]);
    expect(ops).toEqual([]);
    attachStrudelFrame((op) => ops.push(op));
    apply(['strudel_pattern', { id: 'b', code: 'b1' }]);
    expect(ops.slice(0, 2)).toEqual([
      { channel: 'velarion-strudel', op: 'vizMode', mode: 'pianoroll' },
      { channel: 'velarion-strudel', op: 'restore', draft: '', code: 'x', wasPlaying: true },
    ]);
    expect(sent().slice(2)).toEqual(['eval stack(\n  a1,\n  b1\n)']);
    expect(warn).not.toHaveBeenCalled();
  });

  it("keeps the learner's draft the engine brought back before the queued evaluation", () => {
    apply(['strudel_restore', { patterns: [], kept: [], draft: 'mine' }], ['strudel_eval', { code: 'x' }]);
    attachStrudelFrame((op) => ops.push(op));
    expect(ops.filter((o) => o.op === 'restore')).toEqual([
      { channel: 'velarion-strudel', op: 'restore', draft: 'mine', code: 'x', wasPlaying: true },
    ]);
  });

  it('updates the tempo value, and hands the mode and the tempo to the frame when it attaches', () => {
    apply(['strudel_tempo', { bpm: 90 }], ['strudel_viz', { mode: 'spectrum' }]);
    expect(get(strudelTempo)).toBe(90);
    expect(get(strudelVizMode)).toBe('spectrum');
    expect(ops).toEqual([]);
    attachStrudelFrame((op) => ops.push(op));
    expect(ops).toEqual([
      { channel: 'velarion-strudel', op: 'vizMode', mode: 'spectrum' },
      { channel: 'velarion-strudel', op: 'tempo', bpm: 90 },
    ]);
  });
});

describe('frame mirror', () => {
  it('mirrors state messages and forgets all but tempo and error on destroy', () => {
    apply(['strudel_tempo', { bpm: 100 }], ['strudel_pattern', { id: 'a', code: 'a1' }]);
    expect(ops.at(-2)).toEqual({ channel: 'velarion-strudel', op: 'tempo', bpm: 100 });
    applyFrameState({ ready: true, playing: true, code: 'a1', error: 'bad', vizMode: 'scope' });
    expect([get(strudelReady), get(strudelPlaying), get(strudelCode), get(strudelVizMode)]).toEqual([
      true,
      true,
      'a1',
      'scope',
    ]);
    destroyStrudel();
    expect([get(strudelReady), get(strudelPlaying), get(strudelCode), get(strudelVizMode)]).toEqual([
      false,
      false,
      '',
      'pianoroll',
    ]);
    expect(get(strudelPatterns)).toEqual([]);
    expect(get(strudelTempo)).toBe(100);
  });
});
