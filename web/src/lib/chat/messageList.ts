// What the message list derives from the visible entries, once per change of the list:
// tool runs folded into groups, and each step card's teaching part and follow-up threads.
import type { ChatMessage } from '../stores/chat';
import { statusNotDone } from '../stores/chatState';
import { toolActivityInfo } from '../engine/toolActivity';
import {
  buildToolGroupSummary,
  findToolResult,
  toolResultSummary,
  type GroupSummary,
  type ToolGroupEntry,
} from './toolCards';

export interface ToolGroupInfo {
  entries: ToolGroupEntry[];
  summary: GroupSummary;
}

export interface FollowupThread {
  questionIdx: number;
  questionContent: string;
  responseIndices: number[];
  answerContent: string;
  answerStreaming: boolean;
}

export interface StepContent {
  teachingIndices: number[];
  toolUseIndices: number[];
  toolResultIndices: number[];
  teachContent: string;
  teachStreaming: boolean;
  followups: FollowupThread[];
  allConsumedIndices: number[];
}

export interface ListDerivation {
  /** One key per position: the entry's id, made unique when an id repeats (restored lists come from outside). */
  keys: string[];
  toolGroups: Map<number, ToolGroupInfo>;
  /** By the step card's key (its id unless repeated). */
  stepContentMap: Map<string, StepContent>;
  consumedIndices: Set<number>;
}

export function toolEntry(list: readonly ChatMessage[], index: number): ToolGroupEntry {
  const name = list[index].toolName || 'unknown';
  const info = toolActivityInfo(name);
  const paired = findToolResult(list, index);
  const entry: ToolGroupEntry = { toolName: name, label: info.label, category: info.category, success: true };
  if (paired) {
    entry.result = toolResultSummary(paired.toolResult);
    entry.success = !statusNotDone(paired.toolResult?.status);
  }
  return entry;
}

export function groupOf(list: readonly ChatMessage[], useIndices: readonly number[]): ToolGroupInfo {
  const entries = useIndices.map((i) => toolEntry(list, i));
  return { entries, summary: buildToolGroupSummary(entries) };
}

export function computeToolGroups(list: readonly ChatMessage[]): Map<number, ToolGroupInfo> {
  const groups = new Map<number, ToolGroupInfo>();
  let i = 0;
  while (i < list.length) {
    if (list[i].role !== 'tool_use') {
      i += 1;
      continue;
    }
    const start = i;
    const uses: number[] = [];
    while (i < list.length && (list[i].role === 'tool_use' || list[i].role === 'tool_result')) {
      if (list[i].role === 'tool_use') uses.push(i);
      i += 1;
    }
    groups.set(start, groupOf(list, uses));
  }
  return groups;
}

const joinContents = (parts: string[]) => parts.filter((c) => c !== '').join('\n\n');

export function computeStepContent(list: readonly ChatMessage[], cardIndex: number): StepContent {
  const sc: StepContent = {
    teachingIndices: [],
    toolUseIndices: [],
    toolResultIndices: [],
    teachContent: '',
    teachStreaming: false,
    followups: [],
    allConsumedIndices: [],
  };
  const teachTexts: string[] = [];
  let thread: (FollowupThread & { texts: string[] }) | null = null;
  const close = () => {
    if (!thread) return;
    const { texts, ...rest } = thread;
    sc.followups.push({ ...rest, answerContent: joinContents(texts) });
    thread = null;
  };
  for (let i = cardIndex + 1; i < list.length; i++) {
    const m = list[i];
    if (m.role === 'lesson_step_card') break;
    sc.allConsumedIndices.push(i);
    if (m.role === 'user') {
      close();
      thread = {
        questionIdx: i,
        questionContent: m.content,
        responseIndices: [],
        answerContent: '',
        answerStreaming: false,
        texts: [],
      };
      continue;
    }
    if (thread) {
      const t: FollowupThread & { texts: string[] } = thread;
      t.responseIndices.push(i);
      if (m.role === 'assistant') {
        t.texts.push(m.content);
        if (m.isStreaming) t.answerStreaming = true;
      }
      continue;
    }
    if (m.role === 'assistant') {
      sc.teachingIndices.push(i);
      teachTexts.push(m.content);
      if (m.isStreaming) sc.teachStreaming = true;
    } else if (m.role === 'tool_use') sc.toolUseIndices.push(i);
    else if (m.role === 'tool_result') sc.toolResultIndices.push(i);
  }
  close();
  sc.teachContent = joinContents(teachTexts);
  return sc;
}

export function deriveList(list: readonly ChatMessage[]): ListDerivation {
  const seen = new Set<string>();
  const keys = list.map((m, i) => {
    let key = m.id;
    while (seen.has(key)) key = `${key}#${i}`;
    seen.add(key);
    return key;
  });
  const stepContentMap = new Map<string, StepContent>();
  const consumedIndices = new Set<number>();
  list.forEach((m, i) => {
    if (m.role !== 'lesson_step_card') return;
    const sc = computeStepContent(list, i);
    stepContentMap.set(keys[i], sc);
    for (const j of sc.allConsumedIndices) consumedIndices.add(j);
  });
  return { keys, toolGroups: computeToolGroups(list), stepContentMap, consumedIndices };
}

/**
 * Where to derive from so that the entries from `first` on come out as they would in the
 * whole list: back to the start of a tool run `first` falls in, and back to the last step
 * card before it, which takes in what follows it. A change to a long conversation then
 * costs what is drawn, not the whole history.
 */
export function derivationStart(list: readonly ChatMessage[], first: number): number {
  let start = Math.max(0, Math.min(first, list.length));
  const inToolRun = (i: number) => list[i].role === 'tool_use' || list[i].role === 'tool_result';
  while (start > 0 && start < list.length && inToolRun(start)) start -= 1;
  for (let i = start - 1; i >= 0; i--) if (list[i].role === 'lesson_step_card') return i;
  return start;
}

export type DrawKind = 'intro' | 'resume' | 'step' | 'user' | 'assistant' | 'tool_group' | 'tool_result' | 'nothing';

/** The first drawing rule that applies to the entry at `index`. */
export function drawKind(list: readonly ChatMessage[], index: number, d: ListDerivation): DrawKind {
  const m = list[index];
  if (m.role === 'lesson_intro') return 'intro';
  if (m.role === 'lesson_resume') return 'resume';
  if (m.role === 'lesson_step_card') return 'step';
  if (d.consumedIndices.has(index)) return 'nothing';
  if (m.role === 'user') return 'user';
  if (m.role === 'assistant') return m.content !== '' || m.retryable ? 'assistant' : 'nothing';
  if (m.role === 'tool_use') return d.toolGroups.has(index) ? 'tool_group' : 'nothing';
  if (m.role === 'tool_result') return 'tool_result';
  return 'nothing';
}

const TROUBLE_PHRASES = ['connection', 'not connected', 'timed out', 'refused'];

/** A failed tool result whose message reads like a lost DAW link. */
/** The engine's answer to a chat with no AI provider set: the entry offers the AI Model settings. */
export function isNoProviderError(content: string): boolean {
  return content.startsWith('Error: ') && content.toLowerCase().includes('no ai provider configured');
}

export function isConnectionTrouble(m: ChatMessage): boolean {
  const r = m.toolResult;
  if (!r || r.status !== 'error' || typeof r.message !== 'string') return false;
  const text = r.message.toLowerCase();
  return TROUBLE_PHRASES.some((p) => text.includes(p));
}

/** The thinking dots show while a reply is prepared and no streaming reply has text yet. */
export function showThinking(list: readonly ChatMessage[], loading: boolean): boolean {
  if (!loading) return false;
  return !list.some((m) => m.role === 'assistant' && m.isStreaming && m.content !== '');
}

/** The text of the last finished, non-empty reply, for the screen-reader announcement. */
export function lastFinishedReply(list: readonly ChatMessage[]): string {
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i];
    if (m.role === 'assistant' && !m.isStreaming && m.content !== '') return m.content;
  }
  return '';
}

export const INTENT_BADGES: Record<string, string> = { execute: '⚡', teach: '🎓', create: '🎨' };
