// Create mode in chromium: saved sessions against the real engine, the DAW session panel,
// the tools and status screens, and the context drawer's step navigation (routed engine
// where the real one cannot say what the test needs).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { advanceEngineClock, holdClock, openPage, waitFor } from '../harness.mjs';
import { suiteHarness } from '../suite.mjs';

const USER = { id: 7, name: 'Saved User', email: 'saved@example.com', beta_lessons: false };
const SIGNED_IN = { token: 'saved-tok', user: JSON.stringify(USER) };
const BOOT = { start_server: { result: 1234 }, check_connections: { result: { velarion: true } } };
const CREATE = { first_run_complete: true, selected_daw: 'ableton', app_mode: 'create' };
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const parsed = (p) => p.frames.map((f) => JSON.parse(f.text));
const sentOfType = (p, type) => p.frames.filter((f) => JSON.parse(f.text).type === type).map((f) => f.text);
/** Resolves once the page has painted a frame: what a click changed at once is then shown. */
const painted = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));

async function toLayout(p) {
  await p.page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
}

async function tab(p, name) {
  await p.page.locator(`nav.rail [data-tab=${name}]`).click();
  await waitFor(async () => (await p.page.locator('main').getAttribute('data-tab')) === name, { what: name });
}

/** Opens the application with the engine played by the test. */
async function routedApp(h, script, options = {}) {
  const engine = { ws: null, got: [] };
  const p = await openPage(h.browser, script, {
    app: true,
    ...options,
    route: (ws) => {
      engine.ws = ws;
      ws.onMessage((m) => engine.got.push(String(m)));
    },
  });
  await toLayout(p);
  await waitFor(() => engine.got.includes('{"type":"get_education_state"}'), { what: 'the open sequence' });
  return { p, engine, send: (...frames) => frames.forEach((f) => engine.ws.send(JSON.stringify(f))) };
}

describe('Create mode', () => {
  const h = suiteHarness();
  const { open } = h;

  async function app(script, options = {}) {
    const p = await openPage(h.browser, script, { app: true, ...options });
    open.push(p);
    await toLayout(p);
    return p;
  }

  async function chatAndWait(p, text) {
    const ends = p.receivedTypes().filter((t) => t === 'chat_end').length;
    await p.page.getByLabel('Message input').fill(text);
    await p.page.getByLabel('Message input').press('Enter');
    await waitFor(() => p.receivedTypes().filter((t) => t === 'chat_end').length > ends, {
      what: `the reply (received ${p.received
        .slice(-3)
        .map((f) => f.text.slice(0, 200))
        .join()})`,
    });
  }

  it('saved sessions: new, save, list, rename, load another, delete; a save while down stays usable', async () => {
    const p = await app(
      { config: CREATE, auth: SIGNED_IN, commands: BOOT },
      { viewport: { width: 1000, height: 800 } },
    );
    const { page } = p;
    await waitFor(() => p.receivedTypes().includes('provider_configured'), { what: 'the sign-in' });
    const header = page.locator('header.standard');
    const saveButton = (label) => header.getByRole('button', { name: label, exact: true });

    // New Session: new_session then new_conversation, the Chat tab, an untitled saved session.
    await tab(p, 'sessions');
    const before = p.frames.length;
    await page.getByRole('button', { name: 'New Session' }).click();
    await waitFor(() => p.frames.length >= before + 2, { what: 'the new-session frames' });
    assert.deepEqual(
      p.frames.slice(before, before + 2).map((f) => f.text),
      ['{"type":"new_session"}', '{"type":"new_conversation","conversation_id":"default"}'],
    );
    assert.equal(await page.locator('main').getAttribute('data-tab'), 'chat');
    await waitFor(() => p.receivedTypes().includes('active_session'), { what: 'active_session' });
    await header.getByRole('button', { name: 'Untitled Session' }).waitFor();
    await header.locator('.save-dot.saved').waitFor();

    // A reply makes it unsaved; saving shows the engine's name and asks for the list.
    await chatAndWait(p, 'first idea');
    await header.locator('.save-dot.unsaved').waitFor();
    await saveButton('Save session').click();
    await header.getByRole('button', { name: /^Session — [A-Z][a-z]{2} \d{1,2}, \d{4}$/ }).waitFor();
    await header.locator('.save-dot.saved').waitFor();
    assert.equal(await saveButton('Session saved').isDisabled(), true);
    const types = parsed(p).map((f) => f.type);
    const saveAt = types.lastIndexOf('save_session');
    assert.ok(saveAt >= 0 && types.indexOf('list_sessions', saveAt) > saveAt, types.join());
    const first = (await p.get('activeSession')).id;
    assert.match(first, UUID);

    // A second session, saved too, so the library holds two.
    await advanceEngineClock(2000); // the engine admits one chat per 2 s
    await tab(p, 'sessions');
    await page.getByRole('button', { name: 'New Session' }).click();
    await waitFor(async () => (await p.get('activeSession'))?.id !== first, { what: 'the second session' });
    await chatAndWait(p, 'second idea');
    await saveButton('Save session').click();
    await header.locator('.save-dot.saved').waitFor();
    const second = (await p.get('activeSession')).id;

    // The library: the active row has its badge and no Load.
    await tab(p, 'sessions');
    const row = (id) => page.locator(`li[data-session-id="${id}"]`);
    await row(first).waitFor();
    await row(second).waitFor();
    assert.match(await row(second).locator('.meta').innerText(), /^\d+ messages · Strudel · just now$/);
    assert.equal(await row(second).getByText('Active', { exact: true }).count(), 1);
    assert.equal(await row(second).getByRole('button', { name: 'Load' }).count(), 0);
    assert.equal(await row(first).getByRole('button', { name: 'Load' }).count(), 1);

    // Rename: trimmed on Enter; blanks send nothing.
    await row(second).getByRole('button', { name: 'Rename' }).click();
    const field = row(second).getByLabel('Session name');
    assert.match(await field.inputValue(), /^Session — /);
    await field.fill('  Beat 1 ');
    await field.press('Enter');
    await waitFor(() => sentOfType(p, 'rename_session').length === 1, { what: 'rename_session' });
    assert.deepEqual(sentOfType(p, 'rename_session'), [
      JSON.stringify({ type: 'rename_session', session_id: second, name: 'Beat 1' }),
    ]);
    await row(second).locator('.name', { hasText: 'Beat 1' }).waitFor();
    await row(second).getByRole('button', { name: 'Rename' }).click();
    await row(second).getByLabel('Session name').fill('   ');
    await row(second).getByLabel('Session name').press('Enter');
    await row(second).getByLabel('Session name').waitFor({ state: 'detached' });
    assert.equal(await row(second).locator('.name').innerText(), 'Beat 1');

    // Load the other one: the Chat at once, its messages with session_restored.
    await row(first).getByRole('button', { name: 'Load' }).click();
    assert.equal(await page.locator('main').getAttribute('data-tab'), 'chat');
    assert.deepEqual(sentOfType(p, 'load_session'), [JSON.stringify({ type: 'load_session', session_id: first })]);
    await waitFor(() => p.receivedTypes().includes('session_restored'), { what: 'session_restored' });
    // The blank rename went before the load on the same link, and the engine answers in
    // order: by the load's answer, a rename it had sent would have been sent and answered.
    assert.equal(sentOfType(p, 'rename_session').length, 1);
    assert.equal(p.receivedTypes().filter((t) => t === 'session_renamed').length, 1);
    await page.locator('.user', { hasText: 'first idea' }).waitFor();
    assert.equal(await page.locator('.user', { hasText: 'second idea' }).count(), 0);

    // Delete asks first; the row goes when the engine confirms.
    await tab(p, 'sessions');
    await row(second).getByRole('button', { name: 'Delete' }).click();
    assert.equal(await row(second).getByRole('button', { name: 'Cancel' }).count(), 1);
    await row(second).getByRole('button', { name: 'Delete' }).click();
    assert.deepEqual(sentOfType(p, 'delete_session'), [JSON.stringify({ type: 'delete_session', session_id: second })]);
    await row(second).waitFor({ state: 'detached' });
    await row(first).waitFor();

    // Changed, then the engine goes away: Save sends nothing and stays usable.
    await tab(p, 'chat');
    await advanceEngineClock(2000);
    await chatAndWait(p, 'third idea');
    await saveButton('Save session').waitFor();
    try {
      await h.engine.stop();
      await waitFor(async () => (await p.get('wsConnected')) === false, { what: 'the link to drop' });
      const saves = sentOfType(p, 'save_session').length;
      await saveButton('Save session').click();
      // The click is handled at once; a painted frame shows what it changed.
      await painted(p.page);
      assert.equal(await saveButton('Save session').isEnabled(), true);
      assert.equal(await p.get('saveState'), 'unsaved');
      assert.equal(sentOfType(p, 'save_session').length, saves);
    } finally {
      await h.engine.start();
    }
  });

  it('Strudel: the House Beat snippet plays and quotes its code to the assistant', async () => {
    const p = await app({ config: { ...CREATE, selected_daw: 'strudel' }, auth: SIGNED_IN, commands: BOOT });
    const warnings = [];
    p.page.on('console', (m) => warnings.push(m.text()));
    await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the link' });
    await p.page.getByRole('tab', { name: 'Tools' }).click();
    await p.page.getByRole('heading', { name: 'Pattern Tools' }).waitFor();
    // The Strudel host above the tabs starts its engine in its frame first.
    await waitFor(async () => (await p.get('strudelReady')) === true, { what: 'the Strudel host', timeoutMs: 20000 });
    await p.page.getByRole('button', { name: 'House Beat', exact: true }).click();
    const chat = await waitFor(() => sentOfType(p, 'chat')[0], { what: 'the chat frame' });
    assert.deepEqual(JSON.parse(chat), {
      type: 'chat',
      content:
        'I just loaded this "House Beat" pattern:\n```js\nstack(\n  s("bd bd bd bd"),\n  s("~ cp ~ cp"),\n  s("hh*8").gain(0.5)\n)\n```\nBreak down what each part does and help me customize it — what could I change to make it my own?',
      conversation_id: 'default',
    });
    assert.equal(await p.page.getByRole('tab', { name: 'Chat' }).getAttribute('aria-selected'), 'true');
    // The Strudel host plays it (its frame reports the state the page mirrors).
    await waitFor(async () => (await p.get('strudelPlaying')) === true, { what: 'Playing', timeoutMs: 20000 });
    assert.equal(warnings.filter((w) => w.startsWith('[strudel] Cannot evaluate')).length, 0);
  });

  it('the Session panel polls while open, shows the session, and Check Mix asks and closes it', async () => {
    const p = await app(
      {
        config: CREATE,
        auth: SIGNED_IN,
        commands: { ...BOOT, check_connections: { result: { ableton: true, velarion: true } } },
      },
      { viewport: { width: 1300, height: 800 }, clock: true },
    );
    const { page } = p;
    const panel = page.locator('[data-testid=context-panel]');
    await panel.locator('h2', { hasText: 'Session' }).waitFor();
    // The page's timers move only as the test runs them, so a busy machine cannot pass a
    // poll's time while the test waits for the frame.
    await holdClock(page);
    const polls = () => sentOfType(p, 'get_session_state').length;
    // The first ask comes on opening, or with the next tick if the DAW was not seen yet.
    if (polls() === 0) await page.clock.runFor(5000);
    await waitFor(() => polls() >= 1, { what: 'the first poll', timeoutMs: 15000 });
    const state = panel.getByRole('status', { name: 'Session state' });
    for (const text of ['120.0 BPM', '4/4', 'Loop Off', 'Click Off']) {
      await state.getByText(text, { exact: true }).waitFor();
    }
    const seen = polls();
    await page.clock.runFor(5000);
    await waitFor(() => polls() > seen, { what: 'the next poll', timeoutMs: 15000 });

    await panel.getByRole('button', { name: 'Close panel' }).click();
    await panel.waitFor({ state: 'detached' });
    const closed = polls();
    // Past the 5 s between polls: a closed panel asks nothing.
    await page.clock.runFor(5600);
    assert.equal(polls(), closed);

    // Opening asks at once: the clock stands still, so no tick can send it.
    await page.getByRole('button', { name: 'Open session panel' }).click();
    await waitFor(() => polls() > closed, { what: 'the poll on opening', timeoutMs: 15000 });
    await panel.getByRole('button', { name: 'Check Mix' }).click();
    await waitFor(() => sentOfType(p, 'chat').length === 1, { what: 'the chat' });
    assert.deepEqual(sentOfType(p, 'chat'), [
      '{"type":"chat","content":"Analyze my current mix levels","conversation_id":"default"}',
    ]);
    await panel.waitFor({ state: 'detached' });
  });

  it('with the engine developer switch on, a skip from the drawer moves the lesson', async () => {
    h.cloud.script('GET /api/user', { json: { ...USER, beta_lessons: true } });
    try {
      const p = await app(
        { config: { ...CREATE, app_mode: 'learn' }, auth: SIGNED_IN, commands: BOOT },
        {
          viewport: { width: 1300, height: 800 },
          init: () => localStorage.setItem('velarion_preferences', JSON.stringify({ devMode: true })),
        },
      );
      await waitFor(() => p.frames.some((f) => f.text.includes('"beta_lessons":true')), { what: 'the dev sign-in' });
      await waitFor(() => p.receivedTypes().includes('provider_configured'), { what: 'provider_configured' });
      await p.act('startLessonInChat', 'getting_started_strudel', 'Getting Started', 'Meet Strudel', 4);
      await waitFor(() => p.receivedTypes().includes('lesson_step_ready'), {
        what: 'the first step',
        timeoutMs: 15000,
      });
      // The engine's report of the running lesson puts its steps in the panel.
      await p.act('refreshEducationState');
      const panel = p.page.locator('[data-testid=context-panel]');
      const skip = panel.getByRole('button', { name: 'Skip to Play a first pattern' }).first();
      await skip.waitFor({ timeout: 15000 }).catch((e) => {
        throw new Error(`${e.message}\nreceived: ${p.received.map((f) => f.text.slice(0, 160)).join('\n')}`);
      });
      await skip.click();
      await p.page
        .getByRole('alertdialog', { name: 'Confirm skip forward' })
        .getByRole('button', { name: 'Skip' })
        .click();
      const step = await waitFor(
        () => p.received.map((f) => JSON.parse(f.text)).find((m) => m.type === 'lesson_step' && m.goto === true),
        { what: 'lesson_step with goto', timeoutMs: 10000 },
      );
      assert.equal(step.lesson_id, 'getting_started_strudel');
    } finally {
      h.cloud.reset();
    }
  });
});

describe('Create mode with a routed engine', () => {
  const h = suiteHarness({ engine: false });
  const { open } = h;

  async function routed(script, options) {
    const r = await routedApp(h, script, options);
    open.push(r.p);
    return r;
  }

  it('an engine refusing a save gives an amber dot and a usable Save session', async () => {
    const { p, engine, send } = await routed(
      { config: CREATE, auth: SIGNED_IN, commands: BOOT },
      { viewport: { width: 1000, height: 800 } },
    );
    const header = p.page.locator('header.standard');
    send({ type: 'active_session', session_id: 's1', name: 'Beat' });
    await header.getByRole('button', { name: 'Beat' }).waitFor();
    await p.page.getByLabel('Message input').fill('hi');
    await p.page.getByLabel('Message input').press('Enter');
    await header.getByRole('button', { name: 'Save session', exact: true }).click();
    await waitFor(() => engine.got.includes('{"type":"save_session"}'), { what: 'save_session' });
    await header.locator('.save-dot.saving').waitFor();
    send({ type: 'error', message: 'Failed to save session' });
    await header.locator('.save-dot.unsaved').waitFor();
    assert.equal(await header.getByRole('button', { name: 'Save session', exact: true }).isEnabled(), true);
  });

  // The desktop check says the engine answers (`velarion`, `strudel`); only the DAW's own
  // flag and the engine's report of its link make Ableton Live connected.
  for (const [flags, link, connected] of [
    [{ velarion: true, strudel: true }, null, false],
    [{ velarion: true, strudel: true, ableton: true }, false, false],
    [{ velarion: true, strudel: true, ableton: true }, true, true],
  ]) {
    it(`Ableton Live with ${JSON.stringify(flags)} and link ${link}: connected ${connected} everywhere`, async () => {
      const { p, engine, send } = await routed(
        { config: CREATE, auth: SIGNED_IN, commands: { ...BOOT, check_connections: { result: flags } } },
        { viewport: { width: 1300, height: 800 } },
      );
      const { page } = p;
      const word = connected ? 'Connected' : 'Disconnected';
      const panel = page.locator('[data-testid=context-panel]');
      await panel.locator('h2', { hasText: 'Session' }).waitFor();
      if (flags.ableton) {
        await waitFor(() => engine.got.includes('{"type":"get_session_state"}'), { what: 'the session poll' });
        send({ type: 'session_state', connected: link });
      }
      await panel.getByText(word, { exact: true }).waitFor();
      for (const name of ['Get Session Info', 'Browse Presets', 'Check Mix']) {
        assert.equal(await panel.getByRole('button', { name }).count(), 1);
      }
      await tab(p, 'dashboard');
      await page
        .locator('.card[data-card="Ableton Live"]')
        .getByRole('status', { name: connected ? 'connected' : 'disconnected', exact: true })
        .waitFor();
      assert.equal(await page.locator('[data-testid=daw-hint]').count(), connected ? 0 : 1);
      await tab(p, 'tools');
      const tools = page.locator('[data-testid=tools]');
      await tools.getByText(word, { exact: true }).waitFor();
      const actions = tools.locator('.grid button');
      assert.equal(await actions.count(), 6);
      for (let i = 0; i < 6; i++) assert.equal(await actions.nth(i).isDisabled(), !connected);
    });
  }

  it('Status for REAPER: the engine connected, REAPER missing with its hint; a failed tool shows Error', async () => {
    const { p, send } = await routed({
      config: { ...CREATE, selected_daw: 'reaper' },
      auth: SIGNED_IN,
      commands: { ...BOOT, check_connections: { result: { velarion: true, reaper: false } } },
    });
    await tab(p, 'dashboard');
    const card = (name) => p.page.locator(`.card[data-card="${name}"]`);
    await card('Velarion Server').getByRole('status', { name: 'connected', exact: true }).waitFor();
    await card('REAPER').getByRole('status', { name: 'disconnected', exact: true }).waitFor();
    assert.equal(await card('REAPER').locator('.detail').innerText(), 'TCP :9877');
    assert.equal(
      await p.page.locator('[data-testid=daw-hint]').innerText(),
      'REAPER not detected. Make sure REAPER is running with the Velarion native extension loaded.',
    );
    assert.equal(await p.page.locator('[data-testid=daw-hint] strong').innerText(), 'REAPER not detected.');

    await tab(p, 'tools');
    await p.page.getByText('Tool calls will appear here as you work.').waitFor();
    assert.equal(
      await p.page.locator('[data-testid=tools]').getByRole('button', { name: 'Check Mix' }).isDisabled(),
      true,
    );
    send(
      { type: 'chat_start' },
      { type: 'tool_use_start', tool: 'set_tempo', tool_use_id: 't1' },
      { type: 'tool_result', tool: 'set_tempo', result: { status: 'error', content: '', message: 'boom' } },
      { type: 'chat_end' },
    );
    const recent = p.page.locator('[data-testid=recent-tools] li');
    await recent.first().waitFor();
    assert.equal(await recent.count(), 1);
    assert.equal(await recent.first().getByRole('img', { name: 'Error' }).count(), 1);
    assert.match(await recent.first().innerText(), /Set Tempo\s+just now/);
  });

  describe('lesson steps in the drawer', () => {
    const LESSON = {
      type: 'education_state',
      available: true,
      progress: null,
      active_lesson: {
        lesson_id: 'L',
        title: 'L',
        step: 3,
        total: 5,
        step_names: ['Kick', 'Snare', 'Clap', 'Hats', 'Fill'],
        step_name: 'Clap',
      },
    };

    async function learn(dev) {
      const r = await routed(
        { config: { ...CREATE, app_mode: 'learn' }, auth: SIGNED_IN, commands: BOOT },
        {
          viewport: { width: 1300, height: 800 },
          init: dev ? () => localStorage.setItem('velarion_preferences', JSON.stringify({ devMode: true })) : undefined,
        },
      );
      r.send(LESSON);
      const panel = r.p.page.locator('[data-testid=context-panel]');
      await panel.locator('h2', { hasText: 'Progress' }).waitFor();
      await panel.getByText('Lesson — L').waitFor();
      return { ...r, panel };
    }

    it('developer mode: earlier steps go back, a later one asks and skips with a steering chat', async () => {
      const { p, engine, panel } = await learn(true);
      assert.equal(await panel.getByRole('button', { name: 'Go back to Kick' }).count(), 1);
      assert.equal(await panel.getByRole('button', { name: 'Go back to Snare' }).count(), 1);
      assert.equal(await panel.getByRole('button', { name: /Clap/ }).count(), 0);
      assert.equal(await panel.getByRole('button', { name: 'Continue to Step 4' }).count(), 1);
      assert.equal(
        await panel.getByRole('progressbar', { name: 'Lesson progress' }).getAttribute('aria-valuenow'),
        '60',
      );

      await panel.getByRole('button', { name: 'Go back to Kick' }).first().click();
      const back = p.page.getByRole('alertdialog', { name: 'Confirm go back' });
      await back.waitFor();
      assert.equal(
        await back.getByRole('button', { name: 'Cancel' }).evaluate((b) => b === document.activeElement),
        true,
      );
      await p.page.keyboard.press('Escape');
      await back.waitFor({ state: 'detached' });

      await panel.getByRole('button', { name: 'Skip to Hats' }).first().click();
      const dialog = p.page.getByRole('alertdialog', { name: 'Confirm skip forward' });
      assert.match(await dialog.innerText(), /Skip to "Hats"\?/);
      await dialog.getByRole('button', { name: 'Skip' }).click();
      await waitFor(() => engine.got.some((t) => JSON.parse(t).type === 'chat'), { what: 'the steering chat' });
      const at = engine.got.indexOf('{"type":"goto_step","lesson_id":"L","step_number":4}');
      assert.ok(at >= 0, engine.got.join('\n'));
      const chat = JSON.parse(engine.got[at + 1]);
      assert.equal(chat.type, 'chat');
      assert.ok(
        chat.content.startsWith('The user skipped forward to step 4 ("Hats") in the L lesson (dev mode).'),
        chat.content,
      );
      await dialog.waitFor({ state: 'detached' });
    });

    it('the drawer and its confirmation are modal layers: Tab stays in the top one, Escape closes it alone', async () => {
      const { p } = await routed(
        { config: { ...CREATE, app_mode: 'learn' }, auth: SIGNED_IN, commands: BOOT },
        {
          viewport: { width: 700, height: 720 },
          init: () => localStorage.setItem('velarion_preferences', JSON.stringify({ devMode: true })),
        },
      ).then((r) => (r.send(LESSON), r));
      const { page } = p;
      await tab(p, 'settings');
      await page.getByRole('button', { name: 'Open lesson progress' }).click();
      const drawer = page.getByRole('dialog', { name: 'Lesson progress' });
      await drawer.waitFor();
      const focusInside = (locator) => locator.evaluate((d) => d.contains(document.activeElement));
      const tabsStayIn = async (locator, presses) => {
        for (let i = 0; i < presses; i++) {
          await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
          assert.equal(await focusInside(locator), true, `focus left after ${i + 1} presses`);
        }
      };
      await tabsStayIn(drawer, 12);

      await drawer.getByRole('button', { name: 'Go back to Kick' }).first().click();
      const confirm = page.getByRole('alertdialog', { name: 'Confirm go back' });
      await confirm.waitFor();
      await tabsStayIn(confirm, 5);
      await page.keyboard.press('Escape');
      await confirm.waitFor({ state: 'detached' });
      assert.equal(await drawer.isVisible(), true);
      await drawer.getByRole('button', { name: 'Close drawer' }).focus();
      await page.keyboard.press('Escape');
      await drawer.waitFor({ state: 'detached' });
      assert.equal(await page.locator('main').getAttribute('data-tab'), 'settings');
    });

    it('in the Strudel layout Escape closes the lesson drawer and leaves the chat panel open', async () => {
      const { p } = await routed(
        { config: { ...CREATE, selected_daw: 'strudel', app_mode: 'learn' }, auth: SIGNED_IN, commands: BOOT },
        { viewport: { width: 1000, height: 720 } },
      ).then((r) => (r.send(LESSON), r));
      const { page } = p;
      await page.getByRole('button', { name: 'Collapse panel' }).waitFor();
      // The Strudel frame runs in its own renderer process, and the browser routes a click by
      // the last frame the page drew: right after the layout opens, a click on the lesson bar
      // above it can still land in the frame. A person cannot click that fast, so the test
      // clicks again until the drawer opens.
      const drawer = page.getByRole('dialog', { name: 'Lesson progress' });
      await waitFor(
        async () => {
          if (await drawer.isVisible()) return true;
          await page
            .getByRole('button', { name: 'Open lesson progress' })
            .click({ timeout: 1000 })
            .catch(() => {});
          return drawer.isVisible();
        },
        { what: 'the lesson drawer to open', intervalMs: 250 },
      );
      await page.keyboard.press('Escape');
      await drawer.waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('button', { name: 'Collapse panel' }).count(), 1);
    });

    it('without developer mode a later step does nothing', async () => {
      const { p, engine, panel } = await learn(false);
      assert.equal(await panel.getByRole('button', { name: 'Skip to Hats' }).count(), 0);
      await panel.getByText('Hats', { exact: true }).click();
      // A frame the page sends after the click: a goto_step the click had sent would be
      // ahead of it on the link.
      const asked = engine.got.filter((t) => t === '{"type":"get_education_state"}').length;
      await p.act('refreshEducationState');
      await waitFor(() => engine.got.filter((t) => t === '{"type":"get_education_state"}').length > asked, {
        what: 'the frame after the click',
      });
      assert.equal(await p.page.getByRole('alertdialog').count(), 0);
      assert.equal(
        engine.got.some((t) => JSON.parse(t).type === 'goto_step'),
        false,
      );
    });
  });
});
