// A long Create conversation in chromium, with the engine played by the test: the window
// opens at the newest messages and answers a click while most of the history is not drawn
// yet; scrolling up brings the oldest; the engine-link banner stays in view however long
// the conversation is.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, waitFor } from '../harness.mjs';
import { suiteHarness } from '../suite.mjs';
import { longHistory } from '../fixtures/longHistory.mjs';

const USER = { id: 7, name: 'Saved User', email: 'saved@example.com', beta_lessons: false };
const SIGNED_IN = { token: 'saved-tok', user: JSON.stringify(USER) };
const BOOT = { start_server: { result: 1234 }, check_connections: { result: { velarion: true } } };
const CREATE = { first_run_complete: true, selected_daw: 'ableton', app_mode: 'create' };

const DRAWN = '.list > .user, .list > .assistant';
const drawnMessages = (page) => page.locator(DRAWN).count();
/** The drawn message that holds `text`. */
const message = (page, text) => page.locator(DRAWN).filter({ hasText: text });

describe('a long Create conversation', () => {
  const h = suiteHarness({ engine: false });
  const { open } = h;

  async function withHistory(count) {
    // `down`: the engine is gone, and every new connection is closed at once.
    const engine = { ws: null, got: [], down: false };
    const p = await openPage(
      h.browser,
      { config: CREATE, auth: SIGNED_IN, commands: BOOT },
      {
        app: true,
        viewport: { width: 1200, height: 800 },
        route: (ws) => {
          if (engine.down) {
            void ws.close();
            return;
          }
          engine.ws = ws;
          ws.onMessage((m) => engine.got.push(String(m)));
        },
      },
    );
    open.push(p);
    await p.page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
    await waitFor(() => engine.got.includes('{"type":"get_education_state"}'), { what: 'the open sequence' });
    const messages = longHistory(count);
    engine.ws.send(JSON.stringify({ type: 'active_session', session_id: 's1', name: 'Long', messages }));
    return { p, engine, messages };
  }

  it('2,000 messages: the newest shows and a tab answers while most are not drawn; scrolling up reaches the oldest', async () => {
    const { p, messages } = await withHistory(2000);
    const { page } = p;
    const newest = messages.at(-1).content.slice(0, 40);
    await message(page, newest).waitFor({ state: 'visible', timeout: 20000 });
    const drawn = await drawnMessages(page);
    assert.ok(drawn > 0 && drawn < 200, `${drawn} messages drawn at the start`);

    await page.locator('nav.rail [data-tab=sessions]').click();
    await waitFor(async () => (await page.locator('main').getAttribute('data-tab')) === 'sessions', {
      what: 'the sessions tab',
    });
    await page.locator('nav.rail [data-tab=chat]').click();
    await message(page, newest).waitFor({ state: 'visible', timeout: 20000 });
    assert.ok((await drawnMessages(page)) < 200);

    // Up to the top, again and again: older messages join above until the first is there.
    const oldest = message(page, messages[0].content.slice(0, 40));
    const area = page.locator('.area');
    await waitFor(
      async () => {
        await area.evaluate((a) => (a.scrollTop = 0));
        return (await oldest.count()) > 0;
      },
      { what: 'the oldest message', timeoutMs: 180000, intervalMs: 250 },
    );
    await area.evaluate((a) => (a.scrollTop = 0));
    await oldest.waitFor({ state: 'visible' });
    assert.equal(await drawnMessages(page), 2000);
  });

  it('2,000 messages: one drag to the top draws the rest of the history by itself, and the next shows the oldest', async () => {
    const { p, messages } = await withHistory(2000);
    const { page } = p;
    await message(page, messages.at(-1).content.slice(0, 40)).waitFor({ state: 'visible', timeout: 20000 });
    const area = page.locator('.area');
    await area.evaluate((a) => (a.scrollTop = 0));
    // No more scrolling: what follows the one drag draws the rest, slice after slice.
    await waitFor(async () => (await drawnMessages(page)) === 2000, {
      what: 'the whole history drawn after one drag',
      timeoutMs: 120000,
      intervalMs: 250,
    });
    await area.evaluate((a) => (a.scrollTop = 0));
    await message(page, messages[0].content.slice(0, 40)).waitFor({ state: 'visible' });
    // The oldest reply, near the view now, shows its Markdown, not its plain text.
    const reply = message(page, messages[1].content.slice(0, 40));
    await reply.locator('strong').first().waitFor({ timeout: 20000 });
    assert.doesNotMatch(await reply.innerText(), /\*\*/);
  });

  it('with a long conversation the disconnected banner and its Restart button are in view', async () => {
    const { p, engine, messages } = await withHistory(250);
    const { page } = p;
    await message(page, messages.at(-1).content.slice(0, 40)).waitFor({ state: 'visible', timeout: 20000 });
    engine.down = true;
    await engine.ws.close();
    await page.getByText('Server disconnected').waitFor({ timeout: 15000 });
    const restart = page.getByRole('button', { name: 'Restart the server' });
    const box = await restart.boundingBox();
    assert.ok(box, 'the Restart button has a box');
    assert.ok(box.y >= 0 && box.y + box.height <= 800, `the button at y ${box.y} lies in the window`);
    // Nothing stands over it: the point at its centre is the button.
    const hit = await page.evaluate(
      ({ x, y }) => document.elementFromPoint(x, y)?.closest('button')?.textContent ?? '',
      { x: box.x + box.width / 2, y: box.y + box.height / 2 },
    );
    assert.equal(hit.trim(), 'Restart the server');
  });
});
