import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { platform, type Platform } from './platform';
import { createInstaller, flowOf, verifyErrorText, type InstallerDeps, type Screen, type SetupDaw } from './installer';
import { defaultConfig, type VelarionConfig } from './config';
import {
  abletonStepsFor,
  createGuide,
  flstudioStepsFor,
  flstudioSteps,
  safeDownloadUrl,
  withShippedPictures,
  type GuideDeps,
} from './overlay';
import { FakeSocket } from '../../test/fakeSocket';
import { resetAll } from '../../test/reset';
import { connectWebSocket } from '../engine/link';
import { requestSoundCheck, soundCheck } from './education';

type Answer = (args: Record<string, unknown>) => unknown;

/** A scripted shell: answers by command (a function may throw), records every call. */
function fakeDeps(answers: Record<string, Answer> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const emitted: { event: string; payload: unknown }[] = [];
  const saved: VelarionConfig[] = [];
  const report = vi.fn();
  const call = async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    return a ? await a(args) : null;
  };
  const deps: InstallerDeps = {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => call(cmd, args) as Promise<T>,
    emit: async (event, payload) => {
      emitted.push({ event, payload });
      for (const h of listeners.get(event) ?? []) h(payload);
    },
    listen: (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    windows: {
      minimize: async (label) => void (await call('minimize', { label })),
      unminimize: async (label) => void (await call('unminimize', { label })),
      setFocus: async (label) => void (await call('set_focus', { label })),
      show: async (label) => void (await call('show', { label })),
      allWindows: () => call('get_all_windows'),
      availableMonitors: () => call('available_monitors'),
    },
    openDialog: (options) => call('dialog_open', { options }) as Promise<string | null>,
    openUrl: async (url) => void (await call('open_url', { url })),
    readConfig: () => defaultConfig(),
    saveConfig: async (record) => {
      saved.push(record);
      await call('set_config', { config: record });
    },
    report,
    warn: () => {},
  };
  const fire = (event: string, payload: unknown) => {
    for (const h of [...(listeners.get(event) ?? [])]) h(payload);
  };
  return { deps, calls, emitted, saved, report, fire, cmds: () => calls.map((c) => c.cmd) };
}

const fail = (text: string) => () => {
  throw new Error(text);
};

const ABLETON = {
  version: '12 Suite',
  install_path: '/fx/Live 12 Suite',
  remote_scripts_path: '/fx/Live 12 Suite/Resources/MIDI Remote Scripts',
  user_library_path: '/fx/User Library',
};
const FL = { version: '2025', install_path: '/fx/FL Studio 2025', script_dir: '/fx/Hardware' };

/** Lets the promise chains of the wizard run without moving the clock. */
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('installer flows', () => {
  const cases: [SetupDaw | null, boolean, number, Partial<Record<Screen, number>>][] = [
    [null, true, 8, { verify: 6, done: 8 }],
    ['ableton', true, 8, { dawConfig: 5, verify: 6, layout: 7, done: 8 }],
    ['reaper', false, 8, { verify: 6, done: 8 }],
    ['flstudio', true, 10, { flMidiSettings: 6, flBridge: 7, verify: 8, layout: 9, done: 10 }],
    ['flstudio', false, 9, { flMidiSettings: 6, verify: 7, layout: 8, done: 9 }],
  ];
  it.each(cases)('%s (Windows-like host %s) has %d steps', (daw, windowsLike, total, steps) => {
    const flow = flowOf(daw, windowsLike);
    expect(flow.length).toBe(total);
    for (const [screen, n] of Object.entries(steps)) expect(flow.indexOf(screen as Screen) + 1).toBe(n);
    if (!windowsLike) expect(flow).not.toContain('flBridge');
  });

  it('FL Studio on Linux takes the bridge step and ends on step 10', async () => {
    const f = fakeDeps({
      detect_flstudio: () => [FL],
      check_midi_services: () => true,
      verify_fl_midi_ports: () => true,
    });
    const w = createInstaller(() => {}, 'linux', f.deps);
    await w.selectDaw('flstudio');
    await vi.advanceTimersByTimeAsync(1200); // interlude, then the install starts
    await vi.advanceTimersByTimeAsync(1200); // interlude, MIDI set-up starts
    await vi.advanceTimersByTimeAsync(1200);
    expect(w.screen()).toBe('flMidiSettings');
    w.goTo('flBridge');
    await settle();
    expect(f.calls.at(-1)).toEqual({ cmd: 'install_fl_bridge', args: { installPath: FL.install_path } });
    expect(w.totalSteps()).toBe(10);
    w.dispose();
  });
});

describe('installer choices and errors', () => {
  it('Strudel saves the choice with one command and ends', async () => {
    const f = fakeDeps();
    const done = vi.fn();
    const w = createInstaller(done, 'linux', f.deps);
    await w.selectDaw('strudel');
    expect(f.cmds()).toEqual(['set_config']);
    expect(f.saved[0]).toMatchObject({ first_run_complete: true, selected_daw: 'strudel' });
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('a failed path validation is reported without the typed folder', async () => {
    const f = fakeDeps({
      detect_ableton: fail('No Ableton Live installation found'),
      validate_ableton_path: fail('boom'),
    });
    const w = createInstaller(() => {}, 'windows', f.deps);
    await w.selectDaw('ableton');
    w.setCustomPath('  /home/someone/Ableton  ');
    await w.validateCustomPath();
    expect(f.calls.at(-1)).toEqual({ cmd: 'validate_ableton_path', args: { path: '/home/someone/Ableton' } });
    expect(get(w.state).error).toBe('boom');
    expect(f.report).toHaveBeenCalledTimes(1);
    expect(f.report.mock.calls[0]).toHaveLength(2);
    expect(f.report.mock.calls[0][0]).toBe('validate_ableton_path');
    expect(JSON.stringify(f.report.mock.calls)).not.toContain('someone');
  });

  it('a validated folder is installed into without the Max for Live bridge', async () => {
    const f = fakeDeps({
      detect_ableton: fail('No Ableton Live installation found'),
      validate_ableton_path: () => ({
        valid: true,
        version: '',
        install_path: '/fx/Live',
        remote_scripts_path: '/fx/Live/Resources/MIDI Remote Scripts',
        checks: [],
      }),
      check_connections: () => ({ ableton: true }),
    });
    const w = createInstaller(() => {}, 'windows', f.deps);
    await w.selectDaw('ableton');
    w.setCustomPath('/fx/Live');
    await w.validateCustomPath();
    w.acceptCustomPath();
    expect(get(w.state).successMsg).toBe('Ableton Live Unknown located');
    await vi.advanceTimersByTimeAsync(1200);
    expect(f.cmds()).toContain('install_remote_script');
    expect(f.cmds()).not.toContain('install_m4l_vst_bridge');
    expect(f.calls.find((c) => c.cmd === 'install_remote_script')?.args).toEqual({
      remoteScriptsPath: '/fx/Live/Resources/MIDI Remote Scripts',
    });
    expect(get(w.state)).toMatchObject({ successMsg: 'Remote Script installed', abletonWasRunning: true });
    w.dispose();
  });

  it.each([
    ['linux' as Platform, 'MIDI services not available. The ALSA MIDI sequencer is required.'],
    ['windows' as Platform, 'MIDI services not available. Windows 11 with Windows MIDI Services is required.'],
  ])('missing MIDI services on %s read as the platform says and are not reported', async (os, text) => {
    const f = fakeDeps({ detect_flstudio: () => [FL], check_midi_services: () => false });
    const w = createInstaller(() => {}, os, f.deps);
    await w.selectDaw('flstudio');
    await vi.advanceTimersByTimeAsync(2400);
    expect(get(w.state).error).toBe(text);
    expect(f.cmds()).not.toContain('create_midi_loopback');
    expect(f.report).not.toHaveBeenCalled();
    w.skipMidiSetup();
    expect(w.screen()).toBe('flMidiSettings');
    w.dispose();
  });

  it.each([
    [
      'Address already in use: 127.0.0.1:9876 is held by x (pid 4)',
      'Port 9876 is already in use. Close the other application and click Retry.',
    ],
    ['os error 10048', 'Port 9876 is already in use. Close the other application and click Retry.'],
    ['Go server binary not found. Set ...', 'Server binary not found. Try reinstalling the application.'],
    ['something else', 'something else'],
    [42, 'Verification failed'],
  ])('a start failure %s reads %s', (error, text) => {
    expect(verifyErrorText(typeof error === 'string' ? new Error(error) : error)).toBe(text);
  });

  it('an engine that never answers fails the verify step after 15 s of waiting', async () => {
    const f = fakeDeps({ start_server: () => 1, check_connections: () => ({ velarion: false }) });
    const w = createInstaller(() => {}, 'linux', f.deps);
    const run = w.verifySetup();
    await vi.advanceTimersByTimeAsync(14999);
    expect(get(w.state)).toMatchObject({ loading: true, error: '' });
    await vi.advanceTimersByTimeAsync(1);
    await run;
    expect(get(w.state)).toMatchObject({
      loading: false,
      serverStatus: '',
      error: 'Server did not start. Check ~/.velarion/logs/server.log for details.',
    });
    expect(f.cmds().filter((c) => c === 'check_connections')).toHaveLength(5);
    expect(f.report).not.toHaveBeenCalled();
  });
});

describe('installer launch', () => {
  // The verify step's server line and Retry read `error`; a launch's outcome is its own.
  it('a failed launch on a running server leaves the server as it was and keeps only its own error', async () => {
    const refused = 'Failed to launch REAPER: Application could not be started, or no application associated.';
    const f = fakeDeps({
      detect_reaper: () => [{ version: '7.22', install_path: '/fx/REAPER', resource_path: '/fx/cfg' }],
      start_server: () => 1,
      check_connections: () => ({ velarion: true }),
      install_reaper_extension: () => null,
      launch_reaper: fail(refused),
    });
    const w = createInstaller(() => {}, 'linux', f.deps);
    await w.selectDaw('reaper');
    await vi.advanceTimersByTimeAsync(2400);
    expect(w.screen()).toBe('dawConfig');
    const verifying = w.verifySetup();
    await vi.advanceTimersByTimeAsync(1000);
    await verifying;
    expect(get(w.state)).toMatchObject({ serverStatus: 'Server is ready', error: '', launchError: '' });
    await w.launchReaper();
    expect(get(w.state)).toMatchObject({
      serverStatus: 'Server is ready',
      error: '',
      launchError: refused,
      launchingDaw: false,
    });
    expect(get(w.state).connections.velarion).toBe(true);
    // The next launch starts clean.
    const launching = w.launchReaper();
    expect(get(w.state).launchError).toBe('');
    await vi.advanceTimersByTimeAsync(0);
    await launching;
    w.dispose();
  });
});

describe('installer guide window', () => {
  async function atConfigure(answers: Record<string, Answer>) {
    const f = fakeDeps({ detect_ableton: () => [ABLETON], ...answers });
    const w = createInstaller(() => {}, 'windows', f.deps);
    await w.selectDaw('ableton');
    await vi.advanceTimersByTimeAsync(2400);
    expect(w.screen()).toBe('dawConfig');
    return { f, w };
  }

  it('opens the guide, launches the DAW once per request and returns on done', async () => {
    const { f, w } = await atConfigure({ get_all_windows: () => ['main', 'setup-overlay'] });
    const opening = w.showSetupOverlay('verify');
    await vi.advanceTimersByTimeAsync(50);
    await opening;
    const guideCalls = f.cmds().slice(f.cmds().indexOf('minimize'));
    expect(guideCalls).toEqual(['minimize', 'get_all_windows', 'show', 'set_focus']);
    expect(f.emitted).toEqual([{ event: 'overlay-init', payload: { daw: 'ableton' } }]);
    expect(get(w.state).overlayActive).toBe(true);

    f.fire('overlay-launch-daw', {});
    await settle();
    expect(f.calls.filter((c) => c.cmd === 'launch_ableton')).toEqual([
      { cmd: 'launch_ableton', args: { installPath: ABLETON.install_path } },
    ]);
    f.fire('overlay-done', { success: false, skipped: true });
    await settle();
    expect(get(w.state).overlayActive).toBe(false);
    expect(w.screen()).toBe('verify');
    expect(f.calls.filter((c) => c.cmd === 'unminimize' || c.cmd === 'set_focus').at(-1)?.args).toEqual({
      label: 'main',
    });
    // Both subscriptions ended with the guide.
    f.fire('overlay-launch-daw', {});
    await settle();
    expect(f.cmds().filter((c) => c === 'launch_ableton')).toHaveLength(1);
    w.dispose();
  });

  it('a launch the guide asks for and the desktop cannot make leaves its reason on the step', async () => {
    const noWine =
      'Failed to launch Ableton: Wine is not installed (no wine or wine64 command, no /usr/lib/wine/wine64). ' +
      'Install the wine64 package (sudo apt install wine64) and try again.';
    const { f, w } = await atConfigure({
      get_all_windows: () => ['main', 'setup-overlay'],
      launch_ableton: fail(noWine),
    });
    const opening = w.showSetupOverlay('verify');
    await vi.advanceTimersByTimeAsync(50);
    await opening;
    f.fire('overlay-launch-daw', {});
    await settle();
    expect(get(w.state)).toMatchObject({ launchError: noWine, error: '' });
    w.dispose();
  });

  it('without a guide window nothing is shown, and a failing window call stays on the step', async () => {
    const { f, w } = await atConfigure({ minimize: fail('no window interface') });
    await w.showSetupOverlay();
    expect(f.emitted).toEqual([]);
    expect(get(w.state).overlayActive).toBe(false);
    expect(w.screen()).toBe('dawConfig');
    w.dispose();
  });

  it.each([
    [['a', 'b'], 2],
    [[{}], 1],
    ['error', 1],
  ])('monitors %j count %d', async (monitors, count) => {
    const f = fakeDeps({
      start_server: () => 1,
      check_connections: () => ({ velarion: true }),
      available_monitors: monitors === 'error' ? fail('no monitors') : () => monitors,
    });
    const w = createInstaller(() => {}, 'linux', f.deps);
    await w.selectDaw('strudel');
    w.goTo('layout');
    await settle();
    expect(get(w.state).monitorCount).toBe(count);
  });
});

describe('guide', () => {
  function fakeGuide(answers: Record<string, Answer> = {}) {
    const f = fakeDeps(answers);
    const sizes: number[] = [];
    let hidden = 0;
    const deps: GuideDeps = {
      invoke: f.deps.invoke,
      emit: f.deps.emit,
      listen: f.deps.listen,
      setSize: async (w, h) => {
        expect(w).toBe(460);
        sizes.push(h);
      },
      hide: async () => {
        hidden++;
      },
    };
    const guide = createGuide(deps);
    return { f, guide, sizes, hidden: () => hidden, init: (daw: string) => f.fire('overlay-init', { daw }) };
  }
  const doneEvents = (f: ReturnType<typeof fakeDeps>) => f.emitted.filter((e) => e.event === 'overlay-done');

  afterEach(() => platform.set('unknown'));

  it.each([
    ['windows' as Platform, 'flstudio', 5],
    ['linux' as Platform, 'flstudio', 5],
    ['macos' as Platform, 'flstudio', 4],
    ['windows' as Platform, 'reaper', 3],
  ])('on %s the %s guide has %d steps', (os, daw, count) => {
    platform.set(os);
    const { guide, init } = fakeGuide();
    init(daw);
    expect(get(guide.steps)).toHaveLength(count);
    expect(get(guide.state)).toMatchObject({ currentStep: 0, daw: daw === 'flstudio' ? 'flstudio' : 'ableton' });
    guide.destroy();
  });

  it('moves on when the DAW runs, after a second of success', async () => {
    let n = 0;
    const { guide, init, f } = fakeGuide({ check_connections: () => ({ flstudio: ++n >= 2 }) });
    init('flstudio');
    await vi.advanceTimersByTimeAsync(2000);
    expect(get(guide.state).showSuccess).toBe(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(get(guide.state)).toMatchObject({ showSuccess: true, currentStep: 0, polling: false });
    await vi.advanceTimersByTimeAsync(1000);
    expect(get(guide.state)).toMatchObject({ showSuccess: false, currentStep: 1, polling: false });
    await vi.advanceTimersByTimeAsync(10000);
    expect(f.cmds().filter((c) => c === 'check_connections')).toHaveLength(2);
    guide.destroy();
  });

  it('an answer for a step the user already left is ignored', async () => {
    let answer: (v: unknown) => void = () => {};
    const { guide, init } = fakeGuide({ check_connections: () => new Promise((r) => (answer = r)) });
    init('ableton');
    await vi.advanceTimersByTimeAsync(2000);
    guide.next();
    answer({ ableton: true });
    await vi.advanceTimersByTimeAsync(2000);
    expect(get(guide.state)).toMatchObject({ currentStep: 1, showSuccess: false });
    guide.destroy();
  });

  it('keeps polling after 90 s and says it is still waiting; macOS finishes on step 4', async () => {
    platform.set('macos');
    let connected = false;
    const { guide, init, f, hidden } = fakeGuide({ verify_fl_connection: () => connected });
    init('flstudio');
    guide.next();
    guide.next();
    guide.next();
    expect(get(guide.steps)[3].id).toBe('midi-output');
    await vi.advanceTimersByTimeAsync(89999);
    expect(get(guide.state).timedOut).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(get(guide.state)).toMatchObject({ timedOut: true, polling: true });
    connected = true;
    await vi.advanceTimersByTimeAsync(2000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(doneEvents(f)).toEqual([{ event: 'overlay-done', payload: { success: true } }]);
    expect(hidden()).toBe(1);
    guide.destroy();
  });

  it('Skip reports a skipped guide and hides; a new init starts over', async () => {
    const { guide, init, f, hidden } = fakeGuide();
    init('ableton');
    guide.next();
    guide.skip();
    await settle();
    expect(doneEvents(f)).toEqual([{ event: 'overlay-done', payload: { success: false, skipped: true } }]);
    expect(hidden()).toBe(1);
    init('flstudio');
    expect(get(guide.state)).toMatchObject({ daw: 'flstudio', currentStep: 0, polling: true });
    guide.destroy();
  });

  it('offers a picture only where the bundle carries it', () => {
    const steps = abletonStepsFor(false);
    const named = steps.filter((s) => s.gif).map((s) => s.id);
    expect(named.length).toBeGreaterThan(1);
    const shipped = withShippedPictures(steps, { 'ableton-preferences.gif': '/assets/ableton-preferences-1a2b.gif' });
    expect(shipped.filter((s) => s.gif).map((s) => [s.id, s.gif])).toEqual([
      ['preferences', '/assets/ableton-preferences-1a2b.gif'],
    ]);
    expect(shipped.map((s) => ({ ...s, gif: undefined }))).toEqual(steps.map((s) => ({ ...s, gif: undefined })));
    // The bundle carries no guide pictures today, so no step of either guide offers one.
    expect(flstudioStepsFor(true).some((s) => s.gif)).toBe(true);
    expect(get(flstudioSteps).filter((s) => s.gif)).toEqual([]);
  });

  it('sizes the window for the picture, the keyboard list and a missing picture', () => {
    const { guide, init, sizes } = fakeGuide();
    init('ableton');
    guide.next();
    sizes.length = 0;
    guide.toggleGif();
    guide.toggleKeyboardNav();
    guide.toggleGif();
    guide.gifFailed();
    expect(sizes).toEqual([580, 420, 580, 340]);
    expect(get(guide.state)).toMatchObject({ gifExists: false, showGif: false, showKeyboardNav: false });
    guide.next();
    expect(get(guide.state).gifExists).toBe(true);
    expect(sizes.at(-1)).toBe(340);
    guide.destroy();
  });

  it('launch sends the request and re-enables the buttons', async () => {
    const { guide, init, f } = fakeGuide();
    init('flstudio');
    await guide.launch();
    expect(f.emitted.filter((e) => e.event === 'overlay-launch-daw')).toEqual([
      { event: 'overlay-launch-daw', payload: {} },
    ]);
    expect(get(guide.state).launchingDaw).toBe(false);
    guide.destroy();
  });
});

describe('download links', () => {
  it.each([
    ['https://example.com/vst', 'https://example.com/vst'],
    ['http://example.com/vst', null],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['not a url', null],
    ['', null],
    [undefined, null],
  ])('%s offers %s', (url, offered) => {
    expect(safeDownloadUrl(url)).toBe(offered);
  });
});

describe('sound check messages', () => {
  it('are sent only while the link is open and each answer replaces the last', () => {
    resetAll();
    soundCheck.set(null);
    connectWebSocket();
    const ws = FakeSocket.last();
    requestSoundCheck();
    ws.open();
    expect(ws.sent).not.toContain('{"type":"sound_check"}');
    ws.sent = [];
    requestSoundCheck();
    expect(ws.sent).toEqual(['{"type":"sound_check"}']);
    ws.receiveJson({ type: 'sound_check', roles: {}, daw: 'Unknown' });
    expect(get(soundCheck)).toMatchObject({ roles: {}, daw: 'Unknown' });
    const bass = { available: true, instrument: 'Operator', builtin: true, options: [] };
    ws.receiveJson({ type: 'sound_check', roles: { bass }, daw: 'Ableton Live', error: 'partial' });
    expect(get(soundCheck)).toMatchObject({ roles: { bass }, daw: 'Ableton Live', error: 'partial' });
    // A malformed answer still leaves something the panel can draw.
    ws.receiveJson({ type: 'sound_check', roles: [1], daw: 5 });
    expect(get(soundCheck)).toMatchObject({ roles: {}, daw: '' });
  });
});
