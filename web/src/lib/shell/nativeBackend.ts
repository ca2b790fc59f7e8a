// The desktop application's bridge: commands go to the WebKit script message handler
// "velarion", whose reply resolves (result) or rejects (error text) the posted message;
// window events arrive as "velarion:event" DOM events on window.
import type { EventHandler, ShellBackend } from './backend';

interface BridgeHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: { velarion?: BridgeHandler } };
}

export const SHELL_EVENT = 'velarion:event';

function bridge(): BridgeHandler | null {
  if (typeof window === 'undefined') return null;
  return (window as unknown as BridgeWindow).webkit?.messageHandlers?.velarion ?? null;
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function createBackend(): ShellBackend {
  return {
    async invoke(cmd, args) {
      const handler = bridge();
      if (!handler) throw new Error('The desktop shell is not available');
      try {
        return await handler.postMessage({ cmd, args });
      } catch (e) {
        // The shell rejects with the command's error text; callers show it unchanged.
        throw new Error(errorText(e));
      }
    },
    listen(event: string, handler: EventHandler) {
      const onEvent = (e: Event) => {
        const detail = (e as CustomEvent<{ event?: unknown; payload?: unknown }>).detail;
        if (detail && detail.event === event) handler(detail.payload);
      };
      window.addEventListener(SHELL_EVENT, onEvent);
      // The shell holds what was emitted to a window before its page was there (the set-up
      // overlay's page loads only when the overlay opens) until the page says it listens.
      bridge()
        ?.postMessage({ cmd: 'plugin:event|listen', args: { event } })
        .catch(() => {});
      return () => window.removeEventListener(SHELL_EVENT, onEvent);
    },
  };
}
