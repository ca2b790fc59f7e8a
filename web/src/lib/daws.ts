// The DAWs the application drives, once: the key the settings and the engine's requests
// use, the name people (and the engine's replies) call it by, and what sets it apart.
// Every screen and store that turns a key into a name or a capability reads this table.

export const DAW_KEYS = ['ableton', 'flstudio', 'reaper', 'strudel'] as const;
export type DawKey = (typeof DAW_KEYS)[number];

export interface Daw {
  key: DawKey;
  /** The full name, as screens show it and the engine's `daw_switched` names it. */
  name: string;
  /** The name where room is short: the setup's status dot and the developer switch. */
  shortName: string;
  /** How the engine reaches it, for the status card. */
  link: string;
  /**
   * Runs inside the page: nothing to install, detect or launch, never polled for its
   * session, and connected whenever the engine answers.
   */
  inPage: boolean;
}

export const DAWS: Readonly<Record<DawKey, Daw>> = {
  ableton: { key: 'ableton', name: 'Ableton Live', shortName: 'Ableton', link: 'TCP :9877', inPage: false },
  flstudio: { key: 'flstudio', name: 'FL Studio', shortName: 'FL Studio', link: 'SysEx MIDI', inPage: false },
  reaper: { key: 'reaper', name: 'REAPER', shortName: 'REAPER', link: 'TCP :9877', inPage: false },
  strudel: { key: 'strudel', name: 'Strudel', shortName: 'Strudel', link: 'In-browser', inPage: true },
};

/** The DAW the engine starts with, and the one an unknown or missing key stands for. */
export const DEFAULT_DAW: DawKey = 'ableton';

export function isDawKey(key: unknown): key is DawKey {
  return typeof key === 'string' && (DAW_KEYS as readonly string[]).includes(key);
}

/** The DAW of a settings key; anything unknown is the default, Ableton Live. */
export function dawOf(key: unknown): Daw {
  return DAWS[isDawKey(key) ? key : DEFAULT_DAW];
}

/** The DAW the engine names in a reply; anything unknown is Ableton Live. */
export function dawNamed(name: unknown): Daw {
  return DAW_KEYS.map((k) => DAWS[k]).find((d) => d.name === name) ?? DAWS[DEFAULT_DAW];
}

/** Where Ableton Live keeps its control surface scripts, inside its installation folder. */
const LIVE_SCRIPTS_FOLDER = '/Resources/MIDI Remote Scripts';

/**
 * The Live installation whose MIDI Remote Scripts folder the settings keep (`ableton_path`,
 * which the setup wizard saves for the installation it set up, one found or one the user
 * validated by hand); null when the path is not such a folder.
 */
export function abletonInstallOf(remoteScriptsPath: unknown): string | null {
  if (typeof remoteScriptsPath !== 'string') return null;
  const path = remoteScriptsPath.replace(/\/+$/, '');
  if (!path.endsWith(LIVE_SCRIPTS_FOLDER)) return null;
  const install = path.slice(0, -LIVE_SCRIPTS_FOLDER.length);
  return install === '' ? null : install;
}
