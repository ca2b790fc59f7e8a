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
import { pullSourcesToTheirEnd } from './sourcePull';
import { keptProcessorsUrl, reuseEffectNodes } from './effectNodes';
import { soundMissing } from './frameStore';
import { isLiveEdit, needsFreshBus } from './outputBus';
import { BusGates, type BusLike } from './busGates';

interface Repl {
  evaluate(code: string, autostart?: boolean): Promise<unknown>;
  stop(): void;
  setCps(cps: number): void;
  scheduler: { cps: number; now(): number; pattern?: QueryablePattern };
  state: { evalError?: unknown };
}

// The notes of the running pattern join the bus through gates a stop or a new pattern closes.
const gates = new BusGates((gain) => new GainNode(getAudioContext() as unknown as BaseAudioContext, { gain }));
// A pattern played before the gates were there, whose notes only Strudel's own reset cuts.
let playedUngated = false;

/**
 * Puts the gates on the bus once the audio output runs. Strudel keeps its bus to itself and
 * makes it at the first sound; asking for it sooner would build it before a press has
 * started the output, which leaves the visualiser's analyser silent in WebKit.
 */
function ensureGates(): boolean {
  if (!gates.installed && getAudioContext().state === 'running') {
    gates.install(Object.getPrototypeOf(getSuperdoughAudioController()) as BusLike);
  }
  return gates.installed;
}

/** Takes off the playing pattern's output bus what an edit took out of it (the DJ filter). */
function releaseBusEffects(): void {
  // Notes that went in before the gates only leave with the bus Strudel's reset drops.
  if (playedUngated) return freshOutputBus();
  gates.release(getAudioContext().currentTime);
  visualiserAnalyser();
}

/**
 * A stop, or a different pattern, starts the bus afresh: what the pattern before had already
 * scheduled must not sound on, so its gates close, and its effects go back to rest.
 */
function freshOutputBus(): void {
  if (playedUngated) {
    resetGlobalEffects();
    playedUngated = false;
  }
  gates.cut(getAudioContext().currentTime);
  visualiserAnalyser();
}

/**
 * Gives the visualiser its analyser: the pattern's sounds only feed one that exists.
 */
function visualiserAnalyser(): void {
  getAnalyserById(1, 2 ** (8 + 5));
  // Strudel copied its exports onto the frame's global scope once, at its start: new
  // analysers replace the old ones there too.
  (globalThis as Record<string, unknown>).analysers = analysers;
}

// The audio output sleeps while nothing plays: a running context renders silence on a
// thread of its own, which kept the web process at about 15 % of a core after a stop.
let asleep = false;
let sleepCheck: ReturnType<typeof setInterval> | null = null;
const SLEEP_CHECK_MS = 250;
// What still sounds this long after a stop (a reverb, a long sample) keeps the output awake.
const SLEEP_GIVE_UP_MS = 30000;

/** Whether the visualiser's analyser hears nothing. */
function outputSilent(): boolean {
  const analyser = (analysers as Record<number, AnalyserLike | undefined>)[1];
  if (!analyser) return true;
  const samples = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatTimeDomainData(samples);
  return samples.every((v) => Math.abs(v) < 1e-4);
}

/**
 * Puts the audio output to sleep once what played has died away, so the analyser holds
 * silence while it sleeps.
 */
function sleepWhenSilent(): void {
  stopSleepCheck();
  const since = Date.now();
  sleepCheck = setInterval(() => {
    if (!outputSilent()) {
      if (Date.now() - since > SLEEP_GIVE_UP_MS) stopSleepCheck();
      return;
    }
    stopSleepCheck();
    const context = getAudioContext();
    if (context.state !== 'running') return;
    asleep = true;
    context.suspend().then(
      () => {
        // A note already on its way (the scheduler looks ahead) may have reached the
        // analyser between the check and the suspension: the analyser would hold it, and
        // show it, for as long as the output sleeps. The output wakes to let it die away.
        if (!asleep || outputSilent()) return;
        asleep = false;
        context.resume().then(sleepWhenSilent, () => {});
      },
      () => (asleep = false),
    );
  }, SLEEP_CHECK_MS);
}

function stopSleepCheck(): void {
  if (sleepCheck !== null) clearInterval(sleepCheck);
  sleepCheck = null;
}

/** Wakes an output put to sleep; the press that started it once allows it again. */
function wake(): void {
  stopSleepCheck();
  if (!asleep) return;
  asleep = false;
  getAudioContext()
    .resume()
    .catch(() => {});
}

function wrap(repl: Repl): StrudelInstance {
  // The text of the pattern that plays; null while nothing does.
  let playingCode: string | null = null;
  return {
    async evaluate(code) {
      wake();
      if (playingCode === null) {
        // After a stop the gates are closed already, and before the first pattern there is
        // no bus: Strudel builds it at the first sound, once a press has started the audio
        // output.
        visualiserAnalyser();
      } else if (needsFreshBus(playingCode, code)) {
        // An edit of the playing pattern keeps the bus; a different pattern gets a new one.
        if (isLiveEdit(playingCode, code)) releaseBusEffects();
        else freshOutputBus();
      }
      if (!ensureGates()) playedUngated = true;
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
      sleepWhenSilent();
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
let keptProcessors: Promise<void> | null = null;

/**
 * Loads, once, the wrapper that keeps the effects' processors alive for their nodes' next
 * notes; it must come before Strudel's processors. Without it they end as Strudel made them,
 * and their nodes are not used again.
 */
function wrapKeptProcessors(): Promise<void> {
  if (!keptProcessors) {
    keptProcessors = Promise.resolve()
      .then(() => getAudioContext().audioWorklet.addModule(keptProcessorsUrl()))
      .catch((e: unknown) => console.warn('[strudel] Effect nodes will not be used again', e));
  }
  return keptProcessors;
}

/**
 * Loads the effect processors (filters, crush, coarse, the filter sweep, the envelopes of
 * some synths). Strudel loads them only on a mouse press inside the frame's own document,
 * which a press in the page never is; without them those sounds are silent. A failed load
 * is tried again at the next call.
 */
function ensureWorklets(): Promise<void> {
  if (!worklets) {
    worklets = wrapKeptProcessors()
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
  // An output asleep after a stop wakes with the next pattern, not with any press.
  if (context.state === 'suspended' && !asleep) context.resume().catch(() => {});
  void ensureWorklets();
}

/** Starts the engine with its sample maps registered (local first, so the remote one wins). */
export async function initEngine(sources: SampleSources): Promise<StrudelInstance> {
  mendAudioOutput();
  pullSourcesToTheirEnd();
  reuseEffectNodes(globalThis as { AudioWorkletNode?: unknown });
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
  // Where the output may start without a press it runs from the start: it sleeps until the
  // first pattern.
  sleepWhenSilent();
  return wrap(repl);
}
