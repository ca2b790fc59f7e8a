// Accessibility and small-window layout of the main screens. axe-core runs in the page on
// each screen of a new user's walk and fails on any serious or critical finding; at 360 and
// 400 px every visible control (the Strudel frame's included) lies inside the window and no
// two overlap.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { WEB_DIR, openPage, waitFor } from '../harness.mjs';
import { suiteHarness } from '../suite.mjs';

const AXE = readFileSync(path.join(WEB_DIR, 'node_modules/axe-core/axe.min.js'), 'utf8');
const USER = { id: 7, name: 'Ada', email: 'ada@example.com', beta_lessons: false };
const SIGNED_IN = { token: 'tok', user: JSON.stringify(USER) };
const BOOT = { start_server: { result: 1234 }, check_connections: { result: { velarion: true, strudel: true } } };
const LESSON = {
  type: 'education_state',
  available: true,
  active_lesson: {
    lesson_id: 'beat_basics',
    title: 'Beat Basics',
    step: 2,
    total: 4,
    step_names: ['Kick', 'Snare', 'Hats', 'Fill'],
    step_name: 'Snare',
    phase: 'waiting',
  },
};
const REPLY = [
  { type: 'chat_start' },
  {
    type: 'chat_chunk',
    content:
      '## Groove\n\nPut the snare on **2 and 4**, then *listen*.\n\n- kick\n- snare\n\n> Tip: keep it short\n\n`s("bd")`',
  },
  { type: 'tool_use_start', tool: 'set_tempo', tool_use_id: 't1', input: { bpm: 120 } },
  { type: 'tool_result', tool: 'set_tempo', tool_use_id: 't1', result: { status: 'ok', content: 'Tempo set to 120' } },
  { type: 'chat_end' },
];

/** Waits for the finite animations (entrances, fades); the endless ones (pulses) are left running. */
function settle(page) {
  return page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
}

/** Serious and critical axe findings on the page, one line each. */
async function axeFindings(page) {
  await page.evaluate(AXE);
  // Animations settle first, so colours are read at rest.
  await settle(page);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map(describe).join(' | ')}`);
    // A contrast finding names its colours and ratio, so the fault shows without a rerun.
    function describe(n) {
      const c = n.any.map((a) => a.data).find((d) => d && d.contrastRatio !== undefined);
      return c ? `${n.target.join(' ')} (${c.fgColor} on ${c.bgColor}: ${c.contrastRatio})` : n.target.join(' ');
    }
  });
}

async function assertAccessible(page, screen) {
  const found = await axeFindings(page);
  assert.deepEqual(found, [], `${screen}:\n  ${found.join('\n  ')}`);
}

/**
 * Rectangles of the visible controls of one document, moved by the frame's offset. A control
 * clipped away inside a scrolling container counts as reachable (it scrolls into view) and is
 * left out.
 */
function controlRects([dx, dy]) {
  const SELECTOR =
    'button, a[href], input:not([type=hidden]), select, textarea, [role=button], [role=tab], [role=radio], [role=switch], [contenteditable=true]';
  const scrollsAway = (el, r) => {
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      const scrolls = /(auto|scroll)/.test(s.overflowX + s.overflowY);
      if (!scrolls) continue;
      const q = p.getBoundingClientRect();
      if (r.right <= q.left + 1 || r.left >= q.right - 1 || r.bottom <= q.top + 1 || r.top >= q.bottom - 1) return true;
    }
    return false;
  };
  const out = [];
  for (const el of document.querySelectorAll(SELECTOR)) {
    if (el.closest('[aria-hidden=true], [inert]')) continue;
    if (
      typeof el.checkVisibility === 'function' &&
      !el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })
    )
      continue;
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1 || scrollsAway(el, r)) continue;
    const name = (el.getAttribute('aria-label') || el.textContent || el.tagName).trim().slice(0, 40);
    out.push({ name, left: r.left + dx, top: r.top + dy, right: r.right + dx, bottom: r.bottom + dy, nested: [] });
  }
  // A control inside another (a button in a row that is a control) is not an overlap.
  const els = [...document.querySelectorAll(SELECTOR)];
  return out.map((o, i) => ({ ...o, id: i, within: els.findIndex((e, j) => j !== i && e.contains(els[i])) }));
}

async function layoutProblems(page) {
  const { width, height } = page.viewportSize();
  const rects = [];
  for (const frame of page.frames()) {
    let offset = [0, 0];
    if (frame !== page.mainFrame()) {
      const el = await frame.frameElement();
      const box = await el.boundingBox();
      if (!box || !(await el.isVisible())) continue;
      offset = [box.x, box.y];
    }
    const found = await frame.evaluate(controlRects, offset).catch(() => []);
    rects.push(...found.map((r) => ({ ...r, frame: frame.url() })));
  }
  const problems = [];
  for (const r of rects) {
    if (r.left < -1 || r.top < -1 || r.right > width + 1 || r.bottom > height + 1) {
      problems.push(`"${r.name}" lies outside the window: x ${Math.round(r.left)}-${Math.round(r.right)}`);
    }
  }
  for (let i = 0; i < rects.length; i++) {
    for (let j = i + 1; j < rects.length; j++) {
      const a = rects[i];
      const b = rects[j];
      if (a.frame === b.frame && (a.within === b.id || b.within === a.id)) continue;
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > 1 && h > 1) problems.push(`"${a.name}" overlaps "${b.name}"`);
    }
  }
  return problems;
}

describe('accessibility of the main screens', () => {
  const h = suiteHarness({ engine: false }, { resetCloud: true });
  const { open } = h;

  async function app(script, options = {}) {
    const engine = { ws: null, got: [] };
    const p = await openPage(h.browser, script, {
      app: true,
      ...options,
      route: (ws) => {
        engine.ws = ws;
        ws.onMessage((m) => engine.got.push(String(m)));
      },
    });
    open.push(p);
    const send = (...frames) => frames.forEach((f) => engine.ws.send(JSON.stringify(f)));
    return { p, page: p.page, engine, send };
  }

  async function layout(config, options) {
    const r = await app({ config: { first_run_complete: true, ...config }, auth: SIGNED_IN, commands: BOOT }, options);
    await r.page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
    await waitFor(() => r.engine.got.includes('{"type":"get_education_state"}'), { what: 'the open sequence' });
    return r;
  }

  async function tab(page, name) {
    await page.locator(`nav.rail [data-tab=${name}]`).click();
    await waitFor(async () => (await page.locator('main').getAttribute('data-tab')) === name, { what: name });
  }

  it('installer, sign-in and mode choice', async () => {
    const installer = await app({ commands: { get_config: { error: 'broken' } } });
    await installer.page.locator('[data-testid=installer]').waitFor();
    await assertAccessible(installer.page, 'installer');

    const auth = await app({
      config: { first_run_complete: true, selected_daw: 'ableton' },
      commands: { load_auth: { error: 'No saved auth' } },
    });
    await waitFor(async () => (await auth.page.locator('.app').getAttribute('data-screen')) === 'auth', {
      what: 'the sign-in screen',
    });
    await assertAccessible(auth.page, 'sign-in');

    const mode = await app({
      config: { first_run_complete: true, selected_daw: 'strudel' },
      auth: SIGNED_IN,
      commands: BOOT,
    });
    await mode.page.locator('[data-testid=mode-selector]').waitFor({ timeout: 15000 });
    await assertAccessible(mode.page, 'mode choice');
  });

  it('chat with a tool card and Markdown, and the report dialog', async () => {
    const { page, send } = await layout(
      { selected_daw: 'ableton', app_mode: 'create' },
      { viewport: { width: 1200, height: 800 } },
    );
    await page.getByLabel('Message input').fill('make a groove');
    await page.getByLabel('Message input').press('Enter');
    send(...REPLY);
    await page.locator('.assistant', { hasText: '2 and 4' }).waitFor();
    await page.locator('button[aria-label^="Tool activity"]').first().waitFor();
    await assertAccessible(page, 'chat');
    // The polite log speaks the reply's words, not its Markdown.
    const spoken = await page.locator('.sr-only[role=log]').textContent();
    assert.match(spoken, /^Groove Put the snare on 2 and 4, then listen\. kick snare/);
    assert.doesNotMatch(spoken, /[*#`<>]/);

    await tab(page, 'settings');
    for (const name of await page.getByRole('tab').allInnerTexts()) {
      await page.getByRole('tab', { name: name.trim(), exact: true }).click();
      await assertAccessible(page, `Settings: ${name.trim()}`);
    }
    await page.getByRole('tab', { name: 'Help', exact: true }).click();
    await page.getByText('Third-party licences').click();
    await page.getByTestId('third-party-notices').waitFor();
    await assertAccessible(page, 'Settings: Help with the third-party notice open');
    await page.getByRole('button', { name: 'Submit Debug Report' }).click();
    await page.getByRole('dialog', { name: 'Report Issue' }).waitFor();
    await assertAccessible(page, 'report dialog');
  });

  it('Strudel layout, Learn with a lesson running, Create with the drawer open', async () => {
    const strudel = await layout(
      { selected_daw: 'strudel', app_mode: 'create' },
      { viewport: { width: 1200, height: 800 } },
    );
    await waitFor(async () => (await strudel.p.get('strudelReady')) === true, { what: 'Strudel', timeoutMs: 20000 });
    await assertAccessible(strudel.page, 'Strudel layout');

    const learn = await layout(
      { selected_daw: 'ableton', app_mode: 'learn' },
      { viewport: { width: 1200, height: 800 } },
    );
    learn.send(LESSON);
    await learn.page.getByLabel('Message input').waitFor();
    learn.send(
      { type: 'chat_start' },
      { type: 'chat_chunk', content: 'Put the snare on **2 and 4**.' },
      { type: 'chat_end' },
    );
    await learn.page.getByRole('region', { name: 'Step 2: Snare' }).getByText('2 and 4').waitFor();
    await assertAccessible(learn.page, 'Learn with a lesson running');

    const create = await layout(
      { selected_daw: 'ableton', app_mode: 'create' },
      { viewport: { width: 1300, height: 800 } },
    );
    await create.page.locator('[data-testid=context-panel]').waitFor();
    await assertAccessible(create.page, 'Create with the drawer open');

    // The bottom drawer, modal, over a narrow window.
    const narrow = await layout(
      { selected_daw: 'ableton', app_mode: 'learn' },
      { viewport: { width: 700, height: 720 } },
    );
    narrow.send(LESSON);
    await tab(narrow.page, 'settings');
    await narrow.page.getByRole('button', { name: 'Open lesson progress' }).click();
    await narrow.page.getByRole('dialog', { name: 'Lesson progress' }).waitFor();
    await assertAccessible(narrow.page, 'the lesson drawer');
  });
});

describe('accessibility of a Strudel lesson run by the engine', () => {
  const h = suiteHarness({}, { resetCloud: true });
  const { open } = h;

  /** Clicks `locator` until `shown` is visible: a click right after the Strudel frame drew can land in it. */
  async function clickUntil(locator, shown, what) {
    await waitFor(
      async () => {
        if (await shown.isVisible()) return true;
        await locator.click({ timeout: 1000 }).catch(() => {});
        return shown.isVisible();
      },
      { what, intervalMs: 250, timeoutMs: 15000 },
    );
  }

  it('the lesson screen at step 2, its drawer with one Tab stop per step, and the Leave dialog', async () => {
    const p = await openPage(
      h.browser,
      {
        config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'learn' },
        auth: { token: 'saved-tok', user: JSON.stringify(USER) },
      },
      { app: true, viewport: { width: 1200, height: 800 } },
    );
    open.push(p);
    const { page } = p;
    await page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
    await waitFor(async () => (await p.get('strudelReady')) === true, { what: 'Strudel', timeoutMs: 20000 });
    await page.getByRole('tab', { name: 'Learn' }).click();
    await waitFor(async () => (await p.get('education')).available === true, { what: 'the education state' });
    await page.locator('[data-course=mvp]').click();
    await page.locator('.roadmap > li').first().getByRole('button', { name: 'Start Lesson' }).click({ timeout: 10000 });
    await page
      .locator('#lesson-step-1')
      .getByRole('button', { name: 'Continue to next step' })
      .click({ timeout: 30000 });
    const step2 = page.locator('#lesson-step-2');
    await step2.locator('.footer button').first().waitFor({ timeout: 30000 });
    await assertAccessible(page, 'Strudel Learn with a lesson running');

    const drawer = page.getByRole('dialog', { name: 'Lesson progress' });
    await clickUntil(page.getByRole('button', { name: 'Open lesson progress' }), drawer, 'the lesson drawer');
    await assertAccessible(page, 'the Strudel lesson drawer');
    // Step 1 is behind the learner: one control to go back to it, so one Tab stop.
    const names = await drawer
      .locator('ol button')
      .evaluateAll((els) => els.map((b) => b.getAttribute('aria-label') ?? b.textContent));
    assert.equal(names.length, 1, names.join(', '));
    assert.match(names[0], /^Go back to /);
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });

    const leave = page.getByRole('dialog', { name: 'Leave lesson confirmation' });
    await clickUntil(page.getByRole('button', { name: 'Leave lesson' }), leave, 'the Leave dialog');
    await assertAccessible(page, 'the Leave dialog');
  });
});

describe('layout at small widths', () => {
  const h = suiteHarness({ engine: false });
  const { open } = h;

  for (const width of [360, 400]) {
    for (const [name, config] of [
      ['standard', { selected_daw: 'ableton', app_mode: 'learn' }],
      ['Strudel', { selected_daw: 'strudel', app_mode: 'learn' }],
    ]) {
      it(`${name} layout at ${width} px: every control inside the window, none overlapping`, async () => {
        const engine = { ws: null, got: [] };
        const p = await openPage(
          h.browser,
          { config: { first_run_complete: true, ...config }, auth: SIGNED_IN, commands: BOOT },
          {
            app: true,
            viewport: { width, height: 720 },
            route: (ws) => {
              engine.ws = ws;
              ws.onMessage((m) => engine.got.push(String(m)));
            },
          },
        );
        open.push(p);
        await p.page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
        await waitFor(() => engine.got.includes('{"type":"get_education_state"}'), { what: 'the open sequence' });
        engine.ws.send(JSON.stringify(LESSON));
        if (name === 'Strudel') {
          await waitFor(async () => (await p.get('strudelReady')) === true, { what: 'Strudel', timeoutMs: 20000 });
        } else {
          await p.page.getByLabel('Message input').waitFor();
        }
        await settle(p.page);
        const problems = await layoutProblems(p.page);
        assert.deepEqual(problems, []);
      });
    }
  }
});
