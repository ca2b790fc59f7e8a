// The live-coding engine inside the frame: Strudel's browser bundle with its web audio
// output and its piano-roll routine, wrapped as the StrudelInstance the frame's store uses.
// Everything is imported from the packages' own modules so that the scheduler, the sound
// output and the analysers are one instance shared by the engine and the visualiser.
import {
  analysers,
  getAnalyserById,
  getAudioContext,
  getSuperdoughAudioController,
  initStrudel,
  loadWorklets,
  resetGlobalEffects,
  samples,
} from '@strudel/web/web.mjs';
import { __pianoroll } from '@strudel/draw';
import type { AnalyserLike, QueryablePattern, StrudelInstance } from './types';
import { mendAudioOutput } from './audioOutput';
import { soundMissing } from './frameStore';
import { isLiveEdit, needsFreshBus } from './outputBus';

interface Repl {
  evaluate(code: string, autostart?: boolean): Promise<unknown>;
  stop(): void;
  setCps(cps: number): void;
  scheduler: { cps: number; now(): number; pattern?: QueryablePattern };
  state: { evalError?: unknown };
}

/** The DJ filter's value at which it passes the sound through untouched. */
const DJF_THROUGH = 0.5;

/**
 * Takes off the playing pattern's output bus what an edit took out of it: the DJ filter
 * keeps its last value for every pattern after, so each orbit's filter goes back
 * to letting the sound through, its pending changes dropped. The bus itself stays: Strudel's
 * own reset (`resetGlobalEffects`) builds it anew, and what that drops (the orbits' reverbs
 * and analysers, and their DJ filter worklets, which never stop) stays in the frame's
 * memory, some 6-8 MB each time.
 */
function releaseBusEffects(): void {
  const now = getAudioContext().currentTime;
  for (const orbit of Object.values(getSuperdoughAudioController().nodes)) {
    const value = orbit.djfNode?.parameters.get('value');
    if (!value) continue;
    value.cancelScheduledValues(0);
    value.setValueAtTime(DJF_THROUGH, now);
  }
  visualiserAnalyser();
}

/**
 * A stop, or a different pattern, starts the bus afresh: what the pattern before had already
 * scheduled must not sound on, and only a new bus cuts it.
 */
function freshOutputBus(): void {
  resetGlobalEffects();
  visualiserAnalyser();
}

/**
 * Gives the visualiser its analyser (a reset drops the analysers too, and the next
 * pattern's sounds only feed one that exists).
 */
function visualiserAnalyser(): void {
  getAnalyserById(1, 2 ** (8 + 5));
  // Strudel copied its exports onto the frame's global scope once, at its start: new
  // analysers replace the old ones there too.
  (globalThis as Record<string, unknown>).analysers = analysers;
}

function wrap(repl: Repl): StrudelInstance {
  // The text of the pattern that plays; null while nothing does.
  let playingCode: string | null = null;
  return {
    async evaluate(code) {
      if (playingCode === null) {
        // After a stop the bus is new already, and before the first pattern there is none:
        // Strudel builds it at the first sound, once a press has started the audio output.
        visualiserAnalyser();
      } else if (needsFreshBus(playingCode, code)) {
        // An edit of the playing pattern keeps the bus; a different pattern gets a new one.
        if (isLiveEdit(playingCode, code)) releaseBusEffects();
        else freshOutputBus();
      }
      // The engine reports a failed evaluation through its state, not by rejecting; an
      // empty text is the one case it refuses by throwing ("no code to evaluate").
      const pattern = await repl.evaluate(code);
      if (pattern === undefined) throw repl.state.evalError ?? new Error('evaluation failed');
      playingCode = code;
    },
    stop: () => {
      repl.stop();
      playingCode = null;
      freshOutputBus();
    },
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

let worklets: Promise<void> | null = null;

/**
 * Loads the effect processors (filters, crush, coarse, the filter sweep, the envelopes of
 * some synths). Strudel loads them only on a mouse press inside the frame's own document,
 * which a press in the page never is; without them those sounds are silent. A failed load
 * is tried again at the next call.
 */
function ensureWorklets(): Promise<void> {
  if (!worklets) {
    worklets = Promise.resolve()
      .then(() => loadWorklets())
      .then(
        () => undefined,
        (e: unknown) => {
          worklets = null;
          console.warn('[strudel] Audio effects could not be loaded', e);
        },
      );
  }
  return worklets;
}

/**
 * Starts the audio output. Strudel's own first-press handler never resumes the context, and
 * WebKit keeps a context suspended until a press allows it; the scheduler's clock stands
 * still meanwhile, so nothing would ever play. The press, in the page or in the frame, also
 * loads the effects when the start could not.
 */
export function resumeAudio(): void {
  const context = getAudioContext();
  if (context.state === 'suspended') context.resume().catch(() => {});
  void ensureWorklets();
}

/** Starts the engine with its sample maps registered (local first, so the remote one wins). */
export async function initEngine(sources: SampleSources): Promise<StrudelInstance> {
  mendAudioOutput();
  let remoteMapLoaded = false;
  // The engine reports a sound it does not know only in its log, once a cycle.
  document.addEventListener('strudel.log', (e) => {
    const message = (e as CustomEvent<{ message?: unknown }>).detail?.message;
    const missing = typeof message === 'string' ? /sound (\S+) not found/.exec(message) : null;
    if (missing) soundMissing(missing[1], remoteMapLoaded);
  });
  const repl = (await initStrudel({
    prebake: async () => {
      await samples(sources.local);
      console.log('[strudel] Local samples loaded (drums + piano)');
      try {
        await samples(sources.remote);
        remoteMapLoaded = true;
        console.log('[strudel] CDN Dirt-Samples registered');
      } catch (e) {
        console.warn('[strudel] CDN Dirt-Samples unavailable (offline?), using local samples only', e);
      }
    },
  })) as Repl;
  // WebKit loads worklet modules into a context that is not running yet, so the effects
  // are there before the first pattern, whatever the first press is.
  await ensureWorklets();
  return wrap(repl);
}
