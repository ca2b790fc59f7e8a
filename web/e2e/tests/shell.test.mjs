// The e2e build's test shell: scripted answers and window events relayed between pages.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startHarness, waitFor } from '../harness.mjs';

describe('test shell back end', () => {
  let h;
  before(async () => {
    h = await startHarness({ engine: false });
  });
  after(async () => {
    await h?.stop();
  });

  it('answers from the script installed before the page loads and records every call', async () => {
    const p = await openPage(h.browser, {
      config: { first_run_complete: true, selected_daw: 'reaper', app_mode: 'create' },
      commands: { start_server: { error: 'Go binary not found' }, detect_reaper: { result: [{ version: '7.1' }] } },
    });
    try {
      assert.deepEqual((await p.get('config')).selected_daw, 'reaper');
      const answers = await p.page.evaluate(async () => {
        const t = window.__velarionTest;
        const failed = await t.invoke('start_server').catch((e) => `rejected: ${e.message}`);
        return { failed, detected: await t.invoke('detect_reaper') };
      });
      assert.deepEqual(answers, { failed: 'rejected: Go binary not found', detected: [{ version: '7.1' }] });
      assert.deepEqual(
        (await p.shellCalls()).map((c) => c.cmd),
        ['get_config', 'start_server', 'detect_reaper'],
      );
    } finally {
      await p.close();
    }
  });

  it('relays window events to the other pages of the application', async () => {
    const context = await h.browser.newContext();
    try {
      const open = async () => {
        const page = await context.newPage();
        await page.goto('http://127.0.0.1:5173/?window=overlay');
        await page.waitForFunction(() => window.__velarionTest !== undefined);
        return page;
      };
      const main = await open();
      const overlay = await open();
      await overlay.evaluate(() => window.__velarionTest.collect('overlay-init'));
      await main.evaluate(() => window.__velarionTest.emit('overlay-init', { daw: 'ableton' }));
      const got = await waitFor(
        () =>
          overlay.evaluate(
            () => (window.__velarionEvents?.['overlay-init'] ?? []).length && window.__velarionEvents['overlay-init'],
          ),
        { what: 'the relayed event' },
      );
      assert.deepEqual(got, [{ daw: 'ableton' }]);
    } finally {
      await context.close();
    }
  });
});
