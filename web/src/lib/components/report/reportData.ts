// The report dialog's data: the request frame kept within the engine's limit, and the
// texts of the preview's sections.
import { get } from 'svelte/store';
import * as msg from '../../engine/messages';
import { wsSend } from '../../engine/link';
import { settings } from '../../settings';
import { debugReportPreview, debugReportResult, messages, type ChatMessage } from '../../stores/chat';

export const REPORT_TOO_LARGE = 'This report is too large to send. Please shorten the description.';
/** Contents longer than this are cut once dropping old entries is not enough. */
export const CUT_CONTENT_CHARS = 2000;

const encoder = new TextEncoder();
const bytes = (text: string) => encoder.encode(text).length;

export type FittedReport = { frame: string; kept: number; cut: boolean } | { error: string };

function cutEntry(entry: unknown): unknown {
  if (typeof entry !== 'object' || entry === null) return entry;
  const e = entry as Record<string, unknown>;
  if (typeof e.content === 'string' && e.content.length > CUT_CONTENT_CHARS) {
    return { ...e, content: `${e.content.slice(0, CUT_CONTENT_CHARS)}...` };
  }
  return entry;
}

/**
 * The `debug_report` frame, with the conversation trimmed until it fits in `maxBytes`: the
 * oldest entries go first (the newest stays), then long contents are cut. A frame that
 * still does not fit is refused, since the engine would close the link on it.
 */
export function fitReportFrame(
  description: string,
  flagged: unknown | null,
  history: unknown[],
  apiBase: string,
  maxBytes = msg.MAX_ENGINE_MESSAGE_BYTES,
): FittedReport {
  const build = (h: unknown[]) => msg.debugReport(description, flagged, h, apiBase);
  const whole = build(history);
  if (bytes(whole) <= maxBytes) return { frame: whole, kept: history.length, cut: false };
  // Each entry adds its own text and a comma; counting them once keeps this linear.
  const base = bytes(build([]));
  const sizes = history.map((e) => bytes(JSON.stringify(e)) + 1);
  let total = base + sizes.reduce((a, b) => a + b, 0);
  let first = 0;
  while (total > maxBytes && first < history.length - 1) {
    total -= sizes[first];
    first += 1;
  }
  let kept = history.slice(first);
  let frame = build(kept);
  if (bytes(frame) <= maxBytes) return { frame, kept: kept.length, cut: false };
  kept = kept.map(cutEntry);
  frame = build(kept);
  if (bytes(frame) <= maxBytes) return { frame, kept: kept.length, cut: true };
  return { error: REPORT_TOO_LARGE };
}

/**
 * Asks the engine for the preview of a report about the chat shown now. Returns an error
 * text when the request cannot be sent, else null.
 */
export function requestReportPreview(description: string, flagged: ChatMessage | null): string | null {
  debugReportPreview.set(null);
  debugReportResult.set(null);
  const fitted = fitReportFrame(description.trim(), flagged, get(messages), settings.cloudApiBase);
  if ('error' in fitted) return fitted.error;
  if (fitted.kept < get(messages).length || fitted.cut) {
    console.info(`[report] Conversation trimmed to ${fitted.kept} entries to fit the engine's limit`);
  }
  wsSend(fitted.frame);
  return null;
}

export function cutText(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}...` : text;
}

/** The flagged box's text. */
export function flaggedText(message: { content?: string } | null | undefined): string {
  return cutText(message?.content || '(tool call)', 200);
}

export interface ConversationSection {
  title: string;
  lines: { role: string; text: string }[];
  more: string | null;
}

/**
 * The "Conversation" section of the preview: the last 20 entries and what was left out. The
 * engine sends back only the newest entries of a long history, with `count` for how many the
 * report holds.
 */
export function conversationSection(history: unknown, count?: unknown): ConversationSection {
  const list = Array.isArray(history) ? (history as Record<string, unknown>[]) : [];
  const n = typeof count === 'number' && Number.isInteger(count) && count >= list.length ? count : list.length;
  const lines = list.slice(-20).map((e) => {
    const content = typeof e?.content === 'string' && e.content !== '' ? e.content : null;
    const tool = typeof e?.toolName === 'string' && e.toolName !== '' ? e.toolName : null;
    return { role: String(e?.role ?? '').toUpperCase(), text: cutText(content ?? tool ?? '(tool)', 120) };
  });
  return {
    title: `Conversation (${n} messages)`,
    lines,
    more: n > 20 ? `...and ${n - 20} earlier messages` : null,
  };
}

export interface ToolCallLine {
  name: string;
  status: string;
  duration: string;
}

/** `count`: how many calls the report holds, when the preview sends only the newest. */
export function toolCallSection(calls: unknown, count?: number): { title: string; lines: ToolCallLine[] } {
  const list = Array.isArray(calls) ? (calls as Record<string, unknown>[]) : [];
  return {
    title: `Recent Tool Calls (${typeof count === 'number' ? count : list.length})`,
    lines: list.slice(0, 20).map((c) => ({
      name: String(c?.tool_name ?? ''),
      status: String(c?.result_status ?? ''),
      duration: `${Math.round(Number(c?.duration_ms ?? 0))}ms`,
    })),
  };
}
