// The one WebSocket to the engine: the open sequence, sending with or without a queue
// while down, the remembered sign-in, and reconnecting with back-off. It knows no store:
// what an open, a frame or a close means to the page comes in as listeners, given once at
// start (`engine/wiring.ts`), so the stores can import `wsSend` from here without a circle.
import { settings } from '../settings';
import { receiveClose, receiveFrame, resetInbox, type InboxTargets } from './frameInbox';

/** What the page does with the link; `engine/wiring.ts` gives them at start. */
export interface LinkListeners {
  /**
   * A socket opened. `sendHere` writes to that socket alone. Returns the texts that go out
   * after the remembered sign-in and before the queued ones, and those that follow the queue.
   */
  opened(sendHere: (text: string) => void): { beforeQueue: string[]; afterQueue: string[] };
  /** One engine message, a JSON object, in arrival order. */
  message(m: Record<string, unknown>): void;
  /** The current socket closed; a reconnect is scheduled. */
  closed(): void;
}

export const INITIAL_RECONNECT_MS = 3000;
export const MAX_RECONNECT_MS = 30000;

let current: WebSocket | null = null;
let pending: string[] = [];
let lastAuth: string | null = null;
let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
let reconnectDelay = INITIAL_RECONNECT_MS;
let listeners: LinkListeners | null = null;

/** Gives the link its listeners; the page does it once at start, before the first connect. */
export function setLinkListeners(l: LinkListeners): void {
  listeners = l;
}

function theListeners(): LinkListeners {
  if (listeners === null) throw new Error('The engine link has no listeners: call wireEngineLink() at start');
  return listeners;
}

function cancelReconnect(): void {
  if (reconnectTimer !== null) clearTimeout(reconnectTimer);
  reconnectTimer = null;
}

function sendRaw(ws: WebSocket, text: string): void {
  ws.send(text);
}

function onOpen(ws: WebSocket): void {
  reconnectDelay = INITIAL_RECONNECT_MS;
  cancelReconnect();
  const { beforeQueue, afterQueue } = theListeners().opened((text) => ws.send(text));
  if (lastAuth !== null && !pending.includes(lastAuth)) sendRaw(ws, lastAuth);
  for (const text of beforeQueue) sendRaw(ws, text);
  flushPending();
  for (const text of afterQueue) sendRaw(ws, text);
}

const inboxTargets: InboxTargets = {
  message: (m) => theListeners().message(m),
  closed: () => theListeners().closed(),
};

function onFrame(data: unknown): void {
  if (typeof data === 'string') receiveFrame(data, inboxTargets);
}

function onClose(ws: WebSocket): void {
  // A superseded socket's close must not touch the socket that replaced it.
  if (ws !== current) return;
  current = null;
  receiveClose(inboxTargets);
  cancelReconnect();
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    connectWebSocket();
  }, reconnectDelay);
  reconnectDelay = Math.min(reconnectDelay * 2, MAX_RECONNECT_MS);
}

export function connectWebSocket(): void {
  if (current && current.readyState === WebSocket.OPEN) return;
  theListeners();
  cancelReconnect();
  const previous = current;
  if (previous) {
    // Still opening or closing: retire it so there is never a second live socket.
    current = null;
    try {
      previous.close();
    } catch {
      // Already closed.
    }
  }
  const ws = new WebSocket(settings.engineUrl);
  current = ws;
  ws.addEventListener('open', () => {
    if (ws === current) onOpen(ws);
    else ws.close();
  });
  ws.addEventListener('message', (e: MessageEvent) => {
    if (ws === current) onFrame(e.data);
  });
  ws.addEventListener('error', () => ws.close());
  ws.addEventListener('close', () => onClose(ws));
}

export function isWsConnected(): boolean {
  return current !== null && current.readyState === WebSocket.OPEN;
}

export function getWs(): WebSocket | null {
  return current;
}

export function wsSend(text: string): boolean {
  if (!isWsConnected()) return false;
  sendRaw(current as WebSocket, text);
  return true;
}

export function wsSendOrQueue(text: string): boolean {
  if (wsSend(text)) return true;
  pending.push(text);
  return false;
}

export function setLastAuth(text: string | null): void {
  lastAuth = text;
}

export function getLastAuth(): string | null {
  return lastAuth;
}

export function hasPending(text: string): boolean {
  return pending.includes(text);
}

export function flushPending(): void {
  while (pending.length > 0 && isWsConnected()) {
    sendRaw(current as WebSocket, pending[0]);
    pending = pending.slice(1);
  }
}

/** Back to the page-load state; unit tests call it between cases. */
export function resetLinkState(): void {
  cancelReconnect();
  const ws = current;
  current = null;
  ws?.close();
  resetInbox();
  pending = [];
  lastAuth = null;
  reconnectDelay = INITIAL_RECONNECT_MS;
}

export function currentReconnectDelay(): number {
  return reconnectDelay;
}
