// How soon a long Create conversation answers: for 250, 1,000 and 2,000 saved messages of
// about 4 KB, sent once the layout shows, the time from their arrival in the page to the
// newest message in view, and to a click on a tab answered, in chromium with the engine
// played by this script. Prints the figures; asserts nothing. Needs the e2e bundle
// (`node e2e/run.mjs` builds it, or `npx vite build --mode e2e`). Run from web/ (in a
// network namespace of its own when other tests hold port 5173):
// node e2e/bench/longChat.mjs [counts...]
import { openPage, startHarness, waitFor } from '../harness.mjs';
import { longHistory } from '../fixtures/longHistory.mjs';

const USER = { id: 7, name: 'Bench User', email: 'bench@example.com', beta_lessons: false };
const SCRIPT = {
  config: { first_run_complete: true, selected_daw: 'ableton', app_mode: 'create' },
  auth: { token: 'bench-tok', user: JSON.stringify(USER) },
  commands: { start_server: { result: 1234 }, check_connections: { result: { velarion: true } } },
};

/** The drawn message that holds `text`. */
const message = (page, text) => page.locator('.list > .user, .list > .assistant').filter({ hasText: text });

const counts = process.argv
  .slice(2)
  .map(Number)
  .filter((n) => n > 0);
const h = await startHarness({ engine: false });
try {
  for (const count of counts.length > 0 ? counts : [250, 1000, 2000]) {
    const engine = { ws: null, got: [] };
    const p = await openPage(h.browser, SCRIPT, {
      app: true,
      viewport: { width: 1200, height: 800 },
      route: (ws) => {
        engine.ws = ws;
        ws.onMessage((m) => engine.got.push(String(m)));
      },
    });
    try {
      const { page } = p;
      await page.locator('[data-testid=layout]').waitFor({ timeout: 30000 });
      await waitFor(() => engine.got.includes('{"type":"get_education_state"}'), { what: 'the open sequence' });
      const messages = longHistory(count);
      const frame = JSON.stringify({ type: 'active_session', session_id: 's1', name: 'Long', messages });
      const start = performance.now();
      engine.ws.send(frame);
      // The routed socket carries the frame through the test's browser driver, which takes
      // seconds for megabytes; the page's own part starts when the history is in its store.
      await waitFor(() => page.evaluate(() => window.__velarionTest.get('messages').length > 0), {
        what: 'the history in the page',
        timeoutMs: 600000,
        intervalMs: 5,
      });
      const arrived = performance.now();
      await message(page, messages.at(-1).content.slice(0, 40)).waitFor({ state: 'visible', timeout: 600000 });
      const shown = performance.now();
      await page.locator('nav.rail [data-tab=sessions]').click({ timeout: 600000 });
      await waitFor(async () => (await page.locator('main').getAttribute('data-tab')) === 'sessions', {
        what: 'the sessions tab',
        timeoutMs: 600000,
      });
      const answered = performance.now();
      console.log(
        `${count} messages (${(frame.length / 1048576).toFixed(1)} MiB): delivered after ${Math.round(arrived - start)} ms; ` +
          `then the newest in view after ${Math.round(shown - arrived)} ms, a click answered after ` +
          `${Math.round(answered - arrived)} ms`,
      );
    } finally {
      await p.close();
    }
  }
} finally {
  await h.stop();
}
