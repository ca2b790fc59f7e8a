// The one module that knows the desktop application's command and event names. Stores
// call these functions; which back end answers is decided by the build (see vite.config.ts).
import { createBackend } from '$shell-backend';
import type { EventHandler, ShellBackend } from './backend';

let backend: ShellBackend = createBackend();

/** Replaces the back end; unit tests use it to script the shell. */
export function setShellBackend(b: ShellBackend): void {
  backend = b;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return backend.invoke(cmd, args) as Promise<T>;
}

export function listen(event: string, handler: EventHandler): () => void {
  return backend.listen(event, handler);
}

// Window events, delivered to every window of the application.
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>('plugin:event|emit', { event, payload });
}

// Window operations, by window label.
export const windowOps = {
  show: (label: string) => invoke<void>('plugin:window|show', { label }),
  hide: (label: string) => invoke<void>('plugin:window|hide', { label }),
  minimize: (label: string) => invoke<void>('plugin:window|minimize', { label }),
  unminimize: (label: string) => invoke<void>('plugin:window|unminimize', { label }),
  maximize: (label: string) => invoke<void>('plugin:window|maximize', { label }),
  toggleMaximize: (label: string) => invoke<void>('plugin:window|internal_toggle_maximize', { label }),
  setFocus: (label: string) => invoke<void>('plugin:window|set_focus', { label }),
  setTitle: (label: string, value: string) => invoke<void>('plugin:window|set_title', { label, value }),
  setSize: (label: string, width: number, height: number) =>
    invoke<void>('plugin:window|set_size', { label, value: { Logical: { width, height } } }),
  outerSize: (label: string) => invoke<{ width: number; height: number }>('plugin:window|outer_size', { label }),
  startDragging: (label: string) => invoke<void>('plugin:window|start_dragging', { label }),
  allWindows: () => invoke<string[]>('plugin:window|get_all_windows'),
  availableMonitors: () => invoke<unknown[]>('plugin:window|available_monitors'),
};

// Dialogs.
export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
}

export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}

export function messageDialog(message: string, title?: string): Promise<void> {
  return invoke('plugin:dialog|message', { message, title });
}

export function confirmDialog(message: string, title?: string): Promise<boolean> {
  return invoke('plugin:dialog|confirm', { message, title });
}

/** Opens a URL in the system browser. */
export function openUrl(url: string): Promise<void> {
  return invoke('plugin:opener|open_url', { url });
}

// Updates and process control.
export interface UpdateInfo {
  version: string;
  date?: string;
  notes?: string;
  body?: string;
}

export function checkForUpdate(): Promise<UpdateInfo | null> {
  return invoke('plugin:updater|check');
}

/** Downloads and installs the pending update; progress events arrive on `channel`. */
export function downloadAndInstall(channel: string): Promise<void> {
  return invoke('plugin:updater|download_and_install', { onEvent: channel });
}

export function relaunch(): Promise<void> {
  return invoke('plugin:process|restart');
}

export function exitApp(code = 0): Promise<void> {
  return invoke('plugin:process|exit', { code });
}
