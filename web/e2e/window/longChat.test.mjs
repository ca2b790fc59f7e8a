// A long Create conversation in the application's window, as saved by the engine: the window
// opens at the newest message and answers a click on a tab while most of the history is not
// drawn yet, and scrolling up brings the oldest.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { longHistory } from '../fixtures/longHistory.mjs';
import { drawnMessages, faults, firstRunInCreate, saveLongSession, waitFor } from './harness.mjs';
import { windowSuite } from './suite.mjs';

describe('a long Create conversation in the window', () => {
  const messages = longHistory(2000);
  const app = windowSuite({
    prepare: async (home) => {
      await firstRunInCreate(home);
      saveLongSession(home, messages);
    },
  });

  it('2,000 saved messages: the newest shows and a tab answers while most are not drawn; scrolling up reaches the oldest', async () => {
    const newest = messages.at(-1).content.slice(0, 40);
    await waitFor(async () => (await app.run.exec(drawnMessages, newest)).inView, {
      what: 'the newest message in view',
      timeoutMs: 60000,
    });
    const atStart = (await app.run.exec(drawnMessages, newest)).count;
    assert.ok(atStart > 0 && atStart < 200, `${atStart} messages drawn at the start`);

    await (await app.run.xpath("//*[@role='tab' and normalize-space()='Sessions']")).click();
    await app.run.waitScript(() => Boolean(document.querySelector('[data-testid=sessionlibrary]')), 'the sessions tab');
    await (await app.run.xpath("//*[@role='tab' and normalize-space()='Chat']")).click();
    await waitFor(async () => (await app.run.exec(drawnMessages, newest)).inView, { what: 'the chat again' });
    const back = (await app.run.exec(drawnMessages, newest)).count;
    assert.ok(back < 200, `${back} messages drawn after the tab`);

    // Up to the top, again and again: older messages join above until the first is there.
    const oldest = messages[0].content.slice(0, 40);
    const atTop = await waitFor(
      async () => {
        const seen = await app.run.exec(drawnMessages, oldest, true);
        return seen.inView ? seen : null;
      },
      { what: 'the oldest message', timeoutMs: 180000, intervalMs: 250 },
    );
    assert.equal(atTop.count, 2000);
    assert.deepEqual(faults(app.run.consoleLines()), []);
  });
});
