// The page's copy of the desktop settings record; the desktop application owns the file.
import { get, writable } from 'svelte/store';
import { invoke } from '../shell/shell';

export type AppMode = 'learn' | 'create';

export interface VelarionConfig {
  anthropic_api_key: string | null;
  ableton_path: string | null;
  first_run_complete: boolean;
  selected_daw: string | null;
  project_path: string | null;
  go_binary_path: string | null;
  app_mode: string | null;
}

export function defaultConfig(): VelarionConfig {
  return {
    anthropic_api_key: null,
    ableton_path: null,
    first_run_complete: false,
    selected_daw: null,
    project_path: null,
    go_binary_path: null,
    app_mode: null,
  };
}

export const config = writable<VelarionConfig>(defaultConfig());

/** Loads the record from the desktop application; any failure leaves the default record. Never fails. */
export async function loadConfig(): Promise<void> {
  try {
    const record = await invoke<VelarionConfig>('get_config');
    config.set({ ...defaultConfig(), ...record });
  } catch {
    config.set(defaultConfig());
  }
}

/** Stores a whole record; on failure the error is logged and the store keeps its value. */
export async function saveConfig(record: VelarionConfig): Promise<void> {
  try {
    await invoke('set_config', { config: record });
    config.set(record);
  } catch (e) {
    console.error('Failed to save config:', e instanceof Error ? e.message : e);
  }
}

export async function setGoBinaryPath(path: string): Promise<void> {
  try {
    await invoke('set_go_binary_path', { path });
    config.update((c) => ({ ...c, go_binary_path: path }));
  } catch (e) {
    console.error('Failed to set Go binary path:', e instanceof Error ? e.message : e);
    throw e;
  }
}

/**
 * Writes the record the store holds now to the settings file, leaving the store as it is:
 * for changes applied to the store first, whose saves may finish in any order.
 */
export async function persistConfig(): Promise<void> {
  try {
    await invoke('set_config', { config: get(config) });
  } catch (e) {
    console.error('Failed to save config:', e instanceof Error ? e.message : e);
  }
}

/** The mode as readers take it: "learn" when unset. */
export function currentMode(): AppMode {
  return get(config).app_mode === 'create' ? 'create' : 'learn';
}

/** The DAW key as readers take it: "ableton" when unset. */
export function currentDaw(): string {
  return get(config).selected_daw ?? 'ableton';
}
