// The set-up guide of the second window: its step lists per DAW and platform, and the
// guide itself (moves, polling for the DAW, window size, the events back to the wizard).
// The sound-check role tables and the download-link rule live here too, beside the other
// set-up screens' data.
import { derived, get, writable, type Readable } from 'svelte/store';
import { emit, invoke, listen, windowOps } from '../shell/shell';
import { isFlHostWindowsLike, isMacOS } from './platform';
import type { ConnectionState } from './connection';

export interface OverlayButton {
  label: string;
  action: 'launch' | 'next';
}

export interface OverlayStep {
  id: string;
  title: string;
  instruction: string;
  detail?: string;
  gif?: string;
  keyboardNav?: string[];
  autoAdvance: boolean;
  autoAdvanceOn?: 'daw_process' | 'daw_connection';
  buttons?: OverlayButton[];
}

export type GuideDaw = 'ableton' | 'flstudio';

export const OVERLAY_LABEL = 'setup-overlay';
export const OVERLAY_WIDTH = 460;
export const OVERLAY_HEIGHT = { collapsed: 340, gif: 580, keyboard: 420 } as const;
export const POLL_MS = 2000;
export const POLL_TIMEOUT_MS = 90000;
export const SUCCESS_MS = 1000;

export function abletonStepsFor(mac: boolean): OverlayStep[] {
  const key = mac ? 'Cmd' : 'Ctrl';
  return [
    {
      id: 'launch',
      title: 'Open Ableton Live',
      instruction: 'Velarion needs Ableton running to complete setup.',
      autoAdvance: true,
      autoAdvanceOn: 'daw_process',
      buttons: [
        { label: 'Launch Ableton', action: 'launch' },
        { label: "It's Already Open", action: 'next' },
      ],
    },
    {
      id: 'preferences',
      title: 'Open Preferences',
      instruction: `Press ${key}+, to open Preferences.`,
      detail: "Then click the 'Link, Tempo & MIDI' tab.",
      gif: '/setup/ableton-preferences.gif',
      keyboardNav: [
        `Press ${key}+, to open Settings`,
        'Press Tab to move to the sidebar',
        "Press Down Arrow until 'Link, Tempo & MIDI' is selected",
        'Press Tab to move into the main area',
      ],
      autoAdvance: false,
    },
    {
      id: 'controller',
      title: 'Select Velarion Controller',
      instruction: "In the Control Surface dropdown, select 'Velarion_Controller'.",
      detail: "Set both Input and Output to 'None'. Then close Preferences.",
      gif: '/setup/ableton-controller.gif',
      keyboardNav: [
        'Press Tab until the first Control Surface list is focused',
        'Press Space or Enter to open the list',
        'Type B to jump through the list',
        "Press Down Arrow until 'Velarion_Controller' is selected",
        'Press Enter to choose it',
        "Leave Input and Output at 'None'",
        'Press Escape to close Preferences',
      ],
      autoAdvance: false,
    },
  ];
}

/** The loopback port names that FL Studio lists: one pair under Wine and Windows. */
export function flPortNames(windowsLike: boolean): { input: string; output: string } {
  return windowsLike
    ? { input: 'Velarion (B)', output: 'Velarion (B)' }
    : { input: 'Velarion RSP', output: 'Velarion CMD' };
}

export function flstudioStepsFor(windowsLike: boolean): OverlayStep[] {
  const ports = flPortNames(windowsLike);
  const steps: OverlayStep[] = [
    {
      id: 'launch',
      title: 'Open FL Studio',
      instruction: 'Velarion needs FL Studio running to complete setup.',
      autoAdvance: true,
      autoAdvanceOn: 'daw_process',
      buttons: [
        { label: 'Launch FL Studio', action: 'launch' },
        { label: "It's Already Open", action: 'next' },
      ],
    },
    {
      id: 'midi-settings',
      title: 'Open MIDI Settings',
      instruction: 'Press F10 to open MIDI Settings.',
      detail: "You'll configure input and output ports in the next steps.",
      gif: '/setup/fl-midi-settings.gif',
      keyboardNav: ['Press F10 to open Settings', 'Use Tab or the arrow keys to reach the MIDI tab'],
      autoAdvance: false,
    },
    {
      id: 'midi-input',
      title: 'Configure MIDI Input',
      instruction: `In the Input section, find '${ports.input}' and click it.`,
      detail: 'Set Port to 1 and check Enable.',
      gif: '/setup/fl-midi-input.gif',
      keyboardNav: [
        `Press Tab through the Input list until '${ports.input}' is focused`,
        'Press Space to select it',
        'Tab to the Port number field and set it to 1',
        'Tab to Enable and press Space to check it',
      ],
      autoAdvance: false,
    },
    {
      id: 'midi-output',
      title: 'Configure MIDI Output',
      instruction: `In the Output section, find '${ports.output}' and click it.`,
      detail: "Set Port to 1 and check Enable. The controller type should auto-detect as 'Velarion'.",
      gif: '/setup/fl-midi-output.gif',
      keyboardNav: [
        `Press Tab through the Output list until '${ports.output}' is focused`,
        'Press Space to select it',
        'Tab to the Port number field and set it to 1',
        'Tab to Enable and press Space to check it',
        "The controller type should show 'Velarion'",
      ],
      autoAdvance: true,
      autoAdvanceOn: 'daw_connection',
    },
  ];
  if (windowsLike) {
    steps.push({
      id: 'mixer',
      title: 'Load Bridge Effect',
      instruction: "Open the Mixer (F9), click an empty effect slot, and add 'Velarion AI Bridge'.",
      detail: "If it doesn't appear, click 'Manage plugins' and rescan first.",
      gif: '/setup/fl-mixer-bridge.gif',
      autoAdvance: false,
    });
  }
  return steps;
}

// The guide's pictures that ship in the bundle (src/assets/setup), by file name, with the
// address the bundle serves each from.
const SHIPPED_PICTURES: Record<string, string> = Object.fromEntries(
  Object.entries(
    import.meta.glob<string>('../../assets/setup/*.gif', { query: '?url', import: 'default', eager: true }),
  ).map(([file, url]) => [file.slice(file.lastIndexOf('/') + 1), url]),
);

/**
 * The steps with each picture pointed at its copy in the bundle, and dropped where the bundle
 * has none: a step offers "Show me" only when there is something to show.
 */
export function withShippedPictures(steps: OverlayStep[], shipped: Record<string, string>): OverlayStep[] {
  return steps.map((step) => {
    if (!step.gif) return step;
    const url = shipped[step.gif.slice(step.gif.lastIndexOf('/') + 1)];
    if (url) return { ...step, gif: url };
    const rest = { ...step };
    delete rest.gif;
    return rest;
  });
}

export const abletonSteps: Readable<OverlayStep[]> = derived(isMacOS, (mac) =>
  withShippedPictures(abletonStepsFor(mac), SHIPPED_PICTURES),
);
export const flstudioSteps: Readable<OverlayStep[]> = derived(isFlHostWindowsLike, (w) =>
  withShippedPictures(flstudioStepsFor(w), SHIPPED_PICTURES),
);

/** The port hint shown while the guide waits for the controller script. */
export function portHint(windowsLike: boolean): string {
  const ports = windowsLike ? 'Velarion (B)' : 'Velarion CMD / Velarion RSP';
  return `Make sure MIDI ports are configured: ${ports} on Port 1, both Input and Output enabled.`;
}

export interface GuideState {
  daw: GuideDaw;
  currentStep: number;
  showSuccess: boolean;
  polling: boolean;
  timedOut: boolean;
  launchingDaw: boolean;
  showGif: boolean;
  gifExists: boolean;
  showKeyboardNav: boolean;
}

/** What the guide needs of the shell; tests hand in their own. */
export interface GuideDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  emit: (event: string, payload?: unknown) => Promise<void>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  setSize: (width: number, height: number) => Promise<void>;
  hide: () => Promise<void>;
}

export function shellGuideDeps(): GuideDeps {
  return {
    invoke: (cmd, args) => invoke(cmd, args ?? {}),
    emit,
    listen,
    setSize: (w, h) => windowOps.setSize(OVERLAY_LABEL, w, h),
    hide: () => windowOps.hide(OVERLAY_LABEL),
  };
}

export interface Guide {
  state: Readable<GuideState>;
  steps: Readable<OverlayStep[]>;
  next(): void;
  back(): void;
  skip(): void;
  finish(): void;
  launch(): Promise<void>;
  toggleGif(): void;
  toggleKeyboardNav(): void;
  gifFailed(): void;
  destroy(): void;
}

function initialGuide(): GuideState {
  return {
    daw: 'ableton',
    currentStep: 0,
    showSuccess: false,
    polling: false,
    timedOut: false,
    launchingDaw: false,
    showGif: false,
    gifExists: true,
    showKeyboardNav: false,
  };
}

/**
 * The guide of one overlay page: it listens for `overlay-init` until destroyed, and polls
 * on the steps that advance by themselves. A poll's answer counts only for the step it was
 * asked for: every move bumps the epoch, and older answers are dropped.
 */
export function createGuide(deps: GuideDeps = shellGuideDeps()): Guide {
  const state = writable<GuideState>(initialGuide());
  const steps = derived([state, abletonSteps, flstudioSteps], ([s, a, f]) => (s.daw === 'flstudio' ? f : a));
  let pollTimer: ReturnType<typeof setInterval> | null = null;
  let timeoutTimer: ReturnType<typeof setTimeout> | null = null;
  let successTimer: ReturnType<typeof setTimeout> | null = null;
  let epoch = 0;
  let destroyed = false;

  const patch = (p: Partial<GuideState>) => state.update((s) => ({ ...s, ...p }));
  const list = () => get(steps);
  const current = () => list()[get(state).currentStep];

  function resize(height: number): void {
    deps.setSize(OVERLAY_WIDTH, height).catch(() => {});
  }

  function stopPolling(): void {
    if (pollTimer !== null) clearInterval(pollTimer);
    if (timeoutTimer !== null) clearTimeout(timeoutTimer);
    pollTimer = null;
    timeoutTimer = null;
    patch({ polling: false });
  }

  async function poll(): Promise<void> {
    const step = current();
    if (!step || !step.autoAdvance) return;
    const askedAt = epoch;
    const daw = get(state).daw;
    let done = false;
    try {
      if (step.autoAdvanceOn === 'daw_process') {
        const c = await deps.invoke<Partial<ConnectionState>>('check_connections');
        done = c?.[daw] === true;
      } else if (step.autoAdvanceOn === 'daw_connection' && daw === 'flstudio') {
        done = (await deps.invoke<boolean>('verify_fl_connection')) === true;
      }
    } catch {
      return;
    }
    if (done && askedAt === epoch && !destroyed) stepComplete();
  }

  function startPollingIfNeeded(): void {
    stopPolling();
    const step = current();
    if (!step || !step.autoAdvance || destroyed) return;
    patch({ polling: true });
    pollTimer = setInterval(() => void poll(), POLL_MS);
    timeoutTimer = setTimeout(() => patch({ timedOut: true }), POLL_TIMEOUT_MS);
  }

  // A fresh step starts with the picture and the keyboard list closed.
  function stepChanged(): void {
    patch({ showGif: false, showKeyboardNav: false, gifExists: true });
    resize(OVERLAY_HEIGHT.collapsed);
  }

  function moveTo(index: number): void {
    epoch++;
    const last = list().length - 1;
    const target = Math.max(0, Math.min(index, last));
    patch({ currentStep: target, timedOut: false, showSuccess: false });
    stepChanged();
    startPollingIfNeeded();
  }

  function clearSuccessTimer(): void {
    if (successTimer !== null) clearTimeout(successTimer);
    successTimer = null;
  }

  function stepComplete(): void {
    epoch++;
    stopPolling();
    patch({ timedOut: false, showSuccess: true });
    clearSuccessTimer();
    successTimer = setTimeout(() => {
      successTimer = null;
      patch({ showSuccess: false });
      if (get(state).currentStep >= list().length - 1) done({ success: true });
      else moveTo(get(state).currentStep + 1);
    }, SUCCESS_MS);
  }

  function done(payload: { success: boolean; skipped?: boolean }): void {
    epoch++;
    stopPolling();
    clearSuccessTimer();
    void (async () => {
      await deps.emit('overlay-done', payload).catch(() => {});
      await deps.hide().catch(() => {});
    })();
  }

  function init(payload: unknown): void {
    const daw = (payload as { daw?: unknown } | null)?.daw === 'flstudio' ? 'flstudio' : 'ableton';
    clearSuccessTimer();
    patch({ daw, showSuccess: false });
    moveTo(0);
  }

  const unlisten = deps.listen('overlay-init', init);
  stepChanged();
  startPollingIfNeeded();

  return {
    state,
    steps,
    next: () => moveTo(get(state).currentStep + 1),
    back: () => moveTo(get(state).currentStep - 1),
    skip: () => done({ success: false, skipped: true }),
    finish: () => done({ success: true }),
    async launch() {
      patch({ launchingDaw: true });
      await deps.emit('overlay-launch-daw', {}).catch(() => {});
      patch({ launchingDaw: false });
    },
    toggleGif() {
      const open = !get(state).showGif;
      patch({ showGif: open, showKeyboardNav: false });
      resize(open ? OVERLAY_HEIGHT.gif : OVERLAY_HEIGHT.collapsed);
    },
    toggleKeyboardNav() {
      const open = !get(state).showKeyboardNav;
      patch({ showKeyboardNav: open, showGif: false });
      resize(open ? OVERLAY_HEIGHT.keyboard : OVERLAY_HEIGHT.collapsed);
    },
    gifFailed() {
      patch({ gifExists: false, showGif: false });
      resize(OVERLAY_HEIGHT.collapsed);
    },
    destroy() {
      destroyed = true;
      epoch++;
      unlisten();
      stopPolling();
      clearSuccessTimer();
    },
  };
}

/** One role of the set-up dialog or the sound check, as the user reads it. */
export interface RoleLabel {
  label: string;
  icon: string;
}

export const SETUP_ROLES: Record<string, RoleLabel> = {
  drums: { label: 'Drum Kit', icon: '🥁' },
  bass: { label: 'Bass Instrument', icon: '🎸' },
  keys: { label: 'Keys / Synth', icon: '🎹' },
  synth: { label: 'Synthesizer', icon: '🔊' },
  sampler: { label: 'Sampler', icon: '💿' },
  audio: { label: 'Audio Source', icon: '🎤' },
};

export const SOUND_CHECK_ROLES: Record<string, RoleLabel> = {
  drums: { label: 'Drums', icon: '🎵' },
  bass: { label: 'Bass', icon: '🎸' },
  keys: { label: 'Keys / Synth', icon: '🎹' },
  synth: { label: 'Synth', icon: '🔊' },
};

export function roleLabel(table: Record<string, RoleLabel>, role: string): RoleLabel {
  return Object.hasOwn(table, role) ? table[role] : { label: role, icon: '🎵' };
}

/**
 * A download address from the engine, when it is safe to offer: https only, so that no
 * script or local address ever reaches the system browser from a link.
 */
export function safeDownloadUrl(url: unknown): string | null {
  if (typeof url !== 'string' || url === '') return null;
  try {
    return new URL(url).protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}
