// The page's Strudel store: the named-pattern table and the handler of the engine's
// strudel_* messages. The live-coding engine itself runs in the sandboxed Strudel frame;
// the observable values here mirror the frame's state messages, and every operation that
// needs the engine is sent to the frame once it listens.
import { get, writable } from 'svelte/store';
import * as msg from '../engine/messages';
import { wsSend, wsSendOrQueue } from '../engine/link';
import { CHANNEL, MAX_CODE, MAX_KEPT, isVizMode, type FrameState, type HostOp } from '../strudel/protocol';
import type { PatternInfo, VizMode } from '../strudel/types';

export type { PatternInfo, VizMode } from '../strudel/types';

export interface StrudelEvent {
  type: string;
  data: unknown;
}

export const strudelReady = writable(false);
export const strudelPlaying = writable(false);
export const strudelTempo = writable(120);
export const strudelPatterns = writable<PatternInfo[]>([]);
export const strudelCode = writable('');
export const strudelError = writable('');
export const strudelVizMode = writable<VizMode>('pianoroll');
/** The learner's own codes the engine keeps (oldest first), shown by the frame's "My code". */
export const strudelKept = writable<string[]>([]);

type Entry = string | { code: string; muted: true };

// A Map keeps first-insertion order, and replacing a value keeps its place.
const table = new Map<string, Entry>();

let send: ((op: HostOp) => void) | null = null;
let vizMode: VizMode = 'pianoroll';
type RestoreOp = Extract<HostOp, { op: 'restore' }>;

// What the engine brought back as this page connected, or code it sent to play, for a frame
// that does not listen yet: the frame shows it, stopped, as a reload does.
let pendingRestore: RestoreOp | null = null;
// Whether the engine set a tempo: a frame that attaches later starts at it.
let tempoSet = false;
// The learner's latest draft while the link was down; it goes at the next open.
let unsentDraft: string | null = null;

// Whether music plays, kept in the tab's session storage for the page's next load (a reload,
// or the one after the web process died): only a restore after music played says it stopped.
const PLAYING_KEY = 'velarion.strudel.playing';
function notePlaying(playing: boolean): void {
  try {
    sessionStorage.setItem(PLAYING_KEY, playing ? '1' : '');
  } catch {
    // Without storage a reload never says the music stopped.
  }
}
function playedBefore(): boolean {
  try {
    return sessionStorage.getItem(PLAYING_KEY) === '1';
  } catch {
    return false;
  }
}

/**
 * Connects the frame that just said it listens; it learns the current mode, the learner's
 * kept codes and what the engine brought back at once.
 */
export function attachStrudelFrame(post: (op: HostOp) => void): void {
  send = post;
  post({ channel: CHANNEL, op: 'vizMode', mode: vizMode });
  if (tempoSet) post({ channel: CHANNEL, op: 'tempo', bpm: get(strudelTempo) });
  const kept = get(strudelKept);
  if (kept.length > 0) post({ channel: CHANNEL, op: 'kept', codes: kept });
  if (pendingRestore !== null) post(pendingRestore);
  pendingRestore = null;
}

export function detachStrudelFrame(): void {
  send = null;
}

// The engine keeps its own transport state for Strudel. A stop it asked for needs no
// report; one made in the frame (its Stop button, its shortcut) is told to the engine
// through the `hush` tool, whose reply is not a chat entry.
let engineStop = false;
let silentHushReplies = 0;
let lastReport = -Infinity;
let reportTimer: ReturnType<typeof setTimeout> | null = null;
// The engine turns away a second tool call within half a second.
const REPORT_GAP_MS = 600;
// Evaluations sent to the frame and starts seen in it (its own play button) so far, and that
// count when the frame was last seen to stop and when a stop was last reported. A report,
// and the engine's hush that answers it, concern only what played before: a pattern
// started since must go on playing.
let starts = 0;
let stoppedAt = 0;
let reportedAt = 0;

// Sends the `hush` tool call; true when it went out.
const sendHush = (): boolean => wsSend(msg.toolCall('hush'));

function reportStopped(): void {
  if (reportTimer !== null) return;
  const wait = lastReport + REPORT_GAP_MS - Date.now();
  if (wait > 0) {
    reportTimer = setTimeout(() => {
      reportTimer = null;
      if (!get(strudelPlaying) && starts === stoppedAt) reportStopped();
    }, wait);
    return;
  }
  if (sendHush()) {
    lastReport = Date.now();
    reportedAt = starts;
    silentHushReplies += 1;
  }
}

/**
 * The frame's editor text for the engine: the draft, or code about to be replaced for the
 * kept list. Code to keep waits in the link's queue while it is down; of the drafts only the
 * latest matters, and it goes at the next open.
 */
export function keepEditorCode(code: string, draft: boolean): void {
  if (!draft) {
    wsSendOrQueue(msg.strudelKeepCode(code, false));
    return;
  }
  unsentDraft = wsSend(msg.strudelKeepCode(code, true)) ? null : code;
}

/** What goes to the engine at each open of the link: a draft typed while it was down. */
export function strudelOpenFrames(): string[] {
  const draft = unsentDraft;
  unsentDraft = null;
  return draft === null ? [] : [msg.strudelKeepCode(draft, true)];
}

/** True for the reply to a stop this store reported; the dispatcher then shows nothing. */
export function takeSilentToolResult(tool: string, toolUseId: unknown): boolean {
  if (tool !== 'hush' || toolUseId !== undefined || silentHushReplies === 0) return false;
  silentHushReplies -= 1;
  return true;
}

/** Mirrors the frame's observable values. */
export function applyFrameState(state: FrameState): void {
  const wasPlaying = get(strudelPlaying);
  if (wasPlaying !== state.playing) notePlaying(state.playing);
  if (!wasPlaying && state.playing) starts += 1;
  if (wasPlaying && !state.playing) {
    stoppedAt = starts;
    if (engineStop) engineStop = false;
    else reportStopped();
  }
  strudelReady.set(state.ready);
  strudelPlaying.set(state.playing);
  strudelCode.set(state.code);
  strudelError.set(state.error);
  vizMode = state.vizMode;
  strudelVizMode.set(state.vizMode);
}

export function evaluate(code: string): void {
  if (!send) {
    // The frame is not there yet (the window just opened, or the page reloaded, while the
    // engine plays a lesson's pattern): the code waits for it and is shown there stopped, as
    // a reload shows the engine's pattern, saying the music stopped; the learner's draft
    // stays first.
    if (fits(code)) {
      pendingRestore = { channel: CHANNEL, op: 'restore', draft: pendingRestore?.draft ?? '', code, wasPlaying: true };
    }
    return;
  }
  starts += 1;
  send({ channel: CHANNEL, op: 'evaluate', code });
}

export function hush(): void {
  send?.({ channel: CHANNEL, op: 'hush' });
}

/** Plays the frame's editor text, as its play button does (the shortcut pressed in the page). */
export function playEditor(): void {
  send?.({ channel: CHANNEL, op: 'play' });
}

/** A mouse press in the page: the frame may start its audio output (WebKit waits for one). */
export function resumeAudio(): void {
  send?.({ channel: CHANNEL, op: 'resume' });
}

/** Back to the page-load tempo, none set by the engine; the unit tests' reset uses it. */
export function resetStrudelTempo(): void {
  tempoSet = false;
  strudelTempo.set(120);
}

export function setTempo(bpm: number): void {
  tempoSet = true;
  send?.({ channel: CHANNEL, op: 'tempo', bpm });
  strudelTempo.set(bpm);
}

export function setVizMode(mode: VizMode): void {
  vizMode = mode;
  strudelVizMode.set(mode);
  send?.({ channel: CHANNEL, op: 'vizMode', mode });
}

export function getPatterns(): PatternInfo[] {
  return [...table].map(([id, entry], index) =>
    typeof entry === 'string' ? { id, index, code: entry, muted: false } : { id, index, code: entry.code, muted: true },
  );
}

/** The text that plays the table's active patterns, or null when none is active. */
export function stackedCode(patterns: PatternInfo[]): string | null {
  const codes = patterns.filter((p) => !p.muted && p.code !== '' && p.code !== 'silence').map((p) => p.code);
  if (codes.length === 0) return null;
  if (codes.length === 1) return codes[0];
  return `stack(\n${codes.map((c) => `  ${c}`).join(',\n')}\n)`;
}

function publishAndRebuild(): void {
  const list = getPatterns();
  strudelPatterns.set(list);
  const code = stackedCode(list);
  if (code === null) {
    // Only the engine's pattern messages rebuild: the engine knows of this stop.
    if (get(strudelPlaying)) engineStop = true;
    hush();
  } else evaluate(code);
}

export function setPattern(id: string, code: string): void {
  table.set(id, code);
  publishAndRebuild();
}

export function mutePattern(id: string): void {
  const entry = table.get(id);
  if (entry === undefined) return;
  table.set(id, { code: typeof entry === 'string' ? entry : entry.code, muted: true });
  publishAndRebuild();
}

export function removePattern(id: string): void {
  table.delete(id);
  publishAndRebuild();
}

const str = (v: unknown): v is string => typeof v === 'string';
const fits = (v: unknown): v is string => str(v) && v.length <= MAX_CODE;

/** A list of codes the frame accepts, or null: the newest are kept, over-long ones dropped. */
function codeList(v: unknown): string[] | null {
  if (!Array.isArray(v) || !v.every(str)) return null;
  return v.filter(fits).slice(-MAX_KEPT);
}

function setKept(codes: string[]): void {
  strudelKept.set(codes);
  send?.({ channel: CHANNEL, op: 'kept', codes });
}

/**
 * The engine's patterns, kept codes, the learner's draft and the tempo, as this page
 * connects: the table takes the patterns without playing them (a reload stopped the music),
 * the frame shows the draft, else the "main" pattern, else the last one, at the tempo.
 */
function restoreFromEngine(d: Record<string, unknown>): void {
  if (!Array.isArray(d.patterns)) return;
  const patterns: { id: string; code: string }[] = [];
  for (const p of d.patterns as unknown[]) {
    const o = (typeof p === 'object' && p !== null ? p : {}) as Record<string, unknown>;
    if (str(o.id) && str(o.code)) patterns.push({ id: o.id, code: o.code });
  }
  const kept = codeList(d.kept);
  if (kept !== null) setKept(kept);
  // The tempo the engine set last, kept across its restarts: a reopened page plays at it.
  if (typeof d.tempo === 'number' && Number.isFinite(d.tempo) && d.tempo > 0) setTempo(d.tempo);
  table.clear();
  for (const p of patterns) table.set(p.id, p.code);
  strudelPatterns.set(getPatterns());
  const shown = patterns.find((p) => p.id === 'main' && p.code !== '') ?? patterns.filter((p) => p.code !== '').at(-1);
  const code = shown !== undefined && fits(shown.code) ? shown.code : '';
  const draft = fits(d.draft) ? d.draft : '';
  const op: RestoreOp = { channel: CHANNEL, op: 'restore', draft, code, wasPlaying: playedBefore() };
  // What played before this load has stopped; a frame that lived through a reconnect plays on.
  if (!get(strudelPlaying)) notePlaying(false);
  if (send) send(op);
  else pendingRestore = op;
}

/** Applies one engine strudel_* message; malformed ones change nothing. */
export function handleStrudelWsEvent(event: StrudelEvent): void {
  const d = (typeof event.data === 'object' && event.data !== null ? event.data : {}) as Record<string, unknown>;
  switch (event.type) {
    case 'strudel_eval':
      if (str(d.code)) evaluate(d.code);
      return;
    case 'strudel_hush':
      // While a reported stop awaits its reply, this is that stop coming back: what was
      // played since the report was asked for after it.
      if (silentHushReplies > 0 && starts !== reportedAt) return;
      if (get(strudelPlaying)) engineStop = true;
      return hush();
    case 'strudel_tempo':
      if (typeof d.bpm === 'number' && Number.isFinite(d.bpm)) setTempo(d.bpm);
      return;
    case 'strudel_pattern':
      if (str(d.id) && str(d.code)) setPattern(d.id, d.code);
      return;
    case 'strudel_mute':
      if (str(d.id)) mutePattern(d.id);
      return;
    case 'strudel_remove':
      if (str(d.id)) removePattern(d.id);
      return;
    case 'strudel_viz':
      if (isVizMode(d.mode)) setVizMode(d.mode);
      return;
    case 'strudel_kept': {
      const codes = codeList(d.codes);
      if (codes !== null) setKept(codes);
      return;
    }
    case 'strudel_restore':
      return restoreFromEngine(d);
    default:
      return;
  }
}

/**
 * Leaving the Strudel layout: the frame goes with the host, the table is emptied. The kept
 * codes and an unsent draft are the engine's and the learner's, and stay.
 */
export function destroyStrudel(): void {
  try {
    send?.({ channel: CHANNEL, op: 'hush' });
  } catch {
    // A frame already on its way out cannot be stopped; it stops with its document.
  }
  send = null;
  pendingRestore = null;
  table.clear();
  engineStop = false;
  silentHushReplies = 0;
  starts = 0;
  stoppedAt = 0;
  reportedAt = 0;
  lastReport = -Infinity;
  if (reportTimer !== null) clearTimeout(reportTimer);
  reportTimer = null;
  vizMode = 'pianoroll';
  strudelReady.set(false);
  strudelPlaying.set(false);
  notePlaying(false);
  strudelPatterns.set([]);
  strudelCode.set('');
  strudelVizMode.set('pianoroll');
}
