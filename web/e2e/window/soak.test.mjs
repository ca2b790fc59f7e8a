// A session's use in the application's window, compressed: snippets pressed one after the
// other, each pattern replacing the one before, leave the web process's memory about where
// it was once every snippet's sounds had loaded. A pattern that replaces another cuts what
// the one before had scheduled on Strudel's output bus, which is where the memory went.
// Every note must still end, those a new pattern cuts off included: WebKit only advances a
// note's source while the output pulls it, and Strudel takes a note's nodes down when its
// source ends.
// `e2e/bench/soak.mjs` runs an hour of the whole use (snippets, chat beats and turns).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { textReply, toolReply } from '../harness.mjs';
import { FRAME, LOCAL_SNIPPETS, signedInCreate, useRound, waitFor, webMemoryMiB } from './harness.mjs';
import { windowSuite } from './suite.mjs';

const REPLIES = { textReply, toolReply };
// About ten minutes' patterns: the soak benchmark's rounds, a snippet and a chat beat each,
// come at about ten a minute.
const PRESSES = 180;
// Growth allowed over those presses. When each new pattern rebuilt the bus, a press kept
// 8-15 MB here (over 1,000 MiB for the 180); since, 109-185 MiB, what WebKit has not
// collected yet among it.
const BOUND_MIB = 400;
// A note of these snippets, its release included, is over well within this.
const NOTE_ENDED_MS = 15000;

/** In the frame: notes the sources of which are started from now on, and which ended. */
function watchSources() {
  if (window.__sources) return;
  const sources = (window.__sources = []);
  // A sample's source has a `start` of its own; the others share their base's.
  for (const proto of [AudioScheduledSourceNode.prototype, AudioBufferSourceNode.prototype]) {
    if (!Object.prototype.hasOwnProperty.call(proto, 'start')) continue;
    const start = proto.start;
    proto.start = function (...args) {
      const source = { at: performance.now(), ended: false, kind: this.constructor.name };
      sources.push(source);
      this.addEventListener('ended', () => (source.ended = true), { once: true });
      return start.apply(this, args);
    };
  }
}

/** In the frame: the sources started more than `ms` ago that never ended. */
function hangingSources(ms) {
  const now = performance.now();
  const hanging = window.__sources.filter((s) => !s.ended && now - s.at > ms);
  const kinds = {};
  for (const s of hanging) kinds[s.kind] = (kinds[s.kind] ?? 0) + 1;
  return { started: window.__sources.length, hanging: hanging.length, kinds };
}

describe("a session's use in the window", () => {
  const app = windowSuite();

  it(`${PRESSES} snippets one after the other: every note ends, and the web process's memory stays level`, async () => {
    const { run, cloud } = app;
    await signedInCreate(run);
    // Every snippet twice: what loads once (their sounds) is loaded.
    for (let round = 0; round < 2 * LOCAL_SNIPPETS.length; round++) {
      await useRound(run, cloud, round, REPLIES, ['snippets']);
    }
    await run.driver.switchTo().frame(await run.element(FRAME));
    await run.exec(watchSources);
    await run.driver.switchTo().defaultContent();
    const before = webMemoryMiB(run);
    for (let round = 0; round < PRESSES; round++) await useRound(run, cloud, round, REPLIES, ['snippets']);
    const after = webMemoryMiB(run);
    console.log(`web process memory: ${before.toFixed(0)} MiB after the warm-up, ${after.toFixed(0)} MiB after`);
    // The last pattern plays on; everything started long enough ago has ended.
    await run.driver.switchTo().frame(await run.element(FRAME));
    let seen = null;
    try {
      await waitFor(
        async () => {
          seen = await run.exec(hangingSources, NOTE_ENDED_MS);
          return seen.hanging === 0;
        },
        { what: 'every note started before to end', timeoutMs: 3 * NOTE_ENDED_MS, intervalMs: 1000 },
      );
    } catch (e) {
      throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
    } finally {
      await run.driver.switchTo().defaultContent();
    }
    console.log(`sources started: ${seen.started}, none left hanging`);
    assert.ok(after - before < BOUND_MIB, `the web process grew by ${(after - before).toFixed(0)} MiB`);
  });
});
