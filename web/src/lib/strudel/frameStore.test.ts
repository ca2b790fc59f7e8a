import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  destroyStrudel,
  evaluate,
  hush,
  setRepl,
  setTempo,
  setVizMode,
  strudelCode,
  strudelError,
  strudelPlaying,
  strudelReady,
  strudelVizMode,
} from './frameStore';
import type { StrudelInstance } from './types';

/** An engine that records what it is asked and fails evaluations of texts in `failing`. */
function fakeEngine(failing: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const repl: StrudelInstance = {
    async evaluate(code) {
      calls.push(`eval ${code}`);
      if (code in failing) throw failing[code];
    },
    stop: () => void calls.push('stop'),
    setCps: (cps) => void calls.push(`cps ${cps}`),
    cps: () => 0.5,
    now: () => 0,
    pattern: () => null,
    pianoroll: () => {},
    analyser: () => null,
  };
  return { repl, calls };
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  destroyStrudel();
  strudelError.set('');
});
afterEach(() => vi.restoreAllMocks());

describe('evaluation', () => {
  it('is dropped with a warning before the engine exists', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await evaluate('s("bd")');
    expect(warn).toHaveBeenCalledWith('[strudel] Cannot evaluate — REPL not initialized');
    expect(get(strudelPlaying)).toBe(false);
  });

  it.each([
    ['pianoroll', 's("bd")', 's("bd")'],
    ['scope', 's("bd")', 's("bd")\n.analyze(1)'],
    ['spectrum', 's("bd") // kick', 's("bd") // kick\n.analyze(1)'],
  ] as const)('in mode %s evaluates the text with the suffix on its own line', async (mode, code, text) => {
    const { repl, calls } = fakeEngine();
    setRepl(repl);
    setVizMode(mode);
    await evaluate(code);
    expect(calls).toEqual([`eval ${text}`]);
    expect([get(strudelPlaying), get(strudelCode), get(strudelError)]).toEqual([true, code, '']);
    expect(console.log).toHaveBeenCalledWith('[strudel] Evaluating:', text);
  });

  it('logs only the first 120 characters', async () => {
    setRepl(fakeEngine().repl);
    const code = `s("${'bd '.repeat(60)}")`;
    await evaluate(code);
    expect(console.log).toHaveBeenCalledWith('[strudel] Evaluating:', code.slice(0, 120));
  });

  it.each([
    ['an error', new Error('Unexpected token (1:5)'), 'Unexpected token (1:5)'],
    ['a value without a message', 'plain failure', 'plain failure'],
    ['an error with an empty message', new Error(''), 'Error'],
  ])('keeps the last good code when it fails with %s', async (_name, thrown, shown) => {
    const { repl } = fakeEngine({ 'note(': thrown });
    setRepl(repl);
    await evaluate('s("bd")');
    await evaluate('note(');
    expect([get(strudelPlaying), get(strudelCode), get(strudelError)]).toEqual([true, 's("bd")', shown]);
    await evaluate('s("hh")');
    expect(get(strudelError)).toBe('');
  });
});

describe('mode, tempo and stop', () => {
  it('re-evaluates the last code on a mode switch only while playing', async () => {
    const { repl, calls } = fakeEngine();
    setRepl(repl);
    setVizMode('scope');
    expect(calls).toEqual([]);
    await evaluate('a');
    hush();
    setVizMode('pianoroll');
    expect(calls).toEqual(['eval a\n.analyze(1)', 'stop']);
    await evaluate('b');
    setVizMode('spectrum');
    await vi.waitFor(() => expect(calls.at(-1)).toBe('eval b\n.analyze(1)'));
    expect(get(strudelVizMode)).toBe('spectrum');
  });

  it.each([
    [120, 0.5],
    [90, 0.375],
    [174, 0.725],
  ])('%d BPM sets %d cycles per second', (bpm, cps) => {
    const { repl, calls } = fakeEngine();
    setRepl(repl);
    setTempo(bpm);
    expect(calls).toEqual([`cps ${cps}`]);
  });

  it('destroy stops the engine, ignores a failing stop and resets the values', async () => {
    const { repl } = fakeEngine({ 'x\n.analyze(1)': new Error('bad') });
    setRepl(repl);
    setVizMode('scope');
    await evaluate('x');
    repl.stop = () => {
      throw new Error('already closed');
    };
    destroyStrudel();
    expect([get(strudelReady), get(strudelPlaying), get(strudelCode), get(strudelVizMode)]).toEqual([
      false,
      false,
      '',
      'pianoroll',
    ]);
    expect(get(strudelError)).toBe('bad');
  });
});
