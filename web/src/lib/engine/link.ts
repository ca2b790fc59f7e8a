// The one WebSocket to the engine: the open sequence, sending with or without a queue
// while down, the remembered sign-in, and reconnecting with back-off.
import * as msg from './messages';
import { handleServerMessage } from './dispatcher';
import { settings } from '../settings';
import { config } from '../stores/config';
import { endOldTurnDiscard, isLoading, wsConnected } from '../stores/chat';
import { setSessionSendFn } from '../stores/dawSession';
import { handleLinkClosed, needsSaveOnUnload } from '../stores/sessions';
import { localModelOpenFrames } from '../stores/localModel';
import { get } from 'svelte/store';

export const INITIAL_RECONNECT_MS = 3000;
export const MAX_RECONNECT_MS = 30000;

let current: WebSocket | null = null;
let pending: string[] = [];
let lastAuth: string | null = null;
let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
let reconnectDelay = INITIAL_RECONNECT_MS;

function cancelReconnect(): void {
  if (reconnectTimer !== null) clearTimeout(reconnectTimer);
  reconnectTimer = null;
}

function sendRaw(ws: WebSocket, text: string): void {
  ws.send(text);
}

function onOpen(ws: WebSocket): void {
  wsConnected.set(true);
  isLoading.set(false);
  endOldTurnDiscard();
  reconnectDelay = INITIAL_RECONNECT_MS;
  setSessionSendFn((m) => ws.send(JSON.stringify(m)));
  cancelReconnect();
  // Mode and DAW go before queued chat: the engine restores the lesson context on connect
  // and a queued chat must reach it only once the mode is settled.
  if (lastAuth !== null && !pending.includes(lastAuth)) sendRaw(ws, lastAuth);
  const c = get(config);
  sendRaw(ws, msg.setAppMode(c.app_mode === 'create' ? 'create' : 'learn'));
  if (c.selected_daw && c.selected_daw !== 'ableton') sendRaw(ws, msg.switchDaw(c.selected_daw));
  // The local model goes before the queued chat, which needs it.
  for (const text of localModelOpenFrames()) sendRaw(ws, text);
  flushPending();
  sendRaw(ws, msg.getEducationState());
}

function onFrame(data: unknown): void {
  if (typeof data !== 'string') return;
  let parsed: unknown;
  try {
    parsed = JSON.parse(data);
  } catch {
    console.warn('[ws] Dropped a frame that is not JSON');
    return;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return;
  handleServerMessage(parsed as Record<string, unknown>);
}

function onClose(ws: WebSocket): void {
  // A superseded socket's close must not touch the socket that replaced it.
  if (ws !== current) return;
  wsConnected.set(false);
  current = null;
  handleLinkClosed();
  cancelReconnect();
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    connectWebSocket();
  }, reconnectDelay);
  reconnectDelay = Math.min(reconnectDelay * 2, MAX_RECONNECT_MS);
}

export function connectWebSocket(): void {
  if (current && current.readyState === WebSocket.OPEN) return;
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

/** The save a Create-mode page owes its active session as it goes away. */
export function saveOnUnload(): void {
  if (get(config).app_mode === 'create' && needsSaveOnUnload()) wsSend(msg.saveSession());
}

/** Back to the page-load state; unit tests call it between cases. */
export function resetLinkState(): void {
  cancelReconnect();
  const ws = current;
  current = null;
  ws?.close();
  pending = [];
  lastAuth = null;
  reconnectDelay = INITIAL_RECONNECT_MS;
  wsConnected.set(false);
}

export function currentReconnectDelay(): number {
  return reconnectDelay;
}
