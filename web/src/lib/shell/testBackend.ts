// The e2e build's stand-in for the desktop application. It records every call, answers
// from a script that a browser test installs with page.addInitScript before the page
// loads, keeps settings and sign-in in memory, relays window events between the pages of
// the origin, and starts and stops the engine through the fake cloud's control route.
import type { EventHandler, ShellBackend } from './backend';
import { settings } from '../settings';

export type ScriptEntry =
  | { result: unknown }
  | { error: string }
  /** Answers in turn, one per call; the last one answers every later call. */
  | { sequence: ({ result: unknown } | { error: string })[] }
  | ((args: Record<string, unknown>) => unknown | Promise<unknown>);

export interface ShellScript {
  /** The page loads its stores but mounts no screen (read by the test hooks). */
  storesOnly?: boolean;
  /** Initial settings record for get_config; a missing one reads as the default record. */
  config?: Record<string, unknown>;
  /** Initial saved sign-in for load_auth. */
  auth?: { token: string; user: unknown } | null;
  /** Answers by command name; they win over the built-in answers below. */
  commands?: Record<string, ScriptEntry>;
}

export interface ShellCall {
  cmd: string;
  args: Record<string, unknown>;
}

interface ScriptWindow {
  __velarionShellScript?: ShellScript;
  __velarionShellCalls?: ShellCall[];
}

const DEFAULT_CONFIG = {
  anthropic_api_key: null,
  ableton_path: null,
  first_run_complete: false,
  selected_daw: null,
  project_path: null,
  go_binary_path: null,
  app_mode: null,
};

const EVENT_CHANNEL = 'velarion-test-events';

function controlUrl(path: string): string {
  return `${new URL(settings.cloudApiBase || 'http://127.0.0.1:8888').origin}/__test/${path}`;
}

async function control(path: string, method = 'POST'): Promise<unknown> {
  const res = await fetch(controlUrl(path), { method });
  const body: unknown = await res.json();
  if (!res.ok) throw new Error((body as { error?: string }).error ?? `control ${path} failed`);
  return body;
}

export function createBackend(): ShellBackend {
  const w = window as unknown as ScriptWindow;
  const script: ShellScript = w.__velarionShellScript ?? {};
  const calls: ShellCall[] = (w.__velarionShellCalls = w.__velarionShellCalls ?? []);
  let config: Record<string, unknown> = { ...DEFAULT_CONFIG, ...(script.config ?? {}) };
  let auth = script.auth ?? null;
  const listeners = new Map<string, Set<EventHandler>>();
  const sequenceTurns = new Map<string, number>();
  const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(EVENT_CHANNEL) : null;

  const deliver = (event: string, payload: unknown) => {
    for (const h of listeners.get(event) ?? []) h(payload);
  };
  channel?.addEventListener('message', (e: MessageEvent<{ event: string; payload: unknown }>) => {
    deliver(e.data.event, e.data.payload);
  });

  const builtIn: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_config: () => ({ ...config }),
    set_config: (args) => {
      config = { ...(args.config as Record<string, unknown>) };
      return null;
    },
    load_auth: () => {
      if (!auth) throw new Error('No saved auth');
      return auth;
    },
    save_auth: (args) => {
      auth = { token: String(args.token), user: String(args.user) };
      return null;
    },
    clear_auth: () => {
      auth = null;
      return null;
    },
    start_server: () => control('engine/start'),
    stop_server: () => control('engine/stop'),
    check_connections: () => control('engine/connections', 'GET'),
    'plugin:event|emit': (args) => {
      const message = { event: String(args.event), payload: args.payload };
      channel?.postMessage(message);
      deliver(message.event, message.payload);
      return null;
    },
  };

  return {
    async invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) as Record<string, unknown> });
      const entry = script.commands?.[cmd];
      if (typeof entry === 'function') return await entry(args);
      if (entry && 'sequence' in entry) {
        const turn = sequenceTurns.get(cmd) ?? 0;
        sequenceTurns.set(cmd, turn + 1);
        const step = entry.sequence[Math.min(turn, entry.sequence.length - 1)];
        if ('error' in step) throw new Error(step.error);
        return step.result;
      }
      if (entry && 'error' in entry) throw new Error(entry.error);
      if (entry && 'result' in entry) return entry.result;
      const answer = builtIn[cmd];
      if (answer) return await answer(args);
      return null;
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set<EventHandler>();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
  };
}
