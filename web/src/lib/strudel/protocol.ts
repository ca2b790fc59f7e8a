// The messages between the page and the Strudel frame. The frame runs code from the model
// and from any local client, so each side accepts only these exact shapes from the other
// window and ignores everything else.
import type { VizMode } from './types';

/** Marks our messages among anything else that may be posted to a window. */
export const CHANNEL = 'velarion-strudel';

/** Longest code text either side accepts: far above any pattern, well below a flood. */
export const MAX_CODE = 200_000;

/** The most of the learner's kept codes the frame holds: the engine keeps as many. */
export const MAX_KEPT = 8;

/** Operations the page asks of the frame. */
export type HostOp =
  | { channel: typeof CHANNEL; op: 'evaluate'; code: string }
  | { channel: typeof CHANNEL; op: 'hush' }
  | { channel: typeof CHANNEL; op: 'tempo'; bpm: number }
  | { channel: typeof CHANNEL; op: 'vizMode'; mode: VizMode }
  | { channel: typeof CHANNEL; op: 'play' }
  // A mouse press in the page: the frame's audio output may start now.
  | { channel: typeof CHANNEL; op: 'resume' }
  // The learner's own codes the engine keeps, oldest first.
  | { channel: typeof CHANNEL; op: 'kept'; codes: string[] }
  // A page that just connected: what the editor showed before (the learner's text, when
  // there was any), the engine's pattern, and whether music played when the page before this
  // one went away; nothing of it plays.
  | { channel: typeof CHANNEL; op: 'restore'; draft: string; code: string; wasPlaying: boolean };

/** The frame's observable values, mirrored by the page's Strudel store. */
export interface FrameState {
  ready: boolean;
  playing: boolean;
  code: string;
  error: string;
  vizMode: VizMode;
}

/**
 * What the frame tells the page: that it listens, its state after every change, and the
 * learner's editor text for the engine to keep: the draft (as typed) or, with `draft`
 * false, code that the editor is about to replace with code the learner did not write.
 */
export type FrameMessage =
  | { channel: typeof CHANNEL; op: 'loaded' }
  | ({ channel: typeof CHANNEL; op: 'state' } & FrameState)
  | { channel: typeof CHANNEL; op: 'keep'; code: string; draft: boolean };

const VIZ_MODES: readonly string[] = ['pianoroll', 'scope', 'spectrum'];

export function isVizMode(v: unknown): v is VizMode {
  return typeof v === 'string' && VIZ_MODES.includes(v);
}

type Obj = Record<string, unknown>;

function record(v: unknown): Obj | null {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Obj) : null;
}

function hasExactly(o: Obj, keys: string[]): boolean {
  const own = Object.keys(o);
  return own.length === keys.length && keys.every((k) => Object.prototype.hasOwnProperty.call(o, k));
}

const isCode = (v: unknown): v is string => typeof v === 'string' && v.length <= MAX_CODE;

/** The page's operation in `data`, or null when it is not one of ours. */
export function parseHostOp(data: unknown): HostOp | null {
  const o = record(data);
  if (!o || o.channel !== CHANNEL) return null;
  switch (o.op) {
    case 'evaluate':
      return hasExactly(o, ['channel', 'op', 'code']) && isCode(o.code) ? (o as HostOp) : null;
    case 'hush':
    case 'play':
    case 'resume':
      return hasExactly(o, ['channel', 'op']) ? (o as HostOp) : null;
    case 'tempo':
      return hasExactly(o, ['channel', 'op', 'bpm']) && typeof o.bpm === 'number' && Number.isFinite(o.bpm)
        ? (o as HostOp)
        : null;
    case 'vizMode':
      return hasExactly(o, ['channel', 'op', 'mode']) && isVizMode(o.mode) ? (o as HostOp) : null;
    case 'kept':
      return hasExactly(o, ['channel', 'op', 'codes']) &&
        Array.isArray(o.codes) &&
        o.codes.length <= MAX_KEPT &&
        Array.from(o.codes as unknown[]).every(isCode)
        ? (o as HostOp)
        : null;
    case 'restore':
      return hasExactly(o, ['channel', 'op', 'draft', 'code', 'wasPlaying']) &&
        isCode(o.draft) &&
        isCode(o.code) &&
        typeof o.wasPlaying === 'boolean'
        ? (o as HostOp)
        : null;
    default:
      return null;
  }
}

/** The frame's message in `data`, or null when it is not one of ours. */
export function parseFrameMessage(data: unknown): FrameMessage | null {
  const o = record(data);
  if (!o || o.channel !== CHANNEL) return null;
  if (o.op === 'loaded') return hasExactly(o, ['channel', 'op']) ? (o as FrameMessage) : null;
  if (o.op === 'keep') {
    return hasExactly(o, ['channel', 'op', 'code', 'draft']) && isCode(o.code) && typeof o.draft === 'boolean'
      ? (o as FrameMessage)
      : null;
  }
  if (o.op !== 'state') return null;
  const ok =
    hasExactly(o, ['channel', 'op', 'ready', 'playing', 'code', 'error', 'vizMode']) &&
    typeof o.ready === 'boolean' &&
    typeof o.playing === 'boolean' &&
    isCode(o.code) &&
    isCode(o.error) &&
    isVizMode(o.vizMode);
  return ok ? (o as FrameMessage) : null;
}
