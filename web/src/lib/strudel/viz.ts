// The visualiser loop: one drawing per display frame of the running music onto the host's
// canvas, as a piano roll, an oscilloscope or a spectrum. It reads the engine through
// getRepl and needs no evaluation of its own. While nothing plays it sleeps: one drawing
// when the music stops, the mode changes or the canvas is resized, and none after.
import { getRepl, strudelPlaying } from './frameStore';
import { get } from 'svelte/store';
import type { StrudelInstance, VizMode } from './types';

export const ACTIVE = '#82a373';
export const PIANOROLL_OPTIONS = {
  cycles: 4,
  playhead: 0.5,
  fold: 0,
  vertical: false,
  labels: true,
  active: ACTIVE,
  inactive: 'rgba(130, 163, 115, 0.2)',
  background: 'transparent',
  playheadColor: 'rgba(130, 163, 115, 0.6)',
  fillActive: ACTIVE,
  strokeActive: 'transparent',
  fill: 'rgba(130, 163, 115, 0.15)',
  stroke: 'rgba(130, 163, 115, 0.3)',
  minMidi: 20,
  maxMidi: 100,
  autorange: 1,
};

/** The canvas's pixel size for a displayed size and device pixel ratio (1 when none). */
export function pixelSize(width: number, height: number, ratio: number | undefined): [number, number] {
  const r = ratio || 1;
  return [Math.round(width * r), Math.round(height * r)];
}

/** The cycles the piano roll queries around position `now`. */
export function queryWindow(now: number): [number, number] {
  return [Math.max(now - 2, 0), now + 2];
}

/** The first sample (after the first) falling from above 0 to 0 or below; 0 when none. */
export function scopeStart(samples: ArrayLike<number>): number {
  for (let i = 1; i < samples.length; i++) if (samples[i - 1] > 0 && samples[i] <= 0) return i;
  return 0;
}

/** A spectrum bar's level for a reading in decibels: -120 dB is empty, -20 dB full, times 0.6. */
export function spectrumLevel(db: number): number {
  return Math.min(Math.max((db + 120) / 100, 0), 1) * 0.6;
}

type Ctx = Pick<
  CanvasRenderingContext2D,
  | 'canvas'
  | 'clearRect'
  | 'beginPath'
  | 'moveTo'
  | 'lineTo'
  | 'stroke'
  | 'fillRect'
  | 'lineWidth'
  | 'strokeStyle'
  | 'fillStyle'
>;

export function drawPianoroll(ctx: Ctx, repl: StrudelInstance | null): void {
  const { width, height } = ctx.canvas;
  const pattern = repl?.pattern();
  if (!repl || !pattern) {
    ctx.clearRect(0, 0, width, height);
    return;
  }
  const now = repl.now();
  const [from, to] = queryWindow(now);
  let haps: ReturnType<typeof pattern.queryArc> = [];
  try {
    haps = pattern.queryArc(from, to).filter((h) => h.hasOnset());
  } catch {
    haps = [];
  }
  repl.pianoroll({ ...PIANOROLL_OPTIONS, ctx, time: now, haps });
}

export function drawScope(ctx: Ctx, repl: StrudelInstance | null): void {
  const { width, height } = ctx.canvas;
  ctx.clearRect(0, 0, width, height);
  const analyser = repl?.analyser(1);
  if (!analyser) return;
  const bins = analyser.frequencyBinCount;
  const samples = new Float32Array(bins * 2);
  analyser.getFloatTimeDomainData(samples);
  const step = width / bins;
  ctx.lineWidth = 2;
  ctx.strokeStyle = ACTIVE;
  ctx.beginPath();
  let x = 0;
  for (let i = scopeStart(samples); i < samples.length && x <= width; i++, x += step) {
    const y = (0.5 - 0.4 * samples[i]) * height;
    if (x === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.stroke();
}

export function drawSpectrum(ctx: Ctx, repl: StrudelInstance | null): void {
  const { width, height } = ctx.canvas;
  ctx.clearRect(0, 0, width, height);
  const analyser = repl?.analyser(1);
  if (!analyser) return;
  const bins = analyser.frequencyBinCount;
  const data = new Float32Array(bins);
  analyser.getFloatFrequencyData(data);
  const barWidth = Math.max(width / bins, 1);
  ctx.fillStyle = ACTIVE;
  for (let i = 0; i < bins; i++) {
    const level = spectrumLevel(data[i]);
    ctx.fillRect((i * width) / bins, (0.85 - level * 0.9) * height, barWidth, level * height);
  }
}

/** Page facilities the loop uses, replaceable in tests. */
export interface VizEnv {
  requestFrame(cb: () => void): number;
  cancelFrame(id: number): void;
  devicePixelRatio(): number | undefined;
  reducedMotion(onChange: (reduced: boolean) => void): { value: boolean; stop(): void };
  watchSize(canvas: HTMLCanvasElement, onResize: () => void): () => void;
}

const browserEnv: VizEnv = {
  requestFrame: (cb) => requestAnimationFrame(cb),
  cancelFrame: (id) => cancelAnimationFrame(id),
  devicePixelRatio: () => window.devicePixelRatio,
  reducedMotion(onChange) {
    const query = window.matchMedia?.('(prefers-reduced-motion: reduce)');
    const listener = (e: MediaQueryListEvent) => onChange(e.matches);
    query?.addEventListener('change', listener);
    return { value: query?.matches ?? false, stop: () => query?.removeEventListener('change', listener) };
  },
  watchSize(canvas, onResize) {
    if (typeof ResizeObserver === 'undefined') return () => {};
    const observer = new ResizeObserver(onResize);
    observer.observe(canvas);
    return () => observer.disconnect();
  },
};

/** One visualiser loop over one canvas at a time. */
export class VizLoop {
  private frame: number | null = null;
  private mode: VizMode = 'pianoroll';
  private canvas: HTMLCanvasElement | null = null;
  private ctx: CanvasRenderingContext2D | null = null;
  private stopWatch: (() => void) | null = null;
  private stopMotion: (() => void) | null = null;
  private reduced = false;
  private redraw = false;

  constructor(
    private readonly getRepl: () => StrudelInstance | null,
    private readonly env: VizEnv = browserEnv,
    private readonly isPlaying: () => boolean = () => true,
  ) {}

  /** Draws once more, and keeps drawing while something plays. */
  wake(): void {
    this.redraw = true;
    if (this.canvas && this.frame === null) this.frame = this.env.requestFrame(() => this.tick());
  }

  start(canvas: HTMLCanvasElement, mode: VizMode = 'pianoroll'): void {
    this.stop();
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.mode = mode;
    const motion = this.env.reducedMotion((reduced) => (this.reduced = reduced));
    this.reduced = motion.value;
    this.stopMotion = motion.stop;
    this.stopWatch = this.env.watchSize(canvas, () => {
      this.fitSize();
      this.wake();
    });
    this.fitSize();
    this.frame = this.env.requestFrame(() => this.tick());
  }

  updateMode(mode: VizMode): void {
    this.mode = mode;
    if (this.canvas && this.ctx) this.ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    this.wake();
  }

  requestStaticRedraw(): void {
    this.wake();
  }

  stop(): void {
    if (this.frame !== null) this.env.cancelFrame(this.frame);
    this.frame = null;
    this.stopWatch?.();
    this.stopWatch = null;
    this.stopMotion?.();
    this.stopMotion = null;
    this.canvas = null;
    this.ctx = null;
  }

  private fitSize(): void {
    const canvas = this.canvas;
    if (!canvas) return;
    const [w, h] = pixelSize(canvas.clientWidth, canvas.clientHeight, this.env.devicePixelRatio());
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
  }

  private tick(): void {
    this.frame = null;
    if (!this.canvas || !this.ctx) return;
    this.fitSize();
    const playing = this.isPlaying();
    if ((playing && !this.reduced) || this.redraw) {
      this.redraw = false;
      const repl = this.getRepl();
      if (this.mode === 'scope') drawScope(this.ctx, repl);
      else if (this.mode === 'spectrum') drawSpectrum(this.ctx, repl);
      else drawPianoroll(this.ctx, repl);
    }
    // Idle, the loop waits for `wake` instead of a frame.
    if (playing) this.frame = this.env.requestFrame(() => this.tick());
  }
}

const loop = new VizLoop(
  () => getRepl(),
  browserEnv,
  () => get(strudelPlaying),
);
let stopPlayingWatch: (() => void) | null = null;

export function startVizLoop(canvas: HTMLCanvasElement, mode: VizMode = 'pianoroll'): void {
  loop.start(canvas, mode);
  stopPlayingWatch?.();
  stopPlayingWatch = strudelPlaying.subscribe(() => loop.wake());
}

export function updateVizMode(mode: VizMode): void {
  loop.updateMode(mode);
}

export function requestStaticRedraw(): void {
  loop.requestStaticRedraw();
}

export function stopVizLoop(): void {
  stopPlayingWatch?.();
  stopPlayingWatch = null;
  loop.stop();
}
