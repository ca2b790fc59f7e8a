// The window at rest: in Create, with the engine linked and nothing playing, its web process
// uses little of a core under software rendering (an animation that never ends keeps it
// drawing frames).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { firstRunInCreate, webCpuShare } from './harness.mjs';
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
