// A session's use in the application's window, compressed: snippets pressed one after the
// other, each pattern replacing the one before, leave the web process's memory about where
// it was once every snippet's sounds had loaded. A pattern that replaces another cuts what
// the one before had scheduled on Strudel's output bus, which is where the memory went.
// `e2e/bench/soak.mjs` runs an hour of the whole use (snippets, chat beats and turns).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { textReply, toolReply } from '../harness.mjs';
import { LOCAL_SNIPPETS, signedInCreate, useRound, webMemoryMiB } from './harness.mjs';
import { windowSuite } from './suite.mjs';

const REPLIES = { textReply, toolReply };
// About ten minutes' patterns: the soak benchmark's rounds, a snippet and a chat beat each,
// come at about ten a minute.
const PRESSES = 180;
// Growth allowed over those presses. When each new pattern rebuilt the bus, a press kept
// 8-15 MB here (over 1,000 MiB for the 180); since, 109-185 MiB, what WebKit has not
// collected yet among it.
const BOUND_MIB = 400;

describe("a session's use in the window", () => {
  const app = windowSuite();

  it(`${PRESSES} snippets one after the other: the web process's memory stays level`, async () => {
    const { run, cloud } = app;
    await signedInCreate(run);
    // Every snippet twice: what loads once (their sounds) is loaded.
    for (let round = 0; round < 2 * LOCAL_SNIPPETS.length; round++) {
      await useRound(run, cloud, round, REPLIES, ['snippets']);
    }
    const before = webMemoryMiB(run);
    for (let round = 0; round < PRESSES; round++) await useRound(run, cloud, round, REPLIES, ['snippets']);
    const after = webMemoryMiB(run);
    console.log(`web process memory: ${before.toFixed(0)} MiB after the warm-up, ${after.toFixed(0)} MiB after`);
    assert.ok(after - before < BOUND_MIB, `the web process grew by ${(after - before).toFixed(0)} MiB`);
  });
});
