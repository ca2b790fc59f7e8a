// The set-up screens: the first-run wizard in the main window, the guide in the overlay
// window (both pages of one browser context, events relayed by the test back end), the
// instrument set-up dialog and the sound check against the real engine.
import { afterEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_URL, openPage, waitFor } from '../harness.mjs';
import { suiteHarness } from '../suite.mjs';

/** Runs in the page before its code: the platform store then reads Windows. */
const windowsInit = () =>
  Object.defineProperty(navigator, 'userAgent', {
    get: () => 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0',
  });

const FL = { version: '2025', install_path: '/fx/FL Studio 2025', script_dir: '/fx/Hardware' };
const ABLETON = {
  version: '12 Suite',
  install_path: '/fx/Live 12 Suite',
  remote_scripts_path: '/fx/Live 12 Suite/Resources/MIDI Remote Scripts',
  user_library_path: '/fx/User Library',
};
const REAPER = [{ version: 'Unknown', install_path: '/fx/reaper', resource_path: '/fx/reaper-res' }];
const REAPER_BUSY = 'REAPER is running and the extension needs updating. Close REAPER, then retry.';

// A saved sign-in, Learn mode, on `daw`.
const signedInLearn = (daw) => ({
  config: { first_run_complete: true, selected_daw: daw, app_mode: 'learn' },
  auth: { token: 'saved-tok', user: JSON.stringify({ id: 7, name: 'Saved User', email: 'saved@example.com' }) },
});
const progressLabel = (p) => p.page.locator('[role=progressbar]').getAttribute('aria-label');
const callsOf = async (p, cmd) => (await p.shellCalls()).filter((c) => c.cmd === cmd);
const see = (p, text, timeout = 10000) => p.page.getByText(text, { exact: true }).first().waitFor({ timeout });

describe('set-up screens', () => {
  const h = suiteHarness({ engine: false }, { resetCloud: true });
  const { open } = h;
  afterEach(async () => {
    await h.engine.stop();
  });

  async function wizard(script = {}, options = {}) {
    const p = await openPage(h.browser, script, { app: true, ...options });
    open.push(p);
    await p.page.locator('[data-testid=installer]').waitFor();
    return p;
  }

  async function choose(p, daw) {
    await p.page.getByRole('button', { name: 'Get Started' }).click();
    await p.page.locator(`[data-daw=${daw}]`).click();
  }

  /** A second page in the same browser context, as the overlay window is beside main. */
  async function overlayBeside(p, script, init) {
    const page = await p.context.newPage();
    await page.addInitScript((s) => {
      window.__velarionShellScript = s;
    }, script);
    if (init) await page.addInitScript(init);
    await page.goto(`${PAGE_URL}?window=overlay`);
    await page.locator('[data-testid=setupoverlay]').waitFor();
    return page;
  }

  it('the Strudel card saves the choice with one command and goes to sign-in', async () => {
    const p = await wizard();
    await p.page.getByRole('button', { name: 'Get Started' }).click();
    const before = (await p.shellCalls()).length;
    await p.page.locator('[data-daw=strudel]').click();
    await waitFor(async () => (await p.page.locator('.app').getAttribute('data-screen')) === 'auth', {
      what: 'the sign-in screen',
    });
    const calls = (await p.shellCalls()).slice(before);
    assert.deepEqual(
      calls.map((c) => c.cmd),
      ['set_config'],
    );
    assert.equal(calls[0].args.config.first_run_complete, true);
    assert.equal(calls[0].args.config.selected_daw, 'strudel');
  });

  it('REAPER: found without a version, install refused while it runs, Retry installs', async () => {
    const p = await wizard({
      commands: {
        detect_reaper: { result: REAPER },
        install_reaper_extension: { sequence: [{ error: REAPER_BUSY }, { result: null }] },
        check_connections: { result: { reaper: false } },
      },
    });
    await choose(p, 'reaper');
    await see(p, 'Found REAPER');
    await see(p, 'Installation Failed');
    await see(p, REAPER_BUSY);
    assert.deepEqual(
      (await callsOf(p, 'install_reaper_extension')).map((c) => c.args),
      [{ resourcePath: '/fx/reaper-res' }],
    );
    await p.page.getByRole('button', { name: 'Retry' }).click();
    await see(p, 'Extension installed');
    await see(p, 'The Velarion extension has been installed. Launch REAPER to get started.');
  });

  it('FL Studio on Windows: ten dots, the services text, skip to the MIDI settings, a good test', async () => {
    const p = await wizard(
      {
        commands: {
          install_fl_script: { result: null },
          check_midi_services: { result: false },
          verify_fl_connection: { result: true },
        },
      },
      { init: windowsInit },
    );
    // Detection answers late, so that the detect step's dots can be read.
    await p.page.evaluate((fl) => {
      window.__velarionShellScript.commands.detect_flstudio = () =>
        new Promise((r) => (window.__releaseDetect = () => r([fl])));
    }, FL);
    await p.page.getByRole('button', { name: 'Get Started' }).click();
    assert.equal(await progressLabel(p), 'Setup progress: step 2 of 8');
    await p.page.locator('[data-daw=flstudio]').click();
    await waitFor(async () => (await progressLabel(p)) === 'Setup progress: step 3 of 10', { what: 'step 3 of 10' });
    await p.page.evaluate(() => window.__releaseDetect());
    await see(p, 'Found FL Studio 2025');
    await see(p, 'MIDI services not available. Windows 11 with Windows MIDI Services is required.');
    await p.page.getByRole('button', { name: 'Skip for now' }).click();
    await see(p, 'FL Studio MIDI Settings');
    await p.page.getByRole('button', { name: 'Test Connection' }).click();
    await see(p, 'FL Studio responded!');
    await p.page.getByRole('button', { name: 'Continue' }).waitFor();
  });

  it('FL Studio on Linux takes the Windows flow with the ALSA text and reaches the bridge step', async () => {
    const missingBridge =
      'Velarion AI Bridge_x64.dll not found in /opt/velarion/share/velarion/resources. Build the bridge (the ' +
      'velarion_stage_fl_bridge target, with mingw-w64) or put it in Velarion_FL_Bridge of the folder ' +
      'VELARION_RESOURCE_DIR names.';
    const p = await wizard({
      commands: {
        detect_flstudio: { result: [FL] },
        install_fl_script: { result: null },
        check_midi_services: { result: false },
        install_fl_bridge: { error: missingBridge },
      },
    });
    await choose(p, 'flstudio');
    await see(p, 'MIDI services not available. The ALSA MIDI sequencer is required.');
    await p.page.getByRole('button', { name: 'Skip for now' }).click();
    await p.page.getByRole('button', { name: "I'll configure this later" }).click();
    await see(p, 'Load Velarion AI Bridge');
    // What the installer said, the missing file by name.
    await see(p, missingBridge);
    assert.equal(await progressLabel(p), 'Setup progress: step 7 of 10');
    assert.equal(await p.page.locator('.dots .dot').count(), 10);
    assert.deepEqual(
      (await callsOf(p, 'install_fl_bridge')).map((c) => c.args),
      [{ installPath: FL.install_path }],
    );
  });

  describe('verify step', () => {
    const toVerify = async (commands) => {
      const p = await wizard({
        commands: {
          detect_reaper: { result: REAPER },
          install_reaper_extension: { result: null },
          ...commands,
        },
      });
      await choose(p, 'reaper');
      await p.page.getByRole('button', { name: 'Continue' }).click({ timeout: 10000 });
      await see(p, 'Verifying Setup');
      return p;
    };

    it('a port held by another program reads as the port message', async () => {
      const p = await toVerify({ start_server: { error: 'bind failed (os error 10048)' } });
      await see(p, 'Port 9876 is already in use. Close the other application and click Retry.');
      await see(p, 'Could not start the server automatically.');
    });

    it('an engine that never answers fails after 15 s with the log hint', async () => {
      const p = await toVerify({ start_server: { result: 1 }, check_connections: { result: { velarion: false } } });
      await see(p, 'Server started, waiting for it to be ready...');
      await see(p, 'Server did not start. Check ~/.velarion/logs/server.log for details.', 20000);
      assert.equal((await callsOf(p, 'check_connections')).length, 1 + 5);
      await p.page.getByRole('button', { name: 'Retry' }).waitFor();
    });

    it('a failed launch leaves the server line green and shows only the launch error', async () => {
      const refused =
        'Failed to launch REAPER: Application could not be started, or no application associated with the ' +
        'specified file.';
      const p = await toVerify({
        start_server: { result: 1 },
        check_connections: { result: { velarion: true } },
        launch_reaper: { error: refused },
      });
      await see(p, 'Server is ready');
      await p.page.getByRole('button', { name: 'Launch REAPER' }).click();
      await see(p, refused);
      await see(p, 'Server is ready');
      assert.equal(await p.page.getByText('Could not start the server automatically.').count(), 0);
      assert.equal(await p.page.getByRole('button', { name: 'Retry' }).count(), 0);
      assert.equal(await p.page.getByRole('alert').count(), 1);
      await p.page.getByRole('status', { name: 'Velarion Server: connected' }).waitFor();
    });

    const layoutCases = [
      ['two monitors recommend the multi-monitor layout', { result: [{}, {}] }, 2],
      ['a failing monitor call counts one', { error: 'no monitors' }, 1],
    ];
    for (const [name, monitors, count] of layoutCases) {
      it(name, async () => {
        const p = await toVerify({
          start_server: { result: 1 },
          check_connections: { result: { velarion: true } },
          'plugin:window|available_monitors': monitors,
        });
        await p.page.getByRole('button', { name: 'Continue' }).click({ timeout: 10000 });
        await see(p, 'All systems go!');
        const text =
          count === 2
            ? 'We detected 2 monitors. A dual-monitor layout works great.'
            : "We detected 1 monitor. Here's how to arrange your windows side by side.";
        await see(p, text);
        const recommended = await p.page.locator('.layout-card.recommended').getAttribute('data-layout');
        assert.equal(recommended, count === 2 ? 'multi' : 'single');
        assert.match(
          await p.page.locator('.layout-card.recommended').innerText(),
          new RegExp(`${count === 2 ? 'Multi-Monitor' : 'Single Monitor'}\\s+Recommended`),
        );
        await p.page.getByRole('button', { name: 'Continue' }).click();
        await p.page.getByRole('button', { name: 'Start Learning' }).click();
        await waitFor(async () => (await p.page.locator('.app').getAttribute('data-screen')) === 'auth', {
          what: 'the sign-in screen',
        });
        const saved = (await callsOf(p, 'set_config')).at(-1).args.config;
        assert.equal(saved.first_run_complete, true);
        assert.equal(saved.selected_daw, 'reaper');
      });
    }
  });

  it('guide window: FL Studio on Windows polls, moves on, and Skip reports and hides', async () => {
    const p = await openPage(
      h.browser,
      {
        commands: {
          check_connections: { sequence: [{ result: { flstudio: false } }, { result: { flstudio: true } }] },
        },
      },
      { app: true, query: '?window=overlay', init: windowsInit },
    );
    open.push(p);
    await p.page.evaluate(() => window.__velarionTest.collect('overlay-done'));
    await p.page.evaluate(() => window.__velarionTest.emit('overlay-init', { daw: 'flstudio' }));
    await see(p, 'Step 1 of 5');
    await see(p, 'Open FL Studio -- done!');
    await see(p, 'Step 2 of 5');
    assert.equal((await callsOf(p, 'check_connections')).length, 2);
    // This step's table names a picture, but the bundle carries none: nothing offers to show it.
    assert.equal(await p.page.getByRole('heading', { name: 'Open MIDI Settings' }).count(), 1);
    assert.equal(await p.page.getByRole('button', { name: 'Show me' }).count(), 0);
    assert.equal(await p.page.locator('[data-testid=setupoverlay] img').count(), 0);
    const sizes = (await callsOf(p, 'plugin:window|set_size')).map((c) => [c.args.label, c.args.value.Logical]);
    assert.ok(!sizes.some(([, s]) => s.height === 580), JSON.stringify(sizes));
    await p.page.getByRole('button', { name: 'Skip' }).click();
    await waitFor(async () => (await callsOf(p, 'plugin:window|hide')).length === 1, { what: 'the window to hide' });
    assert.deepEqual((await callsOf(p, 'plugin:window|hide'))[0].args, { label: 'setup-overlay' });
    const done = await p.page.evaluate(() => window.__velarionEvents['overlay-done']);
    assert.deepEqual(done, [{ success: false, skipped: true }]);
  });

  it('"Guide me through it" opens the guide beside main, launches once and returns to verify', async () => {
    const p = await wizard({
      commands: {
        detect_ableton: { result: [ABLETON] },
        install_remote_script: { result: null },
        install_m4l_vst_bridge: { result: null },
        check_connections: { result: { ableton: false, velarion: true } },
        'plugin:window|get_all_windows': { result: ['main', 'setup-overlay'] },
        launch_ableton: { result: null },
        start_server: { result: 1 },
      },
    });
    const guide = await overlayBeside(p, { commands: { check_connections: { result: { ableton: false } } } });
    await choose(p, 'ableton');
    await see(p, 'Configure Ableton');
    assert.deepEqual(
      (await callsOf(p, 'install_remote_script')).map((c) => c.args),
      [{ remoteScriptsPath: ABLETON.remote_scripts_path }],
    );
    await p.page.evaluate(() => window.__velarionTest.collect('overlay-init'));
    const before = (await p.shellCalls()).length;
    await p.page.getByRole('button', { name: 'Guide me through it' }).click();
    await guide.getByText('Step 1 of 3', { exact: true }).waitFor();
    await guide.getByText('Open Ableton Live', { exact: true }).waitFor();
    await waitFor(async () => (await callsOf(p, 'plugin:window|set_focus')).length === 1, { what: 'focus' });
    const opening = (await p.shellCalls()).slice(before).map((c) => [c.cmd, c.args.label ?? c.args.event]);
    assert.deepEqual(opening, [
      ['plugin:window|minimize', 'main'],
      ['plugin:window|get_all_windows', undefined],
      ['plugin:event|emit', 'overlay-init'],
      ['plugin:window|show', 'setup-overlay'],
      ['plugin:window|set_focus', 'setup-overlay'],
    ]);
    assert.deepEqual(await p.page.evaluate(() => window.__velarionEvents['overlay-init']), [{ daw: 'ableton' }]);
    await p.page.getByRole('button', { name: 'Guide active...' }).waitFor();

    await guide.getByRole('button', { name: 'Launch Ableton' }).click();
    await waitFor(async () => (await callsOf(p, 'launch_ableton')).length === 1, { what: 'launch_ableton' });
    await guide.getByRole('button', { name: 'Skip' }).click();
    await see(p, 'Verifying Setup');
    assert.deepEqual(
      (await callsOf(p, 'launch_ableton')).map((c) => c.args),
      [{ installPath: ABLETON.install_path }],
    );
    const restore = (await p.shellCalls()).filter((c) => c.cmd === 'plugin:window|unminimize');
    assert.deepEqual(
      restore.map((c) => c.args),
      [{ label: 'main' }],
    );
  });

  it('the instrument set-up dialog lists roles, offers only https links and answers its buttons', async () => {
    const p = await openPage(h.browser, {});
    open.push(p);
    await p.page.evaluate(() =>
      window.__velarionTest.mountInstrumentSetup('Bass Basics', {
        bass: { available: false, instrument: null, builtin: false, options: [] },
        keys: {
          available: false,
          instrument: null,
          builtin: false,
          options: [{ name: 'Sneaky', builtin: false, free: true, download_url: 'javascript:x', setup_notes: '' }],
        },
        theremin: {
          available: false,
          instrument: null,
          builtin: false,
          options: [
            {
              name: 'Surge XT',
              builtin: false,
              free: false,
              download_url: 'https://example.com/surge',
              setup_notes: 'Load it as VST3',
            },
          ],
        },
      }),
    );
    const dialog = p.page.getByRole('dialog', { name: 'Instrument setup needed' });
    await dialog.waitFor();
    const row = (role) => p.page.locator(`[data-role=${role}]`);
    assert.match(await row('bass').innerText(), /Bass Instrument[\s\S]*No recommendations available/);
    assert.equal(await row('bass').locator('a').count(), 0);
    assert.match(await row('keys').innerText(), /Keys \/ Synth[\s\S]*Recommended: Sneaky[\s\S]*Free/);
    assert.equal(await row('keys').locator('a').count(), 0);
    assert.match(await row('theremin').innerText(), /🎵[\s\S]*theremin[\s\S]*Surge XT[\s\S]*Load it as VST3/);
    assert.doesNotMatch(await row('theremin').innerText(), /Free/);
    assert.match(await dialog.innerText(), /"Bass Basics" needs instruments that weren't found in your DAW\./);
    await row('theremin').getByRole('link', { name: 'Get' }).click();
    assert.deepEqual(
      (await callsOf(p, 'plugin:opener|open_url')).map((c) => c.args),
      [{ url: 'https://example.com/surge' }],
    );
    await p.page.getByRole('button', { name: 'Start Anyway →' }).click();
    await p.page.locator('.card h2').click();
    await p.page.mouse.click(5, 5);
    await p.page.getByRole('button', { name: 'Go Back' }).click();
    assert.deepEqual(await p.page.evaluate(() => window.__instrumentSetupCalls), ['start', 'dismiss', 'dismiss']);
  });

  it('Sound Check in Settings asks the real engine and shows its empty answer', async () => {
    const p = await openPage(h.browser, signedInLearn('ableton'), { app: true });
    open.push(p);
    await p.page.locator('[data-testid=layout]').waitFor({ timeout: 20000 });
    await waitFor(() => p.act('isWsConnected'), { what: 'the engine link' });
    await p.page.locator('nav.rail [data-tab=settings]').click();
    await p.page.getByRole('tab', { name: 'Audio' }).click();
    const panel = p.page.locator('[data-testid=soundcheck]');
    await panel.getByText('Connected', { exact: true }).waitFor();
    assert.equal(await panel.locator('.daw').innerText(), 'Unknown');
    assert.equal(await panel.locator('[data-role]').count(), 0);
    assert.equal(p.frames.filter((f) => f.text === '{"type":"sound_check"}').length, 1);
    const result = await p.get('soundCheck');
    assert.deepEqual([result.daw, result.roles], ['Unknown', {}]);
  });

  it('with Strudel the Sound Check tells its sounds are built in, with no DAW or plug-in text', async () => {
    const p = await openPage(h.browser, signedInLearn('strudel'), { app: true });
    open.push(p);
    await p.page.locator('[data-testid=layout]').waitFor({ timeout: 20000 });
    await p.page.getByRole('tab', { name: 'Settings' }).click();
    await p.page.getByRole('tab', { name: 'Audio' }).click();
    const panel = p.page.locator('[data-testid=soundcheck]');
    await panel.getByText('Built in', { exact: true }).waitFor();
    const text = await panel.innerText();
    assert.match(text, /^Strudel/);
    assert.doesNotMatch(text, /Unknown|Connected|Install plugins|Rescan/);
  });
});
