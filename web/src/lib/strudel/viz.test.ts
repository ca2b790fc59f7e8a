import { describe, expect, it } from 'vitest';
import { drawPianoroll, pixelSize, queryWindow, scopeStart, spectrumLevel, VizLoop, type VizEnv } from './viz';
import type { PatternEvent, StrudelInstance } from './types';

describe('visualiser arithmetic', () => {
  it.each([
    [400, 300, 2, [800, 600]],
    [400, 300, undefined, [400, 300]],
    [333.3, 100.4, 1.5, [500, 151]],
  ] as const)('a canvas shown at %d x %d at ratio %s has %j pixels', (w, h, r, size) => {
    expect(pixelSize(w, h, r)).toEqual(size);
  });

  it.each([
    [0, [0, 2]],
    [1, [0, 3]],
    [5, [3, 7]],
  ])('at cycle %d the piano roll queries %j', (now, range) => {
    expect(queryWindow(now)).toEqual(range);
  });

  it.each([
    [[0.5, 0.2, -0.1, 0.3], 2],
    [[0.5, 0, 0.3], 1],
    [[-0.5, -0.2, 0.1, 0.2], 0],
    [[], 0],
  ])('the oscilloscope of %j starts at sample %d', (samples, start) => {
    expect(scopeStart(samples)).toBe(start);
  });

  it.each([
    [-140, 0],
    [-120, 0],
    [-70, 0.3],
    [-20, 0.6],
    [0, 0.6],
  ])('%d dB is a bar of level %d', (db, level) => {
    expect(spectrumLevel(db)).toBeCloseTo(level);
  });
});

function fakeCtx() {
  const cleared: number[][] = [];
  const ctx = {
    canvas: { width: 800, height: 600 },
    clearRect: (...a: number[]) => void cleared.push(a),
  } as unknown as CanvasRenderingContext2D;
  return { ctx, cleared };
}

function engineAt(now: number, events: PatternEvent[] | Error) {
  const queries: number[][] = [];
  const drawn: Record<string, unknown>[] = [];
  const repl = {
    now: () => now,
    pattern: () => ({
      queryArc(b: number, e: number) {
        queries.push([b, e]);
        if (events instanceof Error) throw events;
        return events;
      },
    }),
    pianoroll: (o: Record<string, unknown>) => void drawn.push(o),
  } as unknown as StrudelInstance;
  return { repl, queries, drawn };
}

describe('piano roll', () => {
  it('clears the canvas without an engine', () => {
    const { ctx, cleared } = fakeCtx();
    drawPianoroll(ctx, null);
    expect(cleared).toEqual([[0, 0, 800, 600]]);
  });

  it('draws only the events with an onset, around the current cycle', () => {
    const on = { hasOnset: () => true };
    const tail = { hasOnset: () => false };
    const { repl, queries, drawn } = engineAt(5, [on, tail]);
    drawPianoroll(fakeCtx().ctx, repl);
    expect(queries).toEqual([[3, 7]]);
    expect(drawn[0]).toMatchObject({ time: 5, haps: [on], cycles: 4, playhead: 0.5, autorange: 1, minMidi: 20 });
  });

  it('draws no events when the query fails', () => {
    const { repl, drawn } = engineAt(1, new Error('bad pattern'));
    drawPianoroll(fakeCtx().ctx, repl);
    expect(drawn[0].haps).toEqual([]);
  });
});

describe('loop under reduced motion', () => {
  it('draws one frame per new code or mode switch instead of every frame', () => {
    const frames: (() => void)[] = [];
    const env: VizEnv = {
      requestFrame: (cb) => frames.push(cb),
      cancelFrame: () => {},
      devicePixelRatio: () => 1,
      reducedMotion: () => ({ value: true, stop: () => {} }),
      watchSize: () => () => {},
    };
    let reads = 0;
    const loop = new VizLoop(() => {
      reads++;
      return null;
    }, env);
    const { ctx } = fakeCtx();
    const canvas = { getContext: () => ctx, clientWidth: 800, clientHeight: 600, width: 800, height: 600 };
    loop.start(canvas as unknown as HTMLCanvasElement);
    const run = (n: number) => {
      for (let i = 0; i < n; i++) frames.shift()?.();
    };
    run(3);
    expect(reads).toBe(0);
    loop.requestStaticRedraw();
    run(3);
    expect(reads).toBe(1);
    loop.updateMode('scope');
    run(3);
    expect(reads).toBe(2);
    loop.stop();
  });
});

describe('loop while nothing plays', () => {
  it('draws when woken and asks for no frames until something plays', () => {
    const frames: (() => void)[] = [];
    const env: VizEnv = {
      requestFrame: (cb) => frames.push(cb),
      cancelFrame: () => {},
      devicePixelRatio: () => 1,
      reducedMotion: () => ({ value: false, stop: () => {} }),
      watchSize: () => () => {},
    };
    let playing = false;
    let reads = 0;
    const loop = new VizLoop(
      () => {
        reads++;
        return null;
      },
      env,
      () => playing,
    );
    const { ctx } = fakeCtx();
    const canvas = { getContext: () => ctx, clientWidth: 800, clientHeight: 600, width: 800, height: 600 };
    const run = (n: number) => {
      for (let i = 0; i < n && frames.length > 0; i++) frames.shift()?.();
    };
    loop.start(canvas as unknown as HTMLCanvasElement);
    run(5);
    expect(frames).toHaveLength(0);
    expect(reads).toBe(0);

    playing = true;
    loop.wake();
    run(5);
    expect(reads).toBe(5);
    expect(frames).toHaveLength(1);

    // The stop is drawn once; then the loop sleeps.
    playing = false;
    loop.wake();
    run(5);
    expect(reads).toBe(6);
    expect(frames).toHaveLength(0);
    loop.requestStaticRedraw();
    run(5);
    expect(reads).toBe(7);
    expect(frames).toHaveLength(0);
    loop.stop();
  });
});
