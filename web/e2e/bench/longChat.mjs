// How soon a long Create conversation answers: for 2, 250, 1,000 and 2,000 saved messages of
// about 4 KB, the time until the newest message is in view and until a click on a tab is
// answered; in the window also the longest main-thread task after the layout and the time
// scrolling up takes to reach the oldest message. Prints the figures; asserts nothing. Run from web/, in a network namespace of
// its own when other tests hold the fixed ports:
//
// In chromium, with the engine played by this script, the history sent once the layout
// shows and timed from its arrival in the page; needs the e2e bundle (`node e2e/run.mjs`
// builds it, or `npx vite build --mode e2e`):
//   node e2e/bench/longChat.mjs [counts...]
// In the application's window (WebKitGTK under WebKitWebDriver, as the window suite runs it),
// with the history saved in the engine's store and timed from the layout showing:
//   VELARION_APP_BINARY=... xvfb-run -a -s "-screen 0 1280x1024x24" node e2e/bench/longChat.mjs --window [counts...]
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

const args = process.argv.slice(2);
const counts = args.map(Number).filter((n) => n > 0);
if (counts.length === 0) counts.push(2, 250, 1000, 2000);
if (args.includes('--window')) await inWindow(counts);
else await inChromium(counts);

/** Each count in the application's window, its saved session opened by the real engine. */
async function inWindow(counts) {
  const { AppRun, closeWindow, drawnMessages, firstRunInCreate, makeHome, probeTasks, saveLongSession, startCloud } =
    await import('../window/harness.mjs');
  const home = await makeHome();
  const cloud = await startCloud();
  try {
    await firstRunInCreate(home);
    for (const count of counts) {
      const messages = longHistory(count);
      saveLongSession(home, messages);
      const run = new AppRun(home);
      try {
        await run.start();
        // Every script waits for the page's main thread: a busy page answers late.
        await run.element('[data-testid=layout]', 600000);
        const layout = performance.now();
        const tasks = await probeTasks(run);
        const newest = messages.at(-1).content.slice(0, 40);
        await waitFor(async () => (await run.exec(drawnMessages, newest)).inView, {
          what: 'the newest message in view',
          timeoutMs: 600000,
          intervalMs: 20,
        });
        const shown = performance.now();
        const drawn = (await run.exec(drawnMessages, newest)).count;
        const tab = await run.xpath("//*[@role='tab' and normalize-space()='Sessions']");
        const clicked = performance.now();
        await tab.click();
        await run.waitScript(() => Boolean(document.querySelector('[data-testid=sessionlibrary]')), 'the tab', 600000);
        const answered = performance.now();
        await (await run.xpath("//*[@role='tab' and normalize-space()='Chat']")).click();
        await waitFor(async () => (await run.exec(drawnMessages, newest)).inView, {
          what: 'the chat again',
          timeoutMs: 600000,
        });
        const longest = await tasks.read(true);
        // Up to the top, again and again, until the first message is in view.
        const oldest = messages[0].content.slice(0, 40);
        const scrolling = performance.now();
        await waitFor(async () => (await run.exec(drawnMessages, oldest, true)).inView, {
          what: 'the oldest message',
          timeoutMs: 600000,
          intervalMs: 50,
        });
        const top = performance.now();
        console.log(
          `window: ${count} messages: longest main-thread task after the layout ${Math.round(longest)} ms ` +
            `(the page ran the probe ${tasks.waited} ms after it was asked); the newest in view after ` +
            `${Math.round(shown - layout)} ms (${drawn} drawn); a click on a tab answered in ` +
            `${Math.round(answered - clicked)} ms, ${Math.round(answered - layout)} ms after the layout; ` +
            `the oldest reached after ${Math.round(top - scrolling)} ms of scrolling up`,
        );
        await closeWindow(run);
      } catch (e) {
        await run.stop().catch(() => {});
        throw e;
      }
    }
  } finally {
    await cloud.close();
    await home.remove();
  }
}

/** Each count in chromium, the history sent by this script as the engine. */
async function inChromium(counts) {
  const h = await startHarness({ engine: false });
  try {
    for (const count of counts) {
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
}
