// Reading functions for tool results: which card a tool draws, the one-line texts of tool
// groups, the pairing of calls with results, and the figures the cards show. No state.
import type { ChatMessage, ToolResultRecord } from '../stores/chat';
import type { ToolCategory } from '../engine/toolActivity';

export type CardKind = 'grid' | 'piano_roll' | 'tracks' | 'snapshot';

export interface ToolGroupEntry {
  toolName: string;
  label: string;
  category: ToolCategory;
  result?: string;
  success: boolean;
}

/** The summary line of a group: plain texts, and the bold "+{k} more" when there are more. */
export interface GroupSummary {
  text: string;
  more: string;
}

export interface GridRow {
  label: string;
  pattern: string;
}

export type PianoCell = 'empty' | 'normal' | 'accent' | 'ghost';

export interface PianoRollRow {
  pitch: string;
  cells: string[];
}

export interface TrackInfo {
  name: string;
  type: string;
  device?: string;
  color?: unknown;
  volume_db?: number;
  is_armed?: boolean;
  is_muted?: boolean;
  is_soloed?: boolean;
}

export interface SnapshotProps {
  bpm?: unknown;
  key?: unknown;
  timeSignature?: unknown;
  trackCount: number;
  sceneCount: number;
  barCount: number;
  isPlaying: boolean;
  isRecording: boolean;
  loopRange?: unknown;
  loopEnabled: boolean;
  loopStart: number;
  loopLength: number;
  metronomeEnabled: boolean;
  songTime: number;
}

type Rec = Record<string, unknown>;

const isRecord = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v);
const present = (v: unknown): boolean => v !== undefined && v !== null;

export function toolData(result: ToolResultRecord | null | undefined): Rec {
  if (result && isRecord(result.data)) return result.data;
  if (isRecord(result)) return result;
  return {};
}

const GRID_TOOLS = new Set(['write_midi_grid', 'read_midi_grid']);
const PIANO_TOOLS = new Set(['generate_bass_line', 'generate_arpeggio', 'generate_chord_progression']);

export function getCardType(tool: string | undefined): CardKind | null {
  if (!tool) return null;
  if (GRID_TOOLS.has(tool)) return 'grid';
  if (PIANO_TOOLS.has(tool)) return 'piano_roll';
  if (tool === 'get_all_tracks' || tool.includes('get_track')) return 'tracks';
  if (tool === 'get_session_info') return 'snapshot';
  return null;
}

export function toolResultSummary(result: ToolResultRecord | null | undefined): string {
  if (!result) return '';
  if (typeof result.message === 'string' && result.message !== '') return result.message;
  if (typeof result.status === 'string' && result.status !== '') return result.status;
  return JSON.stringify(result).slice(0, 80);
}

/** The result of the call at `index`: the next result of that tool, unless the same tool is called again first. */
export function findToolResult(list: readonly ChatMessage[], index: number): ChatMessage | null {
  const tool = list[index]?.toolName;
  if (!tool) return null;
  for (let i = index + 1; i < list.length; i++) {
    const m = list[i];
    if (m.toolName !== tool) continue;
    if (m.role === 'tool_result') return m;
    if (m.role === 'tool_use') return null;
  }
  return null;
}

export function buildToolGroupSummary(entries: readonly ToolGroupEntry[]): GroupSummary {
  const texts: string[] = [];
  for (const e of entries) {
    const r = e.result ?? '';
    const text = r !== '' && r !== 'ok' && r !== 'success' && r.length < 60 ? r : e.label.replace(/\.\.\.$/, '');
    if (!texts.includes(text)) texts.push(text);
  }
  if (texts.length <= 3) return { text: texts.join(' · '), more: '' };
  return { text: texts.slice(0, 2).join(' · '), more: `+${texts.length - 2} more` };
}

export function summaryLine(s: GroupSummary): string {
  return s.more === '' ? s.text : `${s.text} ${s.more}`;
}

// Figures of the cards.

const num = (v: unknown, fallback = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const bool = (v: unknown): boolean => v === true;

export function snapshotProps(info: unknown): SnapshotProps {
  const r = isRecord(info) ? info : {};
  const numerator = present(r.time_signature_num) ? r.time_signature_num : r.time_signature_numerator;
  const denominator = present(r.time_signature_den) ? r.time_signature_den : r.time_signature_denominator;
  const timeSignature =
    present(numerator) && present(denominator) && numerator !== 0 && denominator !== 0
      ? `${String(numerator)}/${String(denominator)}`
      : r.time_signature;
  return {
    bpm: present(r.bpm) ? r.bpm : r.tempo,
    key: r.key,
    timeSignature,
    trackCount: num(r.track_count),
    sceneCount: num(r.scene_count),
    barCount: num(r.bar_count),
    isPlaying: bool(r.is_playing),
    isRecording: bool(r.is_recording),
    loopRange: r.loop_range,
    loopEnabled: bool(r.loop_enabled),
    loopStart: num(r.loop_start),
    loopLength: num(r.loop_length),
    metronomeEnabled: bool(r.metronome_enabled),
    songTime: num(r.song_time),
  };
}

/** A position in beats as "{bar}.{beat}", four beats to the bar; 0 is the song's start "1.1.1". */
export function beatPosition(p: number | null | undefined): string {
  if (!p) return '1.1.1';
  const bar = Math.floor(p / 4) + 1;
  const beat = Math.floor(((p % 4) + 4) % 4) + 1;
  return `${bar}.${beat}`;
}

export function loopText(s: Pick<SnapshotProps, 'loopRange' | 'loopEnabled' | 'loopStart' | 'loopLength'>): string {
  if (present(s.loopRange) && s.loopRange !== '') return String(s.loopRange);
  if (s.loopEnabled && s.loopLength > 0)
    return `${beatPosition(s.loopStart)} - ${beatPosition(s.loopStart + s.loopLength)}`;
  return '';
}

export function levelText(db: number): string {
  return `${db > 0 ? '+' : ''}${db.toFixed(1)} dB`;
}

export function meterWidth(db: number): number {
  const level = Math.min(6, Math.max(-70, db));
  return Math.round(((level + 70) / 76) * 100);
}

export type MeterColour = 'peach' | 'gold' | 'accent';

export function meterColour(db: number): MeterColour {
  if (db > 0) return 'peach';
  if (db > -6) return 'gold';
  return 'accent';
}

const COLOUR_FORMS = [
  /^#[0-9a-f]{3}$/i,
  /^#[0-9a-f]{6}$/i,
  /^rgb\(\s*[\d.%\s,/]+\)$/i,
  /^hsl\(\s*[\d.%\s,/]*(deg)?[\d.%\s,/]*\)$/i,
];

/** A track colour the view may draw, or null for the accent: tool data never reaches a style unchecked. */
export function safeColour(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const v = value.trim();
  return COLOUR_FORMS.some((re) => re.test(v)) ? v : null;
}

function stringOr(v: unknown, fallback: string): string {
  return typeof v === 'string' ? v : fallback;
}

/** Tracks of a tracks result, each read defensively; null when the data carries no `tracks` list. */
export function readTracks(data: Rec): TrackInfo[] | null {
  if (!Array.isArray(data.tracks)) return null;
  return data.tracks.filter(isRecord).map((t) => ({
    name: stringOr(t.name, ''),
    type: stringOr(t.type, ''),
    device: typeof t.device === 'string' && t.device !== '' ? t.device : undefined,
    color: t.color,
    volume_db: typeof t.volume_db === 'number' && Number.isFinite(t.volume_db) ? t.volume_db : undefined,
    is_armed: t.is_armed === true,
    is_muted: t.is_muted === true,
    is_soloed: t.is_soloed === true,
  }));
}

export function readGridRows(data: Rec): GridRow[] | null {
  if (!Array.isArray(data.rows)) return null;
  return data.rows.filter(isRecord).map((r) => ({ label: stringOr(r.label, ''), pattern: stringOr(r.pattern, '') }));
}

export function readPianoRows(data: Rec): PianoRollRow[] | null {
  if (!Array.isArray(data.rows)) return null;
  return data.rows.filter(isRecord).map((r) => ({
    pitch: stringOr(r.pitch, ''),
    cells: Array.isArray(r.cells) ? r.cells.map((c) => (typeof c === 'string' ? c : 'empty')) : [],
  }));
}

/** The pattern characters of a grid row without one bar line at either end. */
export function gridPatternBody(pattern: string): string {
  let p = pattern;
  if (p.startsWith('|')) p = p.slice(1);
  if (p.endsWith('|')) p = p.slice(0, -1);
  return p;
}

export function plural(n: number, word: string): string {
  return `${n} ${n === 1 ? word : `${word}s`}`;
}
