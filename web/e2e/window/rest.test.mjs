// The window at rest: in Create, with the engine linked and nothing playing, its web process
// uses little of a core under software rendering (an animation that never ends keeps it
// drawing frames), and again once a pattern has played and stopped (a running audio output
// renders silence on a thread of its own). Without a GPU it paints without GL compositing:
// on Mesa's software rasteriser that doubled the memory and now and then crashed the web
// process inside the rasteriser.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { firstRunInCreate, hushFrame, webCpuShare, webProcesses } from './harness.mjs';
import { windowSuite } from './suite.mjs';

// Under this share of one core over 20 s. An endless pulse on screen took about four cores'
// worth here, all of it drawing; the Strudel frame's audio output left running with nothing
// to play, 9-15 %; asleep, the web process uses about 1 %.
const IDLE_BOUND_PERCENT = 8;

// A GPU driver gives a render node; without one GL here is Mesa's software rasteriser.
const gpu = existsSync('/dev/dri') && readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));

/** The names of the threads of `run`'s web processes. */
function webThreads(run) {
  return webProcesses(run).flatMap((pid) =>
    readdirSync(`/proc/${pid}/task`).map((t) => readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim()),
  );
}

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

  it('no GPU here: the web process paints without GL compositing', { skip: gpu && 'a GPU is present' }, () => {
    const threads = webThreads(app.run);
    assert.ok(threads.length > 0, 'no web process threads found');
    // WebKit's compositor threads ("ThreadedCompositor", shown by its last 15 characters)
    // and Skia's GPU workers run only when it composites with GL.
    const gl = threads.filter((name) => /Compositor|SkiaGPU/.test(name));
    assert.deepEqual(gl, [], `GL compositing threads in the web process: ${gl.join(', ')}`);
  });

  it('a pattern played and stopped: the web process idles again', async () => {
    const { run } = app;
    await run.exec(() => {
      window.__played = false;
      window.addEventListener('message', (e) => {
        if (e.data?.op === 'state' && e.data.playing === true) window.__played = true;
      });
    });
    await (await run.xpath("//*[@role='tab' and normalize-space()='Tools']")).click();
    await (await run.xpath('//button[@aria-label="House Beat"]')).click();
    await run.waitScript(() => window.__played === true, 'House Beat to play');
    await new Promise((r) => setTimeout(r, 3000));
    await hushFrame(run);
    // What still sounded dies away first.
    await new Promise((r) => setTimeout(r, 5000));
    const share = await webCpuShare(run, 20000);
    console.log(`web process after a stop: ${share.toFixed(1)} % of a core over 20 s`);
    assert.ok(share < IDLE_BOUND_PERCENT, `the stopped web process used ${share.toFixed(1)} % of a core`);
  });
});
