// The live DAW session: transport, tempo, time signature, tracks, loop and metronome.
// Standard DAWs are polled from the engine on the socket of the latest open while a
// screen needs it; Strudel's picture comes from the in-page host and is never polled.
import { derived, get, writable } from 'svelte/store';
import * as msg from '../engine/messages';
import { config } from './config';
import { connectionState } from './connection';
import { strudelPatterns, strudelPlaying, strudelTempo } from './strudel';
import { DAWS, dawOf } from '../daws';

export interface SessionState {
  connected: boolean;
  tempo: number;
  timeSigNum: number;
  timeSigDen: number;
  isPlaying: boolean;
  isRecording: boolean;
  trackCount: number;
  sceneCount: number;
  loopEnabled: boolean;
  loopStart: number;
  loopLength: number;
  metronomeEnabled: boolean;
  dawName: string;
  dawVersion: string;
}

export type SessionSendFn = (message: Record<string, unknown>) => void;

export const SESSION_POLL_MS = 5000;

export function initialSessionState(): SessionState {
  return {
    connected: false,
    tempo: 120,
    timeSigNum: 4,
    timeSigDen: 4,
    isPlaying: false,
    isRecording: false,
    trackCount: 0,
    sceneCount: 0,
    loopEnabled: false,
    loopStart: 0,
    loopLength: 4,
    metronomeEnabled: false,
    dawName: '',
    dawVersion: '',
  };
}

/** The engine's key of each field read from a `session_state` message. */
const ENGINE_KEYS: Record<Exclude<keyof SessionState, 'connected'>, string> = {
  tempo: 'tempo',
  timeSigNum: 'time_signature_num',
  timeSigDen: 'time_signature_den',
  isPlaying: 'is_playing',
  isRecording: 'is_recording',
  trackCount: 'track_count',
  sceneCount: 'scene_count',
  loopEnabled: 'loop_enabled',
  loopStart: 'loop_start',
  loopLength: 'loop_length',
  metronomeEnabled: 'metronome_enabled',
  dawName: 'daw_name',
  dawVersion: 'daw_version',
};

/** The raw state as the engine last reported it (standard DAWs). */
export const sessionState = writable<SessionState>(initialSessionState());

/** What screens read: the engine's report, or the Strudel host's values when Strudel is selected. */
export const session = derived(
  [sessionState, config, strudelPlaying, strudelTempo, strudelPatterns],
  ([raw, c, playing, tempo, patterns]): SessionState =>
    c.selected_daw === 'strudel'
      ? {
          ...raw,
          connected: true,
          tempo,
          isPlaying: playing,
          trackCount: patterns.length,
          dawName: DAWS.strudel.name,
          dawVersion: '',
        }
      : raw,
);

/**
 * What the engine last said about its link to the DAW (`session_state`): true, false, or
 * null while it has said nothing since the last reset.
 */
export const dawLinkReport = writable<boolean | null>(null);

/**
 * Whether the selected DAW is connected, the one answer every screen shows. Strudel lives in
 * the page, so it is connected whenever the engine answers. A standard DAW needs its own
 * flag (seen running, or a tool call on it went through) and no engine report of a broken
 * link. The engine answering says nothing about Ableton, FL Studio or REAPER, so the flag
 * the connection check sets for the engine never counts for them.
 */
export const dawConnected = derived([connectionState, config, dawLinkReport], ([c, cfg, report]) => {
  const daw = dawOf(cfg.selected_daw);
  if (daw.inPage) return c[daw.key];
  return c[daw.key] && report !== false;
});

let sendFn: SessionSendFn | null = null;
let pollTimer: ReturnType<typeof setInterval> | null = null;

export function setSessionSendFn(fn: SessionSendFn | null): void {
  sendFn = fn;
}

export function getSessionSendFn(): SessionSendFn | null {
  return sendFn;
}

function pollOnce(): void {
  if (get(config).selected_daw === 'strudel') return;
  const c = get(connectionState);
  if (!c.ableton && !c.flstudio && !c.reaper) return;
  if (!sendFn) return;
  try {
    sendFn(JSON.parse(msg.getSessionState()) as Record<string, unknown>);
  } catch {
    // The socket of the registered function is gone; the next open registers a new one.
  }
}

/** One request at once, then one every 5 s; a second start keeps the one timer. */
export function startSessionPolling(): void {
  if (pollTimer !== null) return;
  pollOnce();
  pollTimer = setInterval(pollOnce, SESSION_POLL_MS);
}

export function stopSessionPolling(): void {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
}

export function isSessionPolling(): boolean {
  return pollTimer !== null;
}

/** The engine's `session_state`: a disconnected report keeps the last values. */
export function updateSessionFromEvent(message: Record<string, unknown>): void {
  dawLinkReport.set(message.connected === true);
  if (message.connected !== true) {
    sessionState.update((s) => ({ ...s, connected: false }));
    return;
  }
  const data = message.data;
  const source = (typeof data === 'object' && data !== null ? data : message) as Record<string, unknown>;
  const next = initialSessionState();
  const writable = next as unknown as Record<string, unknown>;
  for (const [field, key] of Object.entries(ENGINE_KEYS)) {
    const value = source[key];
    if (value !== undefined && value !== null) writable[field] = value;
  }
  next.connected = true;
  sessionState.set(next);
}

export function resetDawSession(): void {
  stopSessionPolling();
  sendFn = null;
  sessionState.set(initialSessionState());
  dawLinkReport.set(null);
}
