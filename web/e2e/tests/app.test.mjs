// The application shell in the main window: first screens, boot, layout, mode, sign-in,
// settings and the update banner, with the test shell back end, the fake cloud and, where
// it matters, the real engine.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, waitFor } from '../harness.mjs';
import { suiteHarness } from '../suite.mjs';

const USER = { id: 7, name: 'Saved User', email: 'saved@example.com', beta_lessons: false };
const SIGNED_IN = { token: 'saved-tok', user: JSON.stringify(USER) };
/** Boot scripted to hand over at once: the engine "started" and answering. */
const FAST_BOOT = { start_server: { result: 1234 }, check_connections: { result: { velarion: true } } };

const text = (p, selector) => p.page.locator(selector).innerText();
const visible = (p, selector) => p.page.locator(selector).isVisible();
const cmds = async (p) => (await p.shellCalls()).map((c) => c.cmd);

/** Opens the application with an engine side played by the test. */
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
  return { p, engine, send: (obj) => engine.ws.send(JSON.stringify(obj)) };
}

async function toLayout(p) {
  await p.page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
}

// Every screen the page shows, in order, as it shows it: a fast screen (boot hands over to
// the layout at once) may be gone before a poll of the current one.
function recordScreens() {
  window.__screensShown = [];
  const note = (el) => {
    const name = el?.getAttribute('data-screen');
    if (name && window.__screensShown.at(-1) !== name) window.__screensShown.push(name);
  };
  new MutationObserver((changes) => {
    for (const c of changes) {
      if (c.type === 'attributes' && c.target.matches('.app')) note(c.target);
      for (const n of c.addedNodes ?? []) {
        if (n.nodeType !== 1) continue;
        if (n.matches('.app')) note(n);
        n.querySelectorAll?.('.app').forEach(note);
      }
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-screen'] });
}

describe('application shell', () => {
  const h = suiteHarness({ engine: false }, { resetCloud: true });
  const { open } = h;

  async function app(script, options = {}) {
    const p = await openPage(h.browser, script, { app: true, ...options });
    open.push(p);
    return p;
  }

  describe('first screen', () => {
    const cases = [
      ['unreadable settings show the installer', { commands: { get_config: { error: 'broken' } } }, 'installer'],
      [
        'a finished first run with Strudel goes to boot even signed out',
        { config: { first_run_complete: true, selected_daw: 'strudel' }, commands: FAST_BOOT },
        'boot',
      ],
      [
        'a finished first run with Ableton and no saved sign-in asks to sign in',
        {
          config: { first_run_complete: true, selected_daw: 'ableton' },
          commands: { load_auth: { error: 'No saved auth' } },
        },
        'auth',
      ],
    ];
    for (const [name, script, screen] of cases) {
      it(name, async () => {
        const p = await app(script, { init: recordScreens });
        const shown = () => p.page.evaluate(() => window.__screensShown);
        await waitFor(async () => (await shown()).some((s) => s !== 'loading'), { what: 'the first screen' });
        const first = (await shown()).find((s) => s !== 'loading');
        assert.equal(first, screen, `screens shown: ${(await shown()).join(', ')}`);
        if (screen === 'boot') {
          // Boot hands over to the layout, never the other way round.
          await waitFor(async () => (await shown()).includes('app'), { what: 'the layout after boot' });
          const order = await shown();
          assert.ok(order.indexOf('boot') < order.indexOf('app'), order.join(', '));
        }
        if (screen === 'auth') assert.equal(await text(p, 'h1'), 'Create your account');
      });
    }

    it('the overlay window loads neither settings nor sign-in', async () => {
      const p = await app({ config: { first_run_complete: true } }, { query: '?window=overlay' });
      await p.page.locator('[data-testid=setupoverlay]').waitFor();
      const called = await cmds(p);
      assert.ok(!called.includes('get_config') && !called.includes('load_auth'), called.join());
    });
  });

  describe('boot', () => {
    it('waits for the engine, hands over to the layout and pings the cloud', async () => {
      const p = await app({
        config: { first_run_complete: true, selected_daw: 'ableton', app_mode: 'learn' },
        auth: SIGNED_IN,
        commands: {
          start_server: { result: 1234 },
          check_connections: {
            sequence: [
              { result: { velarion: false } },
              { result: { velarion: false } },
              { result: { velarion: true } },
            ],
          },
        },
      });
      await waitFor(async () => (await p.page.locator('[data-testid=boot]').getAttribute('data-phase')) === 'ready', {
        what: 'ready',
      });
      assert.match(await p.page.locator('[data-testid=boot]').textContent(), /Ready/);
      await toLayout(p);
      const ping = await waitFor(() => h.cloud.recorded('/api/ping')[0], { what: 'the ping' });
      const body = JSON.parse(ping.body);
      assert.equal(body.platform, 'linux');
      assert.equal(body.daw, 'ableton');
      assert.equal(typeof body.app_version, 'string');
      const called = await cmds(p);
      assert.ok(called.includes('ensure_remote_script'));
    });

    it('a missing engine binary names the go_binary_path setting', async () => {
      const p = await app({
        config: { first_run_complete: true, selected_daw: 'strudel' },
        commands: { start_server: { error: 'x not found' }, check_connections: { result: { velarion: false } } },
      });
      await p.page.locator('[data-testid=boot-status]').waitFor();
      assert.equal(await text(p, '[data-testid=boot-status]'), 'Server binary not found');
      assert.match(await text(p, '[data-testid=boot-detail]'), /set go_binary_path in config/);
    });

    it('an engine that never answers fails after about 10 s with the log tail', async () => {
      const p = await app({
        config: { first_run_complete: true, selected_daw: 'strudel' },
        commands: {
          start_server: { result: 1234 },
          check_connections: { result: { velarion: false } },
          read_server_log: { result: 'last engine line' },
        },
      });
      // Counted from when the page is open, which on a loaded machine is a few seconds after the
      // boot screen began its wait: the lower bound only shows that it did wait.
      const started = Date.now();
      await p.page.locator('[data-testid=boot-status]').waitFor({ timeout: 20000 });
      const took = (Date.now() - started) / 1000;
      assert.ok(took > 5 && took < 16, `failed after ${took} s`);
      assert.equal(await text(p, '[data-testid=boot-status]'), 'Server did not respond');
      assert.equal(await text(p, '[data-testid=boot-detail]'), 'last engine line');
    });

    it('with REAPER, Launch REAPER starts the first detected installation', async () => {
      const p = await app({
        config: { first_run_complete: true, selected_daw: 'reaper', app_mode: 'learn' },
        auth: SIGNED_IN,
        commands: {
          start_server: { error: 'Address already in use' },
          check_connections: { result: { velarion: false } },
          detect_reaper: { result: [{ install_path: '/opt/REAPER' }, { install_path: '/opt/REAPER-old' }] },
        },
      });
      await p.page.locator('[data-testid=boot-status]').waitFor();
      assert.equal(await text(p, '[data-testid=boot-status]'), 'Port 9876 is already in use');
      await p.page.getByRole('button', { name: 'Launch REAPER' }).click();
      const launch = await waitFor(async () => (await p.shellCalls()).find((c) => c.cmd === 'launch_reaper'), {
        what: 'launch_reaper',
      });
      assert.deepEqual(launch.args, { installPath: '/opt/REAPER' });
      const called = await cmds(p);
      assert.ok(called.indexOf('detect_reaper') < called.indexOf('launch_reaper'));
      await p.page.getByRole('button', { name: 'Continue without server' }).click();
      await toLayout(p);
    });

    // The saved folder when it still holds Live (also one detection misses), else the Live
    // detection finds.
    const LIVE_LAUNCHES = [
      {
        name: 'starts the installation the wizard set up, also one detection misses',
        saved: '/w/Live 12 Suite',
        validated: {
          valid: true,
          version: '12',
          remote_scripts_path: '/w/Live 12 Suite/Resources/MIDI Remote Scripts',
        },
        detected: { error: 'No Ableton Live installation found' },
        launched: '/w/Live 12 Suite',
      },
      {
        name: 'starts the Live detection finds when the saved folder no longer holds Live',
        saved: '/w/Live 11 Suite',
        validated: { valid: false, version: null, remote_scripts_path: null },
        detected: {
          result: [{ version: '12', install_path: '/d/Live 12 Suite', remote_scripts_path: '/d/Live 12 Suite/x' }],
        },
        launched: '/d/Live 12 Suite',
      },
    ];
    for (const row of LIVE_LAUNCHES) {
      it(`with Ableton Live, Launch ${row.name}`, async () => {
        const p = await app({
          config: {
            first_run_complete: true,
            selected_daw: 'ableton',
            app_mode: 'learn',
            ableton_path: `${row.saved}/Resources/MIDI Remote Scripts`,
          },
          auth: SIGNED_IN,
          commands: {
            start_server: { error: 'Address already in use' },
            check_connections: { result: { velarion: false } },
            validate_ableton_path: { result: { ...row.validated, install_path: row.saved, checks: [] } },
            detect_ableton: row.detected,
            launch_ableton: { result: null },
          },
        });
        await p.page.locator('[data-testid=boot-status]').waitFor();
        await p.page.getByRole('button', { name: 'Launch Ableton Live' }).click();
        const launch = await waitFor(async () => (await p.shellCalls()).find((c) => c.cmd === 'launch_ableton'), {
          what: 'launch_ableton',
        });
        assert.deepEqual(launch.args, { installPath: row.launched });
        const validated = (await p.shellCalls()).find((c) => c.cmd === 'validate_ableton_path');
        assert.deepEqual(validated.args, { path: row.saved });
        assert.equal(await p.page.locator('[data-testid=boot-launch-error]').count(), 0);
      });
    }

    it('a launch the desktop cannot make shows its reason', async () => {
      const noWine =
        'Failed to launch FL Studio: Wine is not installed (no wine or wine64 command, no /usr/lib/wine/wine64). ' +
        'Install the wine64 package (sudo apt install wine64) and try again.';
      const p = await app({
        config: { first_run_complete: true, selected_daw: 'flstudio', app_mode: 'learn' },
        auth: SIGNED_IN,
        commands: {
          start_server: { error: 'Address already in use' },
          check_connections: { result: { velarion: false } },
          detect_flstudio: { result: [{ install_path: '/w/FL Studio 2025' }] },
          launch_flstudio: { error: noWine },
        },
      });
      await p.page.locator('[data-testid=boot-status]').waitFor();
      await p.page.getByRole('button', { name: 'Launch FL Studio' }).click();
      await p.page.locator('[data-testid=boot-launch-error]').waitFor();
      assert.equal(await text(p, '[data-testid=boot-launch-error]'), noWine);
    });

    it('starts the real engine through the shell and shows its models in AI Model', async () => {
      const p = await app({ config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'learn' } });
      await toLayout(p);
      assert.equal(h.engine.running, true);
      await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the link to the engine' });
      await p.page.getByRole('tab', { name: 'Settings' }).click();
      await p.page.getByRole('tab', { name: 'AI Model' }).click();
      await p.page.getByText('Ollama not detected.').waitFor({ timeout: 15000 });
      await h.engine.stop();
    });
  });

  describe('layout', () => {
    const layoutScript = (mode) => ({
      config: { first_run_complete: true, selected_daw: 'ableton', app_mode: mode },
      auth: SIGNED_IN,
      commands: FAST_BOOT,
    });

    it('gives way to a bottom bar below 600 px', async () => {
      const p = await app(layoutScript('learn'), { viewport: { width: 500, height: 700 } });
      await toLayout(p);
      assert.equal(await visible(p, '[data-testid=bottom-bar]'), true);
      assert.equal(await p.page.locator('nav.rail').count(), 0);
      assert.deepEqual(await p.page.locator('[data-testid=bottom-bar] button').allInnerTexts(), [
        'Chat',
        'Learn',
        'Status',
        'Settings',
      ]);
    });

    it('in Create mode at 1300 px opens the panel and shows the Create tabs', async () => {
      const p = await app(layoutScript('create'), { viewport: { width: 1300, height: 800 } });
      await toLayout(p);
      await p.page.locator('[data-testid=context-panel]').waitFor();
      const tabs = await p.page.locator('nav.rail button.tab').evaluateAll((b) => b.map((x) => x.ariaLabel));
      assert.deepEqual(tabs, ['Chat', 'Sessions', 'Tools', 'Status', 'Settings']);
      // No DAW answers, so Status asks for attention.
      await p.page.locator('[data-testid=attention-dashboard]').waitFor();
      await p.page.locator('nav.rail [data-tab=sessions]').click();
      await p.page.getByRole('radio', { name: 'Learn' }).click();
      await waitFor(async () => (await p.page.locator('main').getAttribute('data-tab')) === 'learn', {
        what: 'the Learn tab',
      });
      assert.equal(await visible(p, '[data-testid=learn]'), true);
    });
  });

  describe('Strudel layout', () => {
    it('shows the transport state and toggles the chat panel with Escape', async () => {
      const p = await app({
        config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'create' },
        commands: FAST_BOOT,
      });
      await toLayout(p);
      assert.equal(await text(p, '[data-testid=strudel-state]'), 'Stopped');
      // Saved sessions are reachable here too in Create mode.
      assert.deepEqual(await p.page.locator('.panel-tabs [role=tab]').allInnerTexts(), [
        'Chat',
        'Sessions',
        'Tools',
        'Settings',
      ]);
      await p.page.keyboard.press('Escape');
      await p.page.getByRole('button', { name: 'Expand panel' }).waitFor();
      assert.equal(await p.page.locator('.panel-tabs').count(), 0);
      await p.page.keyboard.press('Escape');
      await p.page.getByRole('button', { name: 'Collapse panel' }).waitFor();
      // The Strudel frame runs in its own renderer process, and the browser routes a click by the
      // last frame the page drew: right after the panel opens, a click on its tabs can still land in
      // the Strudel frame that covered them. A person cannot click that fast, so the test clicks
      // again until the tab takes it.
      const tools = p.page.getByRole('tab', { name: 'Tools' });
      await waitFor(
        async () => {
          await tools.click();
          return (await tools.getAttribute('aria-selected')) === 'true';
        },
        { what: 'the Tools tab to take the click', intervalMs: 100 },
      );
      await p.page.locator('[data-testid=tools]').waitFor();
    });
  });

  it('a layout reached without a chosen mode asks for one over itself', async () => {
    const p = await app({ config: { first_run_complete: true, selected_daw: 'strudel' }, commands: FAST_BOOT });
    await toLayout(p);
    await p.page.locator('[data-testid=mode-selector]').waitFor();
    await p.page.getByRole('button', { name: /^Create/ }).click();
    await p.page.locator('[data-testid=mode-selector]').waitFor({ state: 'detached' });
    assert.equal((await p.get('config')).app_mode, 'create');
  });

  describe('mode', () => {
    it('a first choice sends the mode only, and so does a switch: each mode keeps its own conversation', async () => {
      const { p, engine } = await routedApp(h, {
        config: { first_run_complete: true, selected_daw: 'ableton' },
        commands: { ...FAST_BOOT, load_auth: { error: 'No saved auth' } },
      });
      open.push(p);
      await p.page.getByRole('button', { name: 'Continue without account (local AI only)' }).click();
      await p.page.getByText('How do you want to start?').waitFor();
      await p.page.getByRole('button', { name: /^Learn/ }).click();
      await toLayout(p);
      await waitFor(() => engine.got.includes('{"type":"set_app_mode","mode":"learn"}'), { what: 'set_app_mode' });
      const saved = (await p.shellCalls()).filter((c) => c.cmd === 'set_config');
      assert.equal(saved.at(-1).args.config.app_mode, 'learn');
      assert.ok(!engine.got.some((f) => f.includes('new_conversation')), engine.got.join('\n'));

      await p.page.getByRole('radio', { name: 'Create' }).click();
      await waitFor(() => engine.got.includes('{"type":"set_app_mode","mode":"create"}'), { what: 'set_app_mode' });
      assert.equal(await p.page.locator('[data-testid=mode-announcement]').textContent(), 'Switched to Create mode');
      // A later frame of the page comes after anything the switch sent.
      await p.act('getModels');
      await waitFor(() => engine.got.includes('{"type":"get_models"}'), { what: 'the next frame' });
      assert.ok(!engine.got.some((f) => f.includes('new_conversation')), engine.got.join('\n'));
    });
  });

  describe('sign-in', () => {
    const authScript = (extra = {}) => ({
      config: { first_run_complete: true, selected_daw: 'ableton', app_mode: 'learn' },
      commands: { ...FAST_BOOT, load_auth: { error: 'No saved auth' } },
      ...extra,
    });

    async function signInForm(p) {
      await p.page.getByRole('button', { name: 'Already have an account? Sign in' }).click();
      await p.page.getByPlaceholder('Email address').fill('me@example.com');
      await p.page.getByPlaceholder('Password').fill('password1');
      await p.page.getByRole('button', { name: 'Sign In' }).click();
    }

    it('shows the first e-mail error of a refused sign-in, then signs in and hands the token over', async () => {
      const { p, engine } = await routedApp(h, authScript());
      open.push(p);
      h.cloud.script('POST /api/login', [
        { status: 422, json: { errors: { email: ['bad e-mail', 'x'] } } },
        { status: 200, json: { user: USER, token: 'fresh-tok' } },
      ]);
      await signInForm(p);
      await p.page.getByText('bad e-mail').waitFor();
      await p.page.getByRole('button', { name: 'Sign In' }).click();
      await toLayout(p);
      const save = (await p.shellCalls()).find((c) => c.cmd === 'save_auth');
      assert.equal(save.args.token, 'fresh-tok');
      assert.deepEqual(JSON.parse(save.args.user), USER);
      const auth = await waitFor(() => engine.got.find((f) => f.includes('"set_auth_token"')), {
        what: 'set_auth_token',
      });
      assert.equal(JSON.parse(auth).token, 'fresh-tok');
    });

    for (const [status, cleared] of [
      [401, true],
      [503, false],
    ]) {
      it(`a saved sign-in answered ${status} by /user is ${cleared ? 'deleted' : 'kept'}`, async () => {
        h.cloud.script('GET /api/user', { status, json: { message: 'no' } });
        const p = await app(
          {
            config: { first_run_complete: true, selected_daw: 'ableton', app_mode: 'learn' },
            auth: SIGNED_IN,
            commands: FAST_BOOT,
          },
          { init: recordScreens },
        );
        // Boot hands over to the layout at once: the screens shown are read, not the current one.
        const shown = () => p.page.evaluate(() => window.__screensShown);
        await waitFor(async () => (await shown()).some((s) => s !== 'loading'), { what: 'the first screen' });
        assert.equal((await cmds(p)).includes('clear_auth'), cleared);
        const state = await p.get('authState');
        assert.equal(state.token, cleared ? null : 'saved-tok');
        if (!cleared) assert.equal(state.user.name, 'Saved User');
        const first = (await shown()).find((s) => s !== 'loading');
        assert.equal(first, cleared ? 'auth' : 'boot', `screens shown: ${(await shown()).join(', ')}`);
      });
    }

    for (const [url, opened] of [
      ['javascript:alert(1)', false],
      ['https://accounts.example.com/consent?x=1', true],
    ]) {
      it(`a browser sign-in with redirect ${url} ${opened ? 'opens it' : 'opens nothing'}`, async () => {
        h.cloud.script('POST /api/oauth/init', { status: 200, json: { state: 'st1', redirect_url: url } });
        h.cloud.script('GET /api/oauth/poll/st1', { status: 410, json: {} });
        const p = await app(authScript());
        await p.page.getByRole('button', { name: 'Continue with Google' }).click();
        await p.page.getByText('OAuth session expired. Please try again.').waitFor({ timeout: 10000 });
        const opener = (await p.shellCalls()).filter((c) => c.cmd === 'plugin:opener|open_url');
        assert.deepEqual(
          opener.map((c) => c.args.url),
          opened ? [url] : [],
        );
      });
    }
  });

  describe('settings', () => {
    const settingsScript = {
      config: { first_run_complete: true, selected_daw: 'ableton', app_mode: 'learn' },
      auth: SIGNED_IN,
      commands: FAST_BOOT,
    };

    async function openSettings(p) {
      await toLayout(p);
      await p.page.locator('nav.rail [data-tab=settings]').click();
      await p.page.locator('[data-testid=settings]').waitFor();
    }

    it('preferences that are not JSON become the defaults', async () => {
      const p = await app(settingsScript, {
        init: () => localStorage.setItem('velarion_preferences', 'not json'),
      });
      await toLayout(p);
      const prefs = await p.get('preferences');
      assert.equal(prefs.lessonTheme, 'moss');
      assert.equal(prefs.ttsRate, 1);
      const stored = await p.page.evaluate(() => JSON.parse(localStorage.getItem('velarion_preferences')));
      assert.deepEqual(stored, prefs);
    });

    it('lists local models with their sizes and warns below the recommended size', async () => {
      const { p, engine, send } = await routedApp(h, settingsScript);
      open.push(p);
      await openSettings(p);
      await p.page.getByRole('tab', { name: 'AI Model' }).click();
      await waitFor(() => engine.got.includes('{"type":"get_models"}'), { what: 'get_models' });
      send({
        type: 'models',
        ollama: {
          available: true,
          requires_setup: false,
          models: [
            { name: 'tiny:3b', size: 3999999999, modified_at: '' },
            { name: 'big:14b', size: 4920000000, modified_at: '' },
          ],
        },
        proxy: { available: false, model: '' },
        gemini: { available: false, model: '' },
        active: null,
      });
      const tiny = p.page.locator('[data-model="tiny:3b"]');
      const big = p.page.locator('[data-model="big:14b"]');
      await tiny.waitFor();
      assert.match(await tiny.innerText(), /⚠/);
      assert.doesNotMatch(await big.innerText(), /⚠/);
      assert.match(await big.innerText(), /4\.9 GB/);
      await tiny.click();
      await p.page.getByText('is below the recommended size for tool calling').waitFor();
      await p.page.getByRole('button', { name: 'Use Anyway' }).click();
      await waitFor(() => engine.got.includes('{"type":"set_model","provider":"ollama","model":"tiny:3b"}'), {
        what: `set_model in ${engine.got.join(' ')}`,
      });
      assert.equal((await p.get('preferences')).provider, 'ollama');
    });

    it('the tab rail wraps with the arrows, and Reset reads its labels by the clock', async () => {
      const { p, engine } = await routedApp(h, settingsScript);
      open.push(p);
      await openSettings(p);
      await p.page.getByRole('tab', { name: 'Account' }).focus();
      await p.page.keyboard.press('ArrowUp');
      assert.equal(await p.page.getByRole('tab', { name: 'Help' }).getAttribute('aria-selected'), 'true');
      assert.equal(await p.page.evaluate(() => document.activeElement?.textContent?.trim()), 'Help');
      await p.page.keyboard.press('Home');
      assert.equal(await p.page.getByRole('tab', { name: 'Account' }).getAttribute('aria-selected'), 'true');

      await p.page.getByRole('tab', { name: 'Developer' }).click();
      await p.page.getByRole('switch', { name: 'Developer mode' }).click();
      await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the link' });
      const reset = p.page.locator('button', { hasText: /^(Reset|Resetting\.\.\.|Done)$/ });
      await reset.click();
      await waitFor(() => engine.got.includes('{"type":"reset_progress"}'), { what: 'reset_progress' });
      const seen = [await reset.innerText()];
      for (const label of ['Done', 'Reset']) {
        await waitFor(async () => (await reset.innerText()) === label, { timeoutMs: 5000, what: label });
        seen.push(label);
      }
      assert.deepEqual(seen, ['Resetting...', 'Done', 'Reset']);
    });

    it('Help shows the third-party notice, and the Strudel source it names is served beside it', async () => {
      const { p } = await routedApp(h, settingsScript);
      open.push(p);
      await openSettings(p);
      await p.page.getByRole('tab', { name: 'Help' }).click();
      await p.page.getByText('Third-party licences').click();
      const notice = p.page.getByTestId('third-party-notices');
      await notice.waitFor();
      const text = await notice.innerText();
      const strudel = text.match(/^@strudel\/core \S+\nLicence: AGPL-3\.0-or-later\nSource: (\S+\.tgz)$/m);
      assert.ok(strudel, text.slice(0, 2000));
      assert.match(text, /GNU AFFERO GENERAL PUBLIC LICENSE/);
      // A gzip archive, not the page a static server answers unknown paths with.
      const head = await p.page.evaluate(async (url) => {
        const r = await fetch(url);
        return [r.status, ...new Uint8Array(await r.arrayBuffer()).slice(0, 2)];
      }, strudel[1]);
      assert.deepEqual(head, [200, 0x1f, 0x8b]);
    });
  });

  describe('update banner', () => {
    const updateScript = (extra) => ({
      config: { first_run_complete: true, selected_daw: 'ableton', app_mode: 'learn' },
      auth: SIGNED_IN,
      commands: { ...FAST_BOOT, 'plugin:updater|check': { result: { version: '1.2.0', body: 'Fixes' } }, ...extra },
    });

    it('offers an update and hides it on Later', async () => {
      const p = await app(updateScript());
      await toLayout(p);
      const banner = p.page.locator('.update-banner');
      await banner.waitFor({ timeout: 10000 });
      assert.equal(await banner.innerText().then((t) => t.split('\n')[0]), 'Velarion v1.2.0 is available.');
      await p.page.getByRole('button', { name: 'Dismiss update' }).click();
      assert.equal(await banner.count(), 0);
    });

    it('shows the download progress', async () => {
      const p = await app(updateScript(), {
        init: () => {
          window.__velarionShellScript.commands['plugin:updater|download_and_install'] = async ({ onEvent }) => {
            const t = window.__velarionTest;
            await t.emit(onEvent, { event: 'Started', data: { contentLength: 200 } });
            await t.emit(onEvent, { event: 'Progress', data: { chunkLength: 100 } });
            return new Promise(() => {});
          };
        },
      });
      await toLayout(p);
      await p.act('checkForUpdate');
      await p.page.getByRole('button', { name: 'Update Now' }).click();
      await p.page.getByText('Downloading update... 50%').waitFor();
    });

    it('shows a failed install', async () => {
      const p = await app(updateScript({ 'plugin:updater|download_and_install': { error: 'boom' } }));
      await toLayout(p);
      await p.act('checkForUpdate');
      await p.page.getByRole('button', { name: 'Update Now' }).click();
      await p.page.getByText('Update failed: boom').waitFor();
    });
  });
});
