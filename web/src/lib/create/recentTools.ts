// The tools the assistant used lately, read from the chat list that is shown.
import type { ChatMessage } from '../stores/chat';
import { statusNotDone } from '../stores/chatState';

export interface RecentTool {
  toolName: string;
  time: number;
  success: boolean;
}

export const MAX_RECENT_TOOLS = 8;

const QUOTED_ERROR = /"error"/;

/**
 * A live result carries the engine's record, whose status says it all (a failed call's
 * content is empty; a call done in part, "partial", is not done either). Only an entry without a record, such as a restored one whose result
 * was not JSON, is judged by its text: "error" in double quotation marks, as a value or a key.
 */
export function toolFailed(entry: ChatMessage): boolean {
  const result = entry.toolResult;
  if (typeof result === 'object' && result !== null) return statusNotDone(result.status);
  return QUOTED_ERROR.test(entry.content);
}

/** The newest result of each tool, newest first, at most eight. */
export function recentTools(list: readonly ChatMessage[], max = MAX_RECENT_TOOLS): RecentTool[] {
  const out: RecentTool[] = [];
  const taken = new Set<string>();
  for (let i = list.length - 1; i >= 0 && out.length < max; i--) {
    const m = list[i];
    if (m.role !== 'tool_result' || !m.toolName || taken.has(m.toolName)) continue;
    taken.add(m.toolName);
    out.push({ toolName: m.toolName, time: m.timestamp, success: !toolFailed(m) });
  }
  return out;
}
