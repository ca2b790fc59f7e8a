// Update checks through the desktop application's updater: a first check shortly after
// the layout appears, then every four hours; the banner reads `updateState`.
import { writable } from 'svelte/store';
import * as shell from '../shell/shell';
import type { UpdateInfo } from '../shell/shell';

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'downloading' | 'ready' | 'error';

export interface UpdateState {
  status: UpdateStatus;
  version: string | null;
  notes: string | null;
  progress: number;
  error: string | null;
}

export const FIRST_CHECK_MS = 5000;
export const CHECK_INTERVAL_MS = 4 * 60 * 60 * 1000;

export function idleUpdate(): UpdateState {
  return { status: 'idle', version: null, notes: null, progress: 0, error: null };
}

export const updateState = writable<UpdateState>(idleUpdate());

let pending: UpdateInfo | null = null;
let repeating: ReturnType<typeof setInterval> | null = null;
let channelCounter = 0;

// The application answers `notes`; `body` is the older name of the same text.
function releaseNotes(update: UpdateInfo): string | null {
  if (typeof update.notes === 'string') return update.notes;
  if (typeof update.body === 'string') return update.body;
  return null;
}

export async function checkForUpdate(): Promise<void> {
  updateState.update((s) => ({ ...s, status: 'checking', error: null }));
  try {
    const update = await shell.checkForUpdate();
    if (update && typeof update.version === 'string') {
      pending = update;
      updateState.set({
        status: 'available',
        version: update.version,
        notes: releaseNotes(update),
        progress: 0,
        error: null,
      });
    } else {
      pending = null;
      updateState.set(idleUpdate());
    }
  } catch (e) {
    console.warn('Update check failed:', e);
    pending = null;
    updateState.set(idleUpdate());
  }
}

/** A download progress event as the updater sends it on the progress channel. */
type ProgressEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data?: { chunkLength?: number } }
  | { event: 'Finished' };

export async function installUpdate(): Promise<void> {
  if (!pending) return;
  updateState.update((s) => ({ ...s, status: 'downloading', progress: 0 }));
  let total = 0;
  let downloaded = 0;
  const channel = `updater-progress-${++channelCounter}`;
  const stop = shell.listen(channel, (payload) => {
    const e = payload as ProgressEvent;
    if (e.event === 'Started') {
      total = e.data?.contentLength ?? 0;
    } else if (e.event === 'Progress') {
      downloaded += e.data?.chunkLength ?? 0;
      if (total > 0) updateState.update((s) => ({ ...s, progress: Math.round((downloaded / total) * 100) }));
    } else if (e.event === 'Finished') {
      updateState.update((s) => ({ ...s, status: 'ready', progress: 100 }));
    }
  });
  try {
    await shell.downloadAndInstall(channel);
    await shell.relaunch();
  } catch (e) {
    console.error('Update install failed:', e);
    const text = typeof e === 'string' ? e : e instanceof Error && e.message ? e.message : 'Update failed';
    updateState.update((s) => ({ ...s, status: 'error', error: text }));
  } finally {
    stop();
  }
}

export function dismissUpdate(): void {
  pending = null;
  updateState.set(idleUpdate());
}

export function startUpdateChecks(): void {
  setTimeout(() => void checkForUpdate(), FIRST_CHECK_MS);
  if (repeating !== null) clearInterval(repeating);
  repeating = setInterval(() => void checkForUpdate(), CHECK_INTERVAL_MS);
}

/** Cancels the repeating check; a first check still waiting runs anyway. */
export function stopUpdateChecks(): void {
  if (repeating !== null) clearInterval(repeating);
  repeating = null;
}

/** Back to the page-load state; unit tests call it between cases. */
export function resetUpdater(): void {
  stopUpdateChecks();
  pending = null;
  updateState.set(idleUpdate());
}
