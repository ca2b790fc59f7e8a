// The live DAW session, polled from the engine on the socket of the latest open.
import { writable } from 'svelte/store';

export type SessionSendFn = (message: Record<string, unknown>) => void;

export const sessionState = writable<Record<string, unknown> | null>(null);

let sendFn: SessionSendFn | null = null;

export function setSessionSendFn(fn: SessionSendFn | null): void {
  sendFn = fn;
}

export function getSessionSendFn(): SessionSendFn | null {
  return sendFn;
}

export function updateSessionFromEvent(message: Record<string, unknown>): void {
  sessionState.set(message);
}
