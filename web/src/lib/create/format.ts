// Names and ages as the Create screens show them.
import { dawOf } from '../daws';

/** The DAW as people name it, from the settings key; anything unknown is Ableton Live. */
export function dawDisplayName(key: string | null | undefined): string {
  return dawOf(key).name;
}

/** How the engine reaches the DAW, for the status card. */
export function dawDetail(key: string | null | undefined): string {
  return dawOf(key).link;
}

/** set_tempo reads as "Set Tempo". */
export function readableToolName(name: string): string {
  return name
    .split('_')
    .map((w) => (w === '' ? w : w[0].toUpperCase() + w.slice(1)))
    .join(' ');
}

const MINUTE = 60_000;

/** Age of a saved session's date-time: "just now", "12m ago", "3h ago", "6d ago", then the date. */
export function sessionAge(iso: string, now: number = Date.now(), locale?: string): string {
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return '';
  const minutes = Math.floor((now - at) / MINUTE);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days}d ago`;
  return new Date(at).toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

/** Age of a tool call from its time in milliseconds: "just now", "5m ago", then whole hours. */
export function toolAge(timestamp: number, now: number = Date.now()): string {
  const seconds = Math.floor((now - timestamp) / 1000);
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  return `${Math.floor(seconds / 3600)}h ago`;
}

/** A tempo with one decimal; a value of another kind is shown as it came. */
export function formatTempo(tempo: unknown): string {
  return `${typeof tempo === 'number' && Number.isFinite(tempo) ? tempo.toFixed(1) : String(tempo)} BPM`;
}

/** "1 Track", "3 Tracks". */
export function counted(n: unknown, one: string, many: string): string {
  return `${String(n)} ${n === 1 ? one : many}`;
}
