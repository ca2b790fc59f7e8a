// The window at rest and over a session's use: in Create, with the engine linked and
// nothing playing, its web process uses little of a core under software rendering (an
// animation that never ends keeps it drawing frames); snippets, chat beats and turns one
// after the other leave its memory about where it was.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { textReply, toolReply } from '../harness.mjs';
import { LOCAL_SNIPPETS, firstRunInCreate, signedInCreate, useRound, webCpuShare, webMemoryMiB } from './harness.mjs';
import { windowSuite } from './suite.mjs';

// Under this share of one core over 20 s; an endless pulse on screen took about
// four cores' worth here, all of it drawing.
const IDLE_BOUND_PERCENT = 25;

describe('the window at rest', () => {
  const app = windowSuite({ prepare: firstRunInCreate });

  it('Create with the engine linked and nothing playing: the web process idles', async () => {
    await app.run.element('[data-testid=layout]');
    await app.run.element('[role=status][aria-label="Server: connected"]');
    // What greets the layout (the cards rising) has ended; an endless one is what is measured.
    await app.run.waitScript(
      () =>
        document
          .getAnimations()
          .every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
      'the opening animations to end',
      30000,
    );
    const share = await webCpuShare(app.run, 20000);
    console.log(`idle web process: ${share.toFixed(1)} % of a core over 20 s`);
    assert.ok(share < IDLE_BOUND_PERCENT, `the idle web process used ${share.toFixed(1)} % of a core`);
  });
});

// Growth allowed over the compressed use below, once every snippet's sounds are loaded;
// each pattern that replaced another once kept about 6 MB, 543 MB here (289 MB since).
const SOAK_BOUND_MIB = 420;
const REPLIES = { textReply, toolReply };

describe("a session's use in the window", () => {
  const app = windowSuite();

  it("ninety snippets one after the other, a compressed session's patterns: the web process's memory stays level", async () => {
    const { run, cloud } = app;
    await signedInCreate(run);
    // Every snippet once: what loads once (their sounds) is loaded.
    for (let round = 0; round < LOCAL_SNIPPETS.length; round++)
      await useRound(run, cloud, round, REPLIES, ['snippets']);
    const before = webMemoryMiB(run);
    // Each press replaces the playing pattern with another, as the snippets, beats and
    // turns of ten minutes' use do (their chat alone levels off; soak.mjs measures it).
    for (let round = 0; round < 90; round++) await useRound(run, cloud, round, REPLIES, ['snippets']);
    const after = webMemoryMiB(run);
    console.log(
      `web process memory: ${before.toFixed(0)} MiB after the warm-up, ${after.toFixed(0)} MiB after the use`,
    );
    assert.ok(after - before < SOAK_BOUND_MIB, `the web process grew by ${(after - before).toFixed(0)} MiB`);
  });
});
