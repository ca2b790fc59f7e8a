// A long Create conversation in the application's window, as saved by the engine: the window
// opens at the newest message with no long task, answers a click on a tab while most of the
// history is not drawn yet, and dragging the scroll bar up brings the oldest at a user's pace.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { longHistory } from '../fixtures/longHistory.mjs';
import {
  AppRun,
  drawnMessages,
  faults,
  firstRunInCreate,
  makeHome,
  probeTasks,
  saveLongSession,
  startCloud,
  waitFor,
} from './harness.mjs';

/**
 * Starts the window on a saved session of `messages` and measures the longest main-thread
 * task from the layout until the newest message shows and a tab and the chat again answer.
 */
async function openMeasured(home, messages) {
  saveLongSession(home, messages);
  const run = new AppRun(home);
  try {
    await run.start();
    await run.element('[data-testid=layout]', 60000);
    const tasks = await probeTasks(run);
    const newest = messages.at(-1).content.slice(0, 40);
    await waitFor(async () => (await run.exec(drawnMessages, newest)).inView, {
      what: 'the newest message in view',
      timeoutMs: 60000,
    });
    const atStart = (await run.exec(drawnMessages, newest)).count;
    await (await run.xpath("//*[@role='tab' and normalize-space()='Sessions']")).click();
    await run.waitScript(() => Boolean(document.querySelector('[data-testid=sessionlibrary]')), 'the sessions tab');
    await (await run.xpath("//*[@role='tab' and normalize-space()='Chat']")).click();
    await waitFor(async () => (await run.exec(drawnMessages, newest)).inView, { what: 'the chat again' });
    const back = (await run.exec(drawnMessages, newest)).count;
    return { run, atStart, back, longest: await tasks.read(true) };
  } catch (e) {
    await run.stop().catch(() => {});
    throw e;
  }
}

describe('a long Create conversation in the window', () => {
  let home = null;
  let cloud = null;
  let run = null;
  before(async () => {
    home = await makeHome();
    cloud = await startCloud();
    await firstRunInCreate(home);
  });
  after(async () => {
    await run?.stop();
    await cloud?.close();
    await home?.remove();
  });

  it('2,000 saved messages: no long task after the layout, few drawn at first; scrolling up reaches the oldest', async () => {
    // Three starts of each, in turn, the shortest longest task of each kept: a start has long
    // tasks of its own now and then (the Strudel frame loading beside it, a sanitizer build's
    // tests on the other cores), and the same run's short conversation is the measure of what
    // the window does anyway. With two of each, a loaded run once kept 981 ms for the short one
    // and 1,303 for the long.
    const messages = longHistory(2000);
    const longest = { short: Infinity, long: Infinity };
    let long = null;
    const order = ['short', 'long', 'short', 'long', 'short', 'long'];
    for (const [i, kind] of order.entries()) {
      const opened = await openMeasured(home, kind === 'short' ? longHistory(2) : messages);
      run = opened.run;
      longest[kind] = Math.min(longest[kind], opened.longest);
      long = opened;
      // The last one stays open for the way up.
      if (i < order.length - 1) {
        await run.stop();
        run = null;
      }
    }
    console.log(
      `longest task after the layout: ${Math.round(longest.short)} ms with 2 messages, ${Math.round(longest.long)} ms with 2,000`,
    );
    // Drawing thirty of them at once took two to four times the short one's longest here.
    const bound = Math.max(longest.short + 100, 1.25 * longest.short);
    assert.ok(longest.long < bound, `a task of ${Math.round(longest.long)} ms (bound ${Math.round(bound)} ms)`);
    assert.ok(long.atStart > 0 && long.atStart < 200, `${long.atStart} messages drawn at the start`);
    assert.ok(long.back < 200, `${long.back} messages drawn after the tab`);

    // Up to the top at a user's pace, the scroll bar dragged up every half second: older
    // messages join above until the first is there, within 60 drags (30 s of dragging). One
    // slice a drag took 94 drags.
    const oldest = messages[0].content.slice(0, 40);
    const DRAGS = 60;
    const started = Date.now();
    let atTop = null;
    let drags = 0;
    while (!atTop && drags < DRAGS) {
      await new Promise((r) => setTimeout(r, Math.max(0, started + drags * 500 - Date.now())));
      drags += 1;
      const seen = await run.exec(drawnMessages, oldest, true);
      if (seen.inView) atTop = seen;
    }
    console.log(`the oldest of 2,000 after ${drags} drags, ${((Date.now() - started) / 1000).toFixed(1)} s`);
    assert.ok(atTop, `the oldest message not in view after ${DRAGS} drags half a second apart`);
    assert.equal(atTop.count, 2000);
    assert.deepEqual(faults(run.consoleLines()), []);
  });
});
