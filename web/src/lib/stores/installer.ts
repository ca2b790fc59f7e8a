// The first-run wizard as a state machine over one step number: each DAW has its own
// flow of screens, some start their work as soon as they show, and every command is a
// desktop command that answers or rejects with a text. The component only renders this.
import { get, writable, type Readable } from 'svelte/store';
import { emit, invoke, listen, openDialog, openUrl, windowOps } from '../shell/shell';
import { config, saveConfig, type VelarionConfig } from './config';
import { disconnectedState, type ConnectionState } from './connection';
import { captureOnboardingError } from '../errorReporting';
import type { Platform } from './platform';
import { DAWS, dawOf, type DawKey } from '../daws';
import { OVERLAY_LABEL } from './overlay';

export type SetupDaw = DawKey;

export type Screen =
  | 'welcome'
  | 'choose'
  | 'detect'
  | 'install'
  | 'dawConfig'
  | 'flMidiSettings'
  | 'flBridge'
  | 'verify'
  | 'layout'
  | 'done';

export interface AbletonInstall {
  version: string;
  install_path: string;
  remote_scripts_path: string;
  user_library_path?: string | null;
}
export interface FlStudioInstall {
  version: string;
  install_path: string;
  script_dir: string;
}
export interface ReaperInstall {
  version: string;
  install_path: string;
  resource_path: string;
}
export interface PathCheck {
  name: string;
  passed: boolean;
}
export interface AbletonPathValidation {
  valid: boolean;
  version: string | null;
  install_path: string;
  remote_scripts_path: string | null;
  checks: PathCheck[];
}

export interface InstallerState {
  step: number;
  loading: boolean;
  error: string;
  successMsg: string;
  selectedDaw: SetupDaw | null;
  abletonInstalls: AbletonInstall[];
  customPath: string;
  validation: AbletonPathValidation | null;
  flInstalls: FlStudioInstall[];
  flConnectionOk: boolean;
  /** "FL Studio responded!" shows for a moment after a good test. */
  flResponded: boolean;
  midiSetupInProgress: boolean;
  reaperInstalls: ReaperInstall[];
  reaperWasRunning: boolean;
  abletonWasRunning: boolean;
  connections: ConnectionState;
  serverStatus: string;
  launchingDaw: boolean;
  overlayActive: boolean;
  monitorCount: number;
  bridgeError: string;
  /** Why the last DAW launch failed; apart from `error`, which the server's state reads. */
  launchError: string;
}

export const INTERLUDE_MS = 1200;
export const VERIFY_WAITS_MS = [1000, 2000, 4000, 4000, 4000];
export const LAUNCH_CHECKS = 10;
export const LAUNCH_CHECK_MS = 3000;
export const OVERLAY_INIT_PAUSE_MS = 50;
export const MAIN_LABEL = 'main';

export const ABLETON_TRIAL_URL = 'https://www.ableton.com/en/trial/';
export const SETUP_VIDEO_URL = 'https://www.ableton.com/en/live-manual/12/midi-and-key-remote-control/';

/** The screens of one DAW's flow, in order; a screen's step number is its place plus one. */
export function flowOf(daw: SetupDaw | null, flHostWindowsLike: boolean): Screen[] {
  const head: Screen[] = ['welcome', 'choose', 'detect', 'install', 'dawConfig'];
  const tail: Screen[] = ['verify', 'layout', 'done'];
  if (daw === 'flstudio')
    return [...head, 'flMidiSettings', ...(flHostWindowsLike ? ['flBridge' as const] : []), ...tail];
  return [...head, ...tail];
}

export function stepOf(screen: Screen, daw: SetupDaw | null, flHostWindowsLike: boolean): number {
  return flowOf(daw, flHostWindowsLike).indexOf(screen) + 1;
}

export function dawDisplayName(daw: SetupDaw | null): string {
  return dawOf(daw).name;
}

/** A rejection's text, or the fallback when the rejection carries none. */
export function rejectionText(e: unknown, fallback: string): string {
  if (typeof e === 'string' && e !== '') return e;
  if (e instanceof Error && e.message !== '') return e.message;
  return fallback;
}

/** What the verify step shows for a failed start or check. */
export function verifyErrorText(e: unknown): string {
  const text = typeof e === 'string' ? e : e instanceof Error ? e.message : '';
  if (text.includes('Address already in use') || text.includes('10048')) {
    return 'Port 9876 is already in use. Close the other application and click Retry.';
  }
  if (text.includes('not found')) return 'Server binary not found. Try reinstalling the application.';
  return text !== '' ? text : 'Verification failed';
}

export function midiServicesMissingText(platform: Platform): string {
  return platform === 'linux'
    ? 'MIDI services not available. The ALSA MIDI sequencer is required.'
    : 'MIDI services not available. Windows 11 with Windows MIDI Services is required.';
}

export function abletonPathPlaceholder(platform: Platform): string {
  if (platform === 'macos') return '/Applications/Ableton Live 12 Suite.app';
  if (platform === 'linux') return '~/.wine/drive_c/ProgramData/Ableton/Live 12 Suite';
  return 'C:\\Path\\To\\Ableton\\Live 12 Suite';
}

export function monitorText(count: number): string {
  return count > 1
    ? `We detected ${count} monitors. A dual-monitor layout works great.`
    : "We detected 1 monitor. Here's how to arrange your windows side by side.";
}

/** What the wizard needs of the shell and the rest of the page; tests hand in their own. */
export interface InstallerDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  emit: (event: string, payload?: unknown) => Promise<void>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  windows: {
    minimize(label: string): Promise<void>;
    unminimize(label: string): Promise<void>;
    setFocus(label: string): Promise<void>;
    show(label: string): Promise<void>;
    allWindows(): Promise<unknown>;
    availableMonitors(): Promise<unknown>;
  };
  openDialog: typeof openDialog;
  openUrl: (url: string) => Promise<void>;
  readConfig: () => VelarionConfig;
  saveConfig: (record: VelarionConfig) => Promise<void>;
  report: (step: string, error: unknown, extra?: Record<string, unknown>) => void;
  warn: (...args: unknown[]) => void;
}

export function shellInstallerDeps(): InstallerDeps {
  return {
    invoke: (cmd, args) => invoke(cmd, args ?? {}),
    emit,
    listen,
    windows: windowOps,
    openDialog,
    openUrl,
    readConfig: () => get(config),
    saveConfig,
    report: captureOnboardingError,
    warn: (...args) => console.warn(...args),
  };
}

export function initialInstaller(): InstallerState {
  return {
    step: 1,
    loading: false,
    error: '',
    successMsg: '',
    selectedDaw: null,
    abletonInstalls: [],
    customPath: '',
    validation: null,
    flInstalls: [],
    flConnectionOk: false,
    flResponded: false,
    midiSetupInProgress: false,
    reaperInstalls: [],
    reaperWasRunning: false,
    abletonWasRunning: false,
    connections: disconnectedState(),
    serverStatus: '',
    launchingDaw: false,
    overlayActive: false,
    monitorCount: 1,
    bridgeError: '',
    launchError: '',
  };
}

export interface Installer {
  state: Readable<InstallerState>;
  /** The screens of the flow as chosen so far (the first DAW's flow before a choice). */
  flow(): Screen[];
  screen(): Screen;
  totalSteps(): number;
  selectDaw(daw: SetupDaw): Promise<void>;
  detectAbleton(): Promise<void>;
  setCustomPath(path: string): void;
  validateCustomPath(): Promise<void>;
  browseForAbleton(): Promise<void>;
  acceptCustomPath(): void;
  detectReaper(): Promise<void>;
  detectFLStudio(): Promise<void>;
  retryInstall(): void;
  retryMidiSetup(): void;
  skipMidiSetup(): void;
  testFLConnection(): Promise<void>;
  goTo(screen: Screen): void;
  verifySetup(): Promise<void>;
  refreshConnections(): Promise<void>;
  launchAbleton(): Promise<void>;
  launchReaper(): Promise<void>;
  showSetupOverlay(returnTo?: Screen): Promise<void>;
  continueFromVerify(): void;
  finish(): Promise<void>;
  openLink(url: string): void;
  dispose(): void;
}

export function createInstaller(
  onComplete: () => void,
  platform: Platform,
  deps: InstallerDeps = shellInstallerDeps(),
): Installer {
  const state = writable<InstallerState>(initialInstaller());
  const windowsLike = platform !== 'macos';
  const timers = new Set<ReturnType<typeof setTimeout>>();
  let unlistenDone: (() => void) | null = null;
  let unlistenLaunch: (() => void) | null = null;
  let disposed = false;

  const s = () => get(state);
  const patch = (p: Partial<InstallerState>) => state.update((v) => ({ ...v, ...p }));
  const flow = () => flowOf(s().selectedDaw, windowsLike);
  const stepFor = (screen: Screen) => flowOf(s().selectedDaw, windowsLike).indexOf(screen) + 1;

  function sleep(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const t = setTimeout(() => {
        timers.delete(t);
        resolve();
      }, ms);
      timers.add(t);
    });
  }

  /** Shows a step's screen and starts the work of the screens that start on entry. */
  function enter(step: number): void {
    if (disposed) return;
    patch({ step });
    const screen = flow()[step - 1];
    const daw = s().selectedDaw;
    if (screen === 'install') void install();
    else if (screen === 'dawConfig' && daw === 'flstudio') void setupMidiPorts();
    else if (screen === 'flBridge') void installFLBridge();
    else if (screen === 'verify') void verifySetup();
    else if (screen === 'layout') void loadMonitors();
  }

  function completeStep(message: string, next: number, delay = INTERLUDE_MS): void {
    patch({ successMsg: message });
    void sleep(delay).then(() => {
      if (disposed) return;
      patch({ successMsg: '' });
      enter(next);
    });
  }

  async function checkConnections(): Promise<ConnectionState> {
    const c = await deps.invoke<Partial<ConnectionState>>('check_connections');
    return { ...disconnectedState(), ...(c ?? {}) };
  }

  // Ableton Live

  async function detectAbleton(): Promise<void> {
    patch({ loading: true, error: '' });
    try {
      const list = await deps.invoke<AbletonInstall[]>('detect_ableton');
      patch({ loading: false, abletonInstalls: list });
      completeStep(`Found Ableton Live ${list[0]?.version ?? ''}`.trimEnd(), stepFor('install'));
    } catch {
      patch({ loading: false });
    }
  }

  async function validateCustomPath(): Promise<void> {
    const path = s().customPath.trim();
    if (path === '') return;
    patch({ loading: true, error: '', validation: null });
    try {
      const v = await deps.invoke<AbletonPathValidation>('validate_ableton_path', { path });
      patch({ validation: v });
      if (v.valid) {
        patch({
          abletonInstalls: [
            {
              version: v.version ? v.version : 'Unknown',
              install_path: v.install_path,
              remote_scripts_path: v.remote_scripts_path ?? '',
            },
          ],
        });
      }
    } catch (e) {
      patch({ error: rejectionText(e, 'Validation failed') });
      // The typed folder names the user's home and account: it stays on this machine.
      deps.report('validate_ableton_path', e);
    }
    patch({ loading: false });
  }

  async function installAbletonScript(): Promise<void> {
    const first = s().abletonInstalls[0];
    if (!first) return;
    patch({ loading: true, error: '' });
    try {
      await deps.invoke('install_remote_script', { remoteScriptsPath: first.remote_scripts_path });
      if (first.user_library_path) {
        try {
          await deps.invoke('install_m4l_vst_bridge', { userLibraryPath: first.user_library_path });
        } catch (e) {
          deps.warn('M4L VST bridge install (non-fatal):', e);
        }
      }
      try {
        patch({ abletonWasRunning: (await checkConnections()).ableton });
      } catch {
        // Only tells whether to ask for a restart; the install itself succeeded.
      }
      patch({ loading: false });
      completeStep('Remote Script installed', stepFor('dawConfig'));
    } catch (e) {
      patch({ loading: false, error: rejectionText(e, 'Failed to install Remote Script') });
      deps.report('install_remote_script', e);
    }
  }

  // REAPER

  async function detectReaper(): Promise<void> {
    patch({ loading: true, error: '', step: stepFor('detect') });
    try {
      const list = await deps.invoke<ReaperInstall[]>('detect_reaper');
      patch({ loading: false, reaperInstalls: list });
      const version = list[0]?.version ?? '';
      completeStep(
        version === '' || version === 'Unknown' ? 'Found REAPER' : `Found REAPER ${version}`,
        stepFor('install'),
      );
    } catch {
      patch({ loading: false });
    }
  }

  async function installReaperExtension(): Promise<void> {
    const first = s().reaperInstalls[0];
    if (!first) return;
    patch({ loading: true, error: '' });
    try {
      await deps.invoke('install_reaper_extension', { resourcePath: first.resource_path });
      try {
        patch({ reaperWasRunning: (await checkConnections()).reaper });
      } catch {
        // As for Ableton Live: the flag only picks the restart or launch wording.
      }
      completeStep('Extension installed', stepFor('dawConfig'));
    } catch (e) {
      patch({ error: rejectionText(e, 'Failed to install REAPER extension') });
      deps.report('install_reaper_extension', e);
    }
    patch({ loading: false });
  }

  // FL Studio

  async function detectFLStudio(): Promise<void> {
    patch({ loading: true, error: '' });
    try {
      const list = await deps.invoke<FlStudioInstall[]>('detect_flstudio');
      patch({ flInstalls: list });
      completeStep(`Found FL Studio ${list[0]?.version ?? ''}`.trimEnd(), stepFor('install'));
    } catch (e) {
      patch({ error: "FL Studio not detected. Make sure it's installed." });
      deps.report('detect_flstudio', e);
    }
    patch({ loading: false });
  }

  async function installFLScript(): Promise<void> {
    const first = s().flInstalls[0];
    if (!first) return;
    patch({ loading: true, error: '' });
    try {
      await deps.invoke('install_fl_script', { scriptDir: first.script_dir });
      completeStep('Controller script installed', stepFor('dawConfig'));
    } catch (e) {
      patch({ error: rejectionText(e, 'Failed to install controller script') });
      deps.report('install_fl_script', e);
    }
    patch({ loading: false });
  }

  async function setupMidiPorts(): Promise<void> {
    patch({ midiSetupInProgress: true, error: '' });
    try {
      const services = await deps.invoke<boolean>('check_midi_services');
      if (services !== true) {
        patch({ error: midiServicesMissingText(platform) });
      } else {
        await deps.invoke('create_midi_loopback');
        if ((await deps.invoke<boolean>('verify_fl_midi_ports')) === true) {
          completeStep('MIDI ports created', stepFor('flMidiSettings'));
        } else {
          patch({ error: 'Ports were created but could not be verified. Try restarting the app.' });
        }
      }
    } catch (e) {
      patch({ error: rejectionText(e, 'Failed to set up MIDI ports') });
      deps.report('setup_midi_ports', e);
    }
    patch({ midiSetupInProgress: false });
  }

  async function testFLConnection(): Promise<void> {
    patch({ loading: true, error: '' });
    try {
      if ((await deps.invoke<boolean>('verify_fl_connection')) === true) {
        patch({ flConnectionOk: true, flResponded: true });
        void sleep(INTERLUDE_MS).then(() => patch({ flResponded: false }));
      } else {
        patch({ error: 'No response from FL Studio. Check MIDI settings and try again.' });
      }
    } catch (e) {
      patch({ error: rejectionText(e, 'Connection test failed') });
      deps.report('test_fl_connection', e);
    }
    patch({ loading: false });
  }

  async function installFLBridge(): Promise<void> {
    const first = s().flInstalls[0];
    if (!first) return;
    patch({ bridgeError: '', loading: true });
    try {
      await deps.invoke('install_fl_bridge', { installPath: first.install_path });
      patch({ loading: false });
      completeStep('Bridge plugin installed', stepFor('verify'));
    } catch (e) {
      patch({ bridgeError: rejectionText(e, 'Could not install automatically'), loading: false });
    }
  }

  function install(): Promise<void> {
    switch (s().selectedDaw) {
      case 'ableton':
        return installAbletonScript();
      case 'reaper':
        return installReaperExtension();
      case 'flstudio':
        return installFLScript();
      default:
        return Promise.resolve();
    }
  }

  // Verify, launch, guide, layout, done

  async function verifySetup(): Promise<void> {
    patch({ loading: true, error: '', serverStatus: 'Starting Velarion server...' });
    try {
      await deps.invoke('start_server');
      patch({ serverStatus: 'Server started, waiting for it to be ready...' });
      for (const ms of VERIFY_WAITS_MS) {
        await sleep(ms);
        if (disposed) return;
        const c = await checkConnections();
        patch({ connections: c });
        if (c.velarion) {
          patch({ serverStatus: 'Server is ready' });
          break;
        }
      }
      if (!s().connections.velarion) {
        patch({
          error: 'Server did not start. Check ~/.velarion/logs/server.log for details.',
          serverStatus: '',
        });
      }
    } catch (e) {
      patch({ error: verifyErrorText(e), serverStatus: '' });
      deps.report('start_server', e);
    }
    patch({ loading: false });
  }

  async function refreshConnections(): Promise<void> {
    try {
      patch({ connections: await checkConnections() });
    } catch {
      // Refresh is a convenience; the last known state stays.
    }
  }

  function firstInstallPath(): string | null {
    const st = s();
    if (st.selectedDaw === 'ableton') return st.abletonInstalls[0]?.install_path ?? null;
    if (st.selectedDaw === 'reaper') return st.reaperInstalls[0]?.install_path ?? null;
    if (st.selectedDaw === 'flstudio') return st.flInstalls[0]?.install_path ?? null;
    return null;
  }

  async function launch(cmd: string, flag: 'ableton' | 'reaper', fallback: string): Promise<void> {
    const installPath = firstInstallPath();
    if (installPath === null) return;
    patch({ launchingDaw: true, launchError: '' });
    try {
      await deps.invoke(cmd, { installPath });
      for (let i = 0; i < LAUNCH_CHECKS; i++) {
        await sleep(LAUNCH_CHECK_MS);
        if (disposed) return;
        await refreshConnections();
        if (s().connections[flag]) break;
      }
    } catch (e) {
      patch({ launchError: rejectionText(e, fallback) });
    }
    patch({ launchingDaw: false });
  }

  function launchFromGuide(): void {
    const installPath = firstInstallPath();
    const daw = s().selectedDaw;
    const cmd = daw !== null && !DAWS[daw].inPage ? `launch_${daw}` : null;
    if (installPath === null || !cmd) return;
    // Why the DAW could not start (no Wine, say) waits under the step the user returns to.
    patch({ launchError: '' });
    deps.invoke(cmd, { installPath }).catch((e: unknown) => {
      const text = rejectionText(e, '');
      if (text !== '') patch({ launchError: text });
    });
  }

  function dropOverlayListeners(): void {
    unlistenDone?.();
    unlistenLaunch?.();
    unlistenDone = null;
    unlistenLaunch = null;
  }

  async function showSetupOverlay(returnTo: Screen = 'verify'): Promise<void> {
    const returnStep = stepFor(returnTo);
    patch({ overlayActive: true });
    try {
      await deps.windows.minimize(MAIN_LABEL);
      const labels = await deps.windows.allWindows();
      if (Array.isArray(labels) && labels.includes(OVERLAY_LABEL)) {
        await deps.emit('overlay-init', { daw: s().selectedDaw });
        await sleep(OVERLAY_INIT_PAUSE_MS);
        await deps.windows.show(OVERLAY_LABEL);
        await deps.windows.setFocus(OVERLAY_LABEL);
      }
      dropOverlayListeners();
      unlistenDone = deps.listen('overlay-done', () => {
        if (!s().overlayActive) return;
        patch({ overlayActive: false });
        dropOverlayListeners();
        void (async () => {
          await deps.windows.unminimize(MAIN_LABEL).catch(() => {});
          await deps.windows.setFocus(MAIN_LABEL).catch(() => {});
        })();
        enter(returnStep);
      });
      unlistenLaunch = deps.listen('overlay-launch-daw', launchFromGuide);
    } catch {
      dropOverlayListeners();
      patch({ overlayActive: false });
    }
  }

  async function loadMonitors(): Promise<void> {
    try {
      const monitors = await deps.windows.availableMonitors();
      patch({ monitorCount: Array.isArray(monitors) ? monitors.length : 1 });
    } catch {
      patch({ monitorCount: 1 });
    }
  }

  async function finish(): Promise<void> {
    const st = s();
    const cfg = deps.readConfig();
    const first = st.abletonInstalls[0];
    const abletonPath = st.selectedDaw === 'ableton' && first ? first.remote_scripts_path : cfg.ableton_path;
    await deps.saveConfig({
      ...cfg,
      first_run_complete: true,
      selected_daw: st.selectedDaw,
      ableton_path: abletonPath,
    });
    onComplete();
  }

  return {
    state,
    flow,
    screen: () => flow()[s().step - 1],
    totalSteps: () => flow().length,
    async selectDaw(daw) {
      patch({ selectedDaw: daw });
      if (daw === 'strudel') {
        await deps.saveConfig({ ...deps.readConfig(), first_run_complete: true, selected_daw: 'strudel' });
        onComplete();
      } else if (daw === 'reaper') {
        await detectReaper();
      } else {
        patch({ step: stepFor('detect') });
        await (daw === 'ableton' ? detectAbleton() : detectFLStudio());
      }
    },
    detectAbleton,
    setCustomPath(path) {
      patch({ customPath: path, validation: null });
    },
    validateCustomPath,
    async browseForAbleton() {
      let picked: string | string[] | null;
      try {
        picked = await deps.openDialog({
          directory: true,
          multiple: false,
          title: 'Select Ableton Live install folder',
        });
      } catch {
        return;
      }
      if (typeof picked !== 'string' || picked === '') return;
      patch({ customPath: picked, validation: null });
      await validateCustomPath();
    },
    acceptCustomPath() {
      const version = s().abletonInstalls[0]?.version ?? 'Unknown';
      completeStep(`Ableton Live ${version} located`, stepFor('install'));
    },
    detectReaper,
    detectFLStudio,
    retryInstall() {
      patch({ error: '' });
      void install();
    },
    retryMidiSetup() {
      patch({ error: '' });
      void setupMidiPorts();
    },
    skipMidiSetup() {
      patch({ error: '' });
      enter(stepFor('flMidiSettings'));
    },
    testFLConnection,
    goTo(screen) {
      enter(stepFor(screen));
    },
    verifySetup,
    refreshConnections,
    launchAbleton: () => launch('launch_ableton', 'ableton', 'Failed to launch Ableton'),
    launchReaper: () => launch('launch_reaper', 'reaper', 'Failed to launch REAPER'),
    showSetupOverlay,
    continueFromVerify() {
      completeStep('All systems go!', stepFor('layout'));
    },
    finish,
    openLink(url) {
      deps.openUrl(url).catch(() => {});
    },
    dispose() {
      disposed = true;
      for (const t of timers) clearTimeout(t);
      timers.clear();
      dropOverlayListeners();
    },
  };
}
