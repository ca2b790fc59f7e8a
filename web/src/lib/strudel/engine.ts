// The live-coding engine inside the frame: Strudel's browser bundle with its web audio
// output and its piano-roll routine, wrapped as the StrudelInstance the frame's store uses.
// Everything is imported from the packages' own modules so that the scheduler, the sound
// output and the analysers are one instance shared by the engine and the visualiser.
import { analysers, getAudioContext, initStrudel, samples } from '@strudel/web/web.mjs';
import { __pianoroll } from '@strudel/draw';
import type { AnalyserLike, QueryablePattern, StrudelInstance } from './types';
import { mendAudioOutput } from './audioOutput';

interface Repl {
  evaluate(code: string, autostart?: boolean): Promise<unknown>;
  stop(): void;
  setCps(cps: number): void;
  scheduler: { cps: number; now(): number; pattern?: QueryablePattern };
  state: { evalError?: unknown };
}

function wrap(repl: Repl): StrudelInstance {
  return {
    async evaluate(code) {
      // The engine reports a failed evaluation through its state, not by rejecting; an
      // empty text is the one case it refuses by throwing ("no code to evaluate").
      const pattern = await repl.evaluate(code);
      if (pattern === undefined) throw repl.state.evalError ?? new Error('evaluation failed');
    },
    stop: () => repl.stop(),
    setCps: (cps) => repl.setCps(cps),
    cps: () => repl.scheduler.cps,
    now: () => repl.scheduler.now(),
    pattern: () => repl.scheduler.pattern ?? null,
    pianoroll: (options) => __pianoroll(options),
    analyser: (id) => (analysers as Record<number, AnalyserLike | undefined>)[id] ?? null,
  };
}

export interface SampleSources {
  /** The local sample map, served beside the interface. */
  local: string;
  /** The public Dirt-Samples collection's map; optional, the local map plays without it. */
  remote: string;
}

/**
 * Starts the audio output. Strudel's own first-press handler never resumes the context, and
 * WebKit keeps a context suspended until a press allows it; the scheduler's clock stands
 * still meanwhile, so nothing would ever play.
 */
export function resumeAudio(): void {
  const context = getAudioContext();
  if (context.state === 'suspended') context.resume().catch(() => {});
}

/** Starts the engine with its sample maps registered (local first, so the remote one wins). */
export async function initEngine(sources: SampleSources): Promise<StrudelInstance> {
  mendAudioOutput();
  const repl = (await initStrudel({
    prebake: async () => {
      await samples(sources.local);
      console.log('[strudel] Local samples loaded (drums + piano)');
      try {
        await samples(sources.remote);
        console.log('[strudel] CDN Dirt-Samples registered');
      } catch (e) {
        console.warn('[strudel] CDN Dirt-Samples unavailable (offline?), using local samples only', e);
      }
    },
  })) as Repl;
  return wrap(repl);
}
