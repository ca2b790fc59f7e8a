// The chat screen in chromium against the real engine and the fake model: welcomes,
// composer, safe Markdown, tool groups and cards, and the engine-link banner.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { advanceEngineClock, holdClock, openPage, startHarness, textReply, toolReply, waitFor } from '../harness.mjs';

const CHAT_PAGE = 'e2e/pages/chat.html';
const LEARN = { first_run_complete: true, selected_daw: 'strudel', app_mode: 'learn' };

/** The chat page against the real engine, signed in so chat turns reach the fake model. */
async function chatPage(h, config = LEARN, { clock = false } = {}) {
  const p = await openPage(h.browser, { config }, { path: CHAT_PAGE, clock });
  await p.act('sendProviderAuth', 'tok');
  await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the chat to connect' });
  await waitFor(() => p.receivedTypes().includes('provider_configured'), { what: 'provider_configured' });
  return p;
}

const chatFrame = (content) => JSON.stringify({ type: 'chat', content, conversation_id: 'default' });
const sentChats = (p) => p.frames.filter((f) => JSON.parse(f.text).type === 'chat').map((f) => f.text);

async function turnEnded(p, count = 1) {
  await waitFor(() => p.receivedTypes().filter((t) => t === 'chat_end' || t === 'error').length >= count, {
    what: 'the end of the turn',
  });
}

describe('chat screen', () => {
  let h;
  before(async () => {
    h = await startHarness();
  });
  after(async () => {
    await h?.stop();
  });

  it('Learn mode with Strudel welcomes with three chips; a chip sends its text', async () => {
    const p = await chatPage(h);
    try {
      const { page } = p;
      await page.getByRole('heading', { name: 'Ready to learn live coding' }).waitFor();
      const chips = await page.locator('.welcome .chip').allTextContents();
      assert.deepEqual(
        chips.map((c) => c.trim()),
        ['What is Strudel?', 'Show me a basic beat', 'Explain mini-notation'],
      );
      await page.getByRole('button', { name: 'Show me a basic beat' }).click();
      await waitFor(() => sentChats(p).length === 1, { what: 'the chat frame' });
      assert.deepEqual(sentChats(p), [chatFrame('Show me a basic beat')]);
      await page.locator('.user', { hasText: 'Show me a basic beat' }).waitFor();
    } finally {
      await p.close();
    }
  });

  it('REAPER selected and not running shows the DAW card, and the composer stays usable', async () => {
    const p = await chatPage(h, { ...LEARN, selected_daw: 'reaper' });
    try {
      const { page } = p;
      await page.getByRole('heading', { name: 'REAPER not detected' }).waitFor();
      await page.getByText('Open REAPER to start making music with Velarion.').waitFor();
      await page.getByText('You can still chat below without a DAW connection.').waitFor();
      assert.equal(await page.getByLabel('Message input').isEnabled(), true);
    } finally {
      await p.close();
    }
  });

  it('the composer trims, refuses blanks, keeps Shift+Enter lines, and stops a streaming reply with Escape', async () => {
    const p = await chatPage(h);
    try {
      const { page } = p;
      const field = page.getByLabel('Message input');
      const send = page.getByRole('button', { name: 'Send' });
      await field.fill('   ');
      assert.equal(await send.isDisabled(), true);
      await field.press('Enter');
      assert.equal(await field.inputValue(), '   ');

      h.cloud.queueChat(textReply('fine'));
      await field.fill('  hi  ');
      await field.press('Enter');
      await waitFor(() => sentChats(p).length === 1, { what: 'the chat frame' });
      assert.deepEqual(sentChats(p), [chatFrame('hi')]);
      assert.equal(await field.inputValue(), '');
      await turnEnded(p);

      await field.fill('line one');
      await field.press('Shift+Enter');
      await field.pressSequentially('line two');
      assert.equal(await field.inputValue(), 'line one\nline two');

      // A slow reply: Stop shows, Enter sends nothing, Escape stops and keeps the text.
      await advanceEngineClock(2000); // the engine admits one turn per 2 s
      h.cloud.queueChat({ ...textReply(...Array.from({ length: 40 }, (_, i) => `w${i} `)), delayMs: 150 });
      await field.fill('slow please');
      await send.click();
      await page.getByRole('button', { name: 'Stop generating' }).waitFor();
      await field.fill('typed meanwhile');
      await field.press('Enter');
      await field.press('Escape');
      await waitFor(() => p.frames.some((f) => f.text === '{"type":"stop","mode":"learn"}'), {
        what: 'the stop frame',
      });
      assert.equal(await field.inputValue(), 'typed meanwhile');
      assert.deepEqual(sentChats(p), [chatFrame('hi'), chatFrame('slow please')]);
      await send.waitFor();
    } finally {
      await p.close();
    }
  });

  it('model text cannot run script, build forms or dress up as the application; links open outside', async () => {
    const p = await chatPage(h);
    try {
      const { page } = p;
      h.cloud.queueChat(
        textReply(
          [
            'Look: <img src=x onerror="window.__x=1">',
            '<script>window.__y=1</script>',
            '<form><input></form>',
            'A <span class="term">BPM</span> chip.',
            '<div class="banner" style="position:fixed">Update now</div>',
            'See [a](https://example.org) and [b](javascript:alert(1)).',
          ].join('\n\n'),
        ),
      );
      await page.getByLabel('Message input').fill('render this');
      await page.getByLabel('Message input').press('Enter');
      await turnEnded(p);
      const reply = page.locator('.assistant').last();
      await reply.locator('span.term').waitFor();
      const facts = await reply.evaluate((el) => ({
        onerror: el.querySelectorAll('[onerror]').length,
        x: window.__x,
        y: window.__y,
        forms: el.querySelectorAll('form, input').length,
        term: el.querySelector('span.term')?.textContent,
        div: (() => {
          const d = [...el.querySelectorAll('div')].find((n) => n.textContent === 'Update now');
          return d ? { cls: d.getAttribute('class'), style: d.getAttribute('style') } : null;
        })(),
      }));
      assert.deepEqual(facts, {
        onerror: 0,
        x: undefined,
        y: undefined,
        forms: 0,
        term: 'BPM',
        div: { cls: null, style: null },
      });
      const url = page.url();
      await reply.getByRole('link', { name: 'a', exact: true }).click();
      await page.getByText('b', { exact: true }).click();
      assert.equal(page.url(), url);
      const opened = (await p.shellCalls()).filter((c) => c.cmd === 'plugin:opener|open_url');
      assert.deepEqual(opened, [{ cmd: 'plugin:opener|open_url', args: { url: 'https://example.org/' } }]);
    } finally {
      await p.close();
    }
  });

  it('a fenced drum grid becomes a pattern card; code stays code; only "Try " opens a tip', async () => {
    const p = await chatPage(h);
    try {
      const { page } = p;
      const grid = ['KK |x...x...|', 'SN |....x...|', 'HH |x.x.x.x.|', 'OH |......x.|', '   |1 2 3 4 |'];
      h.cloud.queueChat(
        textReply(
          ['```', ...grid, '```', '', '```js', 'let beat = 1;', '```', '', '> Try a ride', '', '> try a crash'].join(
            '\n',
          ),
        ),
      );
      await page.getByLabel('Message input').fill('grid');
      await page.getByLabel('Message input').press('Enter');
      await turnEnded(p);
      const reply = page.locator('.assistant').last();
      const card = reply.locator('.msg-grid');
      await card.waitFor();
      assert.equal(await card.getAttribute('aria-label'), 'Grid notation pattern, 4 rows');
      assert.equal(await card.locator('.msg-grid-header').textContent(), 'Pattern');
      assert.equal(await reply.locator('pre code').textContent(), 'let beat = 1;\n');
      const quotes = await reply
        .locator('blockquote')
        .evaluateAll((qs) => qs.map((q) => [q.className, q.textContent.trim()]));
      assert.deepEqual(quotes, [
        ['tip', '★ Try a ride'],
        ['', 'try a crash'],
      ]);
    } finally {
      await p.close();
    }
  });

  it('two tool calls fold into one group with a session snapshot', async () => {
    const p = await chatPage(h);
    try {
      const { page } = p;
      h.cloud.queueChat(
        toolReply([], 'toolu_1', 'get_session_info'),
        toolReply([], 'toolu_2', 'get_patterns'),
        textReply('All set.'),
      );
      await page.getByLabel('Message input').fill('look around');
      await page.getByLabel('Message input').press('Enter');
      await turnEnded(p);
      const group = page.getByRole('button', { name: /^Tool activity: / });
      await group.waitFor();
      assert.equal(await group.count(), 1);
      assert.equal(await group.getAttribute('aria-label'), 'Tool activity: Checking session · Reading patterns');
      assert.equal(await group.getAttribute('aria-expanded'), 'false');
      await group.click();
      assert.equal(await group.getAttribute('aria-expanded'), 'true');
      const rows = await group
        .locator('.entry')
        .evaluateAll((es) => es.map((e) => [e.querySelector('.pill').textContent, e.lastElementChild.textContent]));
      assert.deepEqual(rows, [
        ['get_session_info', '✓'],
        ['get_patterns', '✓'],
      ]);
      const snapshot = page.getByRole('group', { name: 'Session snapshot' });
      const tiles = await snapshot
        .locator('.tile')
        .evaluateAll((ts) =>
          ts.map((t) => [t.querySelector('.label').textContent, t.querySelector('.value').textContent]),
        );
      assert.deepEqual(
        tiles.find(([l]) => l === 'BPM'),
        ['BPM', '120'],
      );
      await snapshot.getByText('Loop Off').waitFor();
      await snapshot.getByText('Click Off').waitFor();
    } finally {
      await p.close();
    }
  });

  it('503 twice shows the retry notice, then an error without Retry', async () => {
    const p = await chatPage(h);
    try {
      const { page } = p;
      h.cloud.queueChat({ status: 503 }, { status: 503 });
      await page.getByLabel('Message input').fill('hi');
      await page.getByLabel('Message input').press('Enter');
      await page.locator('.assistant', { hasText: 'Connection issue, retrying...' }).waitFor();
      await page.locator('.assistant', { hasText: 'Error: ' }).waitFor({ timeout: 15000 });
      assert.equal(await page.getByRole('button', { name: 'Retry' }).count(), 0);
    } finally {
      await p.close();
    }
  });

  it('a link down for less than 5 s shows no banner', async () => {
    const p = await chatPage(h, LEARN, { clock: true });
    try {
      const { page } = p;
      await page.evaluate(() => {
        window.__bannerSeen = false;
        new MutationObserver(() => {
          if (document.body.textContent.includes('Server disconnected')) window.__bannerSeen = true;
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      // The page's time stands still from here, so however long the engine takes to come
      // back, the page is down only for the time the test runs ahead.
      await holdClock(page);
      await h.engine.stop(true);
      await waitFor(async () => (await p.get('wsConnected')) === false, { what: 'the link to drop' });
      await page.clock.runFor(1500);
      await h.engine.start();
      // Past the first reconnect attempt (3 s), short of the banner's 5 s.
      await page.clock.runFor(1700);
      await waitFor(async () => (await p.get('wsConnected')) === true, { timeoutMs: 15000, what: 'the reconnect' });
      assert.equal(await page.evaluate(() => window.__bannerSeen), false);
    } finally {
      await p.close();
    }
  });

  it('a link down for 5 s shows the banner; "Restart the server" brings the engine back', async () => {
    const p = await chatPage(h);
    try {
      const { page } = p;
      await h.engine.stop(true);
      const field = page.getByLabel('Message input');
      await waitFor(async () => (await field.getAttribute('placeholder')) === 'Connecting to server...', {
        what: 'the placeholder',
      });
      assert.equal(await field.isDisabled(), true);
      await page.getByText('Server disconnected').waitFor({ timeout: 8000 });
      await page.getByText('The Velarion server is not responding. Try these steps:').waitFor();
      await page.getByRole('button', { name: 'Reconnect manually' }).waitFor();
      await page.getByRole('button', { name: 'Restart the server' }).click();
      await waitFor(async () => h.engine.running, { what: 'the engine to start' });
      await page.getByText('Server disconnected').waitFor({ state: 'detached', timeout: 15000 });
      await page.getByRole('status', { name: 'Server: connected' }).waitFor();
      const cmds = (await p.shellCalls()).map((c) => c.cmd).filter((c) => c.endsWith('_server'));
      assert.deepEqual(cmds, ['stop_server', 'start_server']);
      assert.equal(await field.isEnabled(), true);
    } finally {
      await p.close();
      if (!h.engine.running) await h.engine.start();
    }
  });
});
