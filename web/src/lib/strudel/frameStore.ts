// The Strudel store as it lives in the sandboxed frame: the engine instance, evaluation with
// the analyser suffix, tempo and mode. The page mirrors the observable values from the state
// messages the frame posts after every change.
import { get, writable } from 'svelte/store';
import type { StrudelInstance, VizMode } from './types';
import type { FrameState } from './protocol';

export const strudelReady = writable(false);
export const strudelPlaying = writable(false);
export const strudelCode = writable('');
export const strudelError = writable('');
export const strudelVizMode = writable<VizMode>('pianoroll');

let instance: StrudelInstance | null = null;
let lastCode: string | null = null;
let playing = false;
let mode: VizMode = 'pianoroll';
// The tempo asked for, in cycles per second: one asked for before the engine started is set
// as it starts.
let cps: number | null = null;

// Put on a line of its own, so code ending in a // comment still feeds analyser 1.
const ANALYSER_SUFFIX = '\n.analyze(1)';

export function setRepl(repl: StrudelInstance): void {
  instance = repl;
  if (cps !== null) repl.setCps(cps);
  strudelReady.set(true);
  console.log('[strudel] REPL registered with store');
}

export function getRepl(): StrudelInstance | null {
  return instance;
}

function messageOf(e: unknown): string {
  if (e instanceof Error && e.message !== '') return e.message;
  if (typeof e === 'object' && e !== null && typeof (e as { message?: unknown }).message === 'string') {
    const m = (e as { message: string }).message;
    if (m !== '') return m;
  }
  return String(e);
}

export async function evaluate(code: string): Promise<void> {
  const repl = instance;
  if (!repl) {
    console.warn('[strudel] Cannot evaluate — REPL not initialized');
    return;
  }
  lastCode = code;
  const text = mode === 'pianoroll' ? code : code + ANALYSER_SUFFIX;
  console.log('[strudel] Evaluating:', text.slice(0, 120));
  try {
    await repl.evaluate(text);
  } catch (e) {
    console.error('[strudel] Evaluate error:', e);
    strudelError.set(messageOf(e));
    return;
  }
  playing = true;
  strudelPlaying.set(true);
  strudelCode.set(code);
  strudelError.set('');
}

/**
 * A sound the playing pattern names is not registered: the engine only logs it on every
 * cycle and plays the rest, so the status bar says so until the next good evaluation.
 */
export function soundMissing(name: string, remoteMapLoaded: boolean): void {
  strudelError.set(
    remoteMapLoaded
      ? `Sound "${name}" not found`
      : `Sound "${name}" not found: it needs the online sample library, which could not be reached (offline?)`,
  );
}

export function hush(): void {
  if (!instance) return;
  instance.stop();
  playing = false;
  strudelPlaying.set(false);
}

export function setTempo(bpm: number): void {
  // Four beats to a cycle: 120 BPM is half a cycle per second.
  cps = bpm / 60 / 4;
  instance?.setCps(cps);
}

export function setVizMode(next: VizMode): void {
  mode = next;
  strudelVizMode.set(next);
  if (lastCode !== null && playing) void evaluate(lastCode);
}

export function destroyStrudel(): void {
  try {
    instance?.stop();
  } catch {
    // The frame is going away; an engine that cannot stop is dropped all the same.
  }
  instance = null;
  playing = false;
  lastCode = null;
  cps = null;
  mode = 'pianoroll';
  strudelReady.set(false);
  strudelPlaying.set(false);
  strudelCode.set('');
  strudelVizMode.set('pianoroll');
}

export function frameState(): FrameState {
  return {
    ready: get(strudelReady),
    playing: get(strudelPlaying),
    code: get(strudelCode),
    error: get(strudelError),
    vizMode: get(strudelVizMode),
  };
}
