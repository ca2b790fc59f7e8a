// The Strudel frame's output bus in chromium: an effect a pattern puts on the whole bus (the
// DJ filter) does not stay on the patterns after it. Levels are read where the frame's sound
// leaves for the output.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startHarness, waitFor } from '../harness.mjs';
import { outputPeak } from '../fixtures/outputPeak.mjs';

const STRUDEL = { config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'create' } };
const HOST_PAGE = 'strudel-host-e2e.html';
const PLAIN = 'note("c2*8").s("sawtooth")';

describe('Strudel output bus', () => {
  let h;
  before(async () => {
    h = await startHarness({ engine: false });
  });
  after(async () => {
    await h?.stop();
  });

  it('a pattern after one ending in .djf(0.1) plays as loud as on a fresh start', async () => {
    let socket;
    const p = await openPage(h.browser, STRUDEL, { path: HOST_PAGE, route: (ws) => (socket = ws) });
    try {
      await waitFor(async () => (await p.get('strudelReady')) === true, { what: 'strudelReady', timeoutMs: 20000 });
      const ui = p.page.frameLocator('iframe[title="Strudel music environment"]');
      await ui.getByRole('radio', { name: 'Oscilloscope visualization' }).click();
      await p.act('connectWebSocket');
      await waitFor(() => socket !== undefined, { what: 'the routed socket' });
      const frame = () => p.page.frames().find((f) => f.url().includes('strudel-frame.html'));
      const play = async (code) => {
        socket.send(JSON.stringify({ type: 'strudel_eval', data: { code } }));
        await waitFor(async () => (await p.get('strudelCode')) === code, { what: `playing ${code}` });
      };
      // `settleMs` lets the notes the pattern before scheduled play out first: an edit keeps
      // the bus, so they sound on as they were made.
      const level = async (code, settleMs = 0) => {
        await play(code);
        if (settleMs > 0) await new Promise((r) => setTimeout(r, settleMs));
        return frame().evaluate(outputPeak, 2500);
      };

      const fresh = await level(PLAIN);
      assert.ok(fresh > 0.01, `the plain pattern sounds on a fresh start (${fresh})`);
      const cases = [
        ['after a stop', 's("bd*4").note("c2").s("sawtooth").djf(0.1)', true],
        ['replacing a different pattern', 'n("0 3 5 7").s("sawtooth").djf(0.1)', false],
        ['an edit that takes the filter off', `${PLAIN}.djf(0.1)`, false],
      ];
      for (const [how, muffling, stop] of cases) {
        const muffled = await level(muffling, 800);
        assert.ok(muffled < fresh, `${muffling} is quieter (${muffled} against ${fresh})`);
        if (stop) {
          socket.send(JSON.stringify({ type: 'strudel_hush', data: {} }));
          await waitFor(async () => (await p.get('strudelPlaying')) === false, { what: 'the stop' });
        }
        const after = await level(PLAIN);
        const db = 20 * Math.log10(fresh / after);
        assert.ok(Math.abs(db) < 3, `${how}: ${after} against ${fresh} on a fresh start (${db.toFixed(1)} dB)`);
      }
    } finally {
      await p.close();
    }
  });
});
