// Which DAWs run and whether the engine answers, polled from the desktop application with
// a back-off while nothing answers. The chat corrects the DAW flag between polls.
import { get, writable } from 'svelte/store';
import { invoke } from '../shell/shell';
import { isDawKey, type DawKey } from '../daws';

export interface ConnectionState {
  ableton: boolean;
  flstudio: boolean;
  reaper: boolean;
  strudel: boolean;
  velarion: boolean;
  dashboard: boolean;
}

export const FAST_POLL_MS = 5000;
export const BASE_POLL_MS = 15000;
export const MAX_POLL_MS = 30000;

export function disconnectedState(): ConnectionState {
  return { ableton: false, flstudio: false, reaper: false, strudel: false, velarion: false, dashboard: false };
}

export const connectionState = writable<ConnectionState>(disconnectedState());

let delay = BASE_POLL_MS;
let polling = false;
let dashboardActive = false;
let timer: ReturnType<typeof setTimeout> | null = null;

function baseDelay(): number {
  return dashboardActive ? FAST_POLL_MS : BASE_POLL_MS;
}

function schedule(ms: number): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  if (!polling) return;
  timer = setTimeout(() => {
    timer = null;
    void check();
  }, ms);
}

async function check(): Promise<void> {
  try {
    const result = await invoke<ConnectionState>('check_connections');
    const state = { ...disconnectedState(), ...result };
    connectionState.set(state);
    delay = Object.values(state).some((v) => v === true) ? baseDelay() : Math.min(delay * 2, MAX_POLL_MS);
  } catch {
    connectionState.set(disconnectedState());
    delay = Math.min(delay * 2, MAX_POLL_MS);
  }
  if (polling) schedule(delay);
}

export function startPolling(fast = false): void {
  dashboardActive = fast;
  delay = fast ? FAST_POLL_MS : BASE_POLL_MS;
  if (polling) return;
  polling = true;
  schedule(0);
}

export function setDashboardActive(active: boolean): void {
  dashboardActive = active;
  if (polling) delay = baseDelay();
  else startPolling(active);
}

export function stopPolling(): void {
  polling = false;
  dashboardActive = false;
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

export function checkConnectionsNow(): void {
  if (polling) schedule(0);
}

function dawFlag(daw: string | null | undefined): DawKey | null {
  return isDawKey(daw) ? daw : null;
}

function setFlag(daw: string | null | undefined, value: boolean): void {
  const key = dawFlag(daw);
  if (!key || get(connectionState)[key] === value) return;
  connectionState.update((s) => ({ ...s, [key]: value }));
}

export function reportDawConnected(daw?: string | null): void {
  setFlag(daw, true);
}

export function reportDawDisconnected(daw?: string | null): void {
  setFlag(daw, false);
}
