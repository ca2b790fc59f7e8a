// The link banner's engine restart: stop (its failure does not matter), start, give the
// engine a moment to listen, reconnect. A failed start ends it there; the link's own
// reconnection keeps trying either way.
import { invoke } from '../shell/shell';
import { connectWebSocket } from '../engine/link';

export const RESTART_SETTLE_MS = 2000;

export interface RestartDeps {
  invoke: (cmd: string) => Promise<unknown>;
  connect: () => void;
  wait: (ms: number) => Promise<void>;
}

const realDeps: RestartDeps = {
  invoke: (cmd) => invoke(cmd),
  connect: connectWebSocket,
  wait: (ms) => new Promise((r) => setTimeout(r, ms)),
};

/** Resolves true when the engine was started and the link asked to reconnect. Never rejects. */
export async function restartEngine(deps: RestartDeps = realDeps): Promise<boolean> {
  try {
    await deps.invoke('stop_server');
  } catch {
    // Nothing running, or already stopping: starting is what matters.
  }
  try {
    await deps.invoke('start_server');
  } catch (e) {
    console.warn('[chat] Restarting the server failed:', e instanceof Error ? e.message : e);
    return false;
  }
  await deps.wait(RESTART_SETTLE_MS);
  deps.connect();
  return true;
}

/**
 * The address a click on a rendered link may open outside the window: absolute http, https
 * and mailto links only. Relative links and every other scheme give null.
 */
export function linkTarget(href: string | null): string | null {
  if (!href) return null;
  let url: URL;
  try {
    url = new URL(href.trim());
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' || url.protocol === 'mailto:' ? url.href : null;
}
