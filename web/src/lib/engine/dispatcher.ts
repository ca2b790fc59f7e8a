// Turns every engine message into changes of the page's stores, one at a time in arrival
// order. Unknown types and missing members change nothing beyond their stated fallbacks.
// The link hands it the messages through the listeners `engine/wiring.ts` gives at start;
// no store imports it.
import { get } from 'svelte/store';
import * as msg from './messages';
import { toolActivityInfo } from './toolActivity';
import { isWsConnected, wsSend } from './link';
import {
  activeProvider,
  activeSessionMayFill,
  addToMode,
  addToLesson,
  appendToStreaming,
  availableModels,
  captureGeneration,
  chatEndEvent,
  clearTokenQueue,
  debugReportPreview,
  debugReportResult,
  effectiveTextSpeed,
  endOldTurnDiscard,
  flushBuffer,
  frameMode,
  freeMessages,
  getLessonMessages,
  isLoading,
  isDiscardingOldTurn,
  isStaleGeneration,
  nextId,
  ofTurn,
  ollamaRequired,
  pushToken,
  setModeLoading,
  shownMode,
  takeFirstActiveSession,
  takeQueuedSinceRestore,
  updateFree,
  updateMode,
  voiceAudioChunkEvent,
  voiceSynthesisErrorEvent,
  voiceTranscriptEvent,
  type ChatMessage,
  type ChatMode,
  type ModelsInfo,
  type ToolResultRecord,
} from '../stores/chat';
import { config, currentDaw, currentMode, saveConfig } from '../stores/config';
import { education } from '../stores/educationState';
import { handleEducationMessage, stepCard } from '../stores/education';
import { reportDawConnected, reportDawDisconnected } from '../stores/connection';
import { logout } from '../stores/auth';
import { dawLinkReport, updateSessionFromEvent } from '../stores/dawSession';
import { handleSessionError, handleSessionMessage } from '../stores/sessions';
import { handleStrudelWsEvent, takeSilentToolResult } from '../stores/strudel';
import { onModelsList } from '../stores/localModel';
import { dawNamed } from '../daws';

type Message = Record<string, unknown>;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

const AUTH_PHRASES = ['Authentication failed', 'Please log in again', 'Please sign in again'];
const DISCONNECT_PHRASES = ['connection', 'not connected', 'timed out', 'refused'];

const EDUCATION_TYPES = new Set([
  'education_state',
  'lesson_started',
  'lesson_step',
  'lesson_complete',
  'lesson_step_ready',
  'lesson_recipe_error',
  'lesson_recovery_start',
  'lesson_catchup_start',
  'lesson_catchup_progress',
  'lesson_catchup_end',
  'lesson_chat',
  'course_lessons',
  'course_selected',
  'sound_check',
]);

const OLD_TURN_TYPES = new Set([
  'chat_start',
  'chat_chunk',
  'tool_use_start',
  'tool_result',
  'chat_end',
  'retry_notice',
  'model_info',
]);

const SESSION_TYPES = new Set(['session_saved', 'session_list', 'session_deleted', 'session_renamed']);

// A turn or tool call of a lesson step needs that step's card in front of it, in the
// lesson's chat, whichever chat the screen shows.
function restoreStepCard(mode: ChatMode): void {
  const lesson = get(education).active_lesson;
  if (mode !== 'learn' || !lesson) return;
  const shown = getLessonMessages();
  if (shown.some((m) => m.role === 'lesson_step_card' && m.lessonStep === lesson.step)) return;
  console.warn('[chat] Restoring the missing step card of step', lesson.step);
  addToLesson(stepCard(lesson.step, lesson.step_name, lesson.total));
}

// Every chat frame goes to the chat of the mode it names (`frameMode`), never the other's,
// whichever the screen shows when it arrives. A tool result without a turn (a direct call)
// goes where education tools' results go in Learn: the lesson's chat.
function toolMode(m: Message, tool: string): ChatMode {
  if (m.mode === 'learn' || m.mode === 'create') return m.mode;
  return toolActivityInfo(tool).category === 'education' && currentMode() === 'learn' ? 'learn' : shownMode();
}

function onChatStart(m: Message): void {
  const mode = frameMode(m);
  const turnId = str(m.turn_id);
  restoreStepCard(mode);
  flushBuffer();
  clearTokenQueue(mode);
  captureGeneration(mode);
  setModeLoading(mode, true);
  // A resumed start (a lesson step taken over) is followed by the round's whole text so far:
  // it replaces what this chat holds of that round, or brings it back to a chat cleared since.
  const replaced = (e: ChatMessage) => m.resumed === true && turnId !== '' && e.isStreaming && e.turnId === turnId;
  // Only this turn's earlier round stops streaming: another turn of this chat still running
  // keeps its reply, which its own frames fill and its own end closes.
  updateMode(mode, (list) => [
    ...list
      .filter((e) => !replaced(e))
      .map((e) => (e.isStreaming && ofTurn(e, turnId) ? { ...e, isStreaming: false } : e)),
    {
      id: nextId(),
      role: 'assistant',
      content: '',
      timestamp: Date.now(),
      isStreaming: true,
      ...(turnId !== '' ? { turnId } : {}),
    },
  ]);
}

function onChatChunk(m: Message): void {
  const mode = frameMode(m);
  if (isStaleGeneration(mode)) return;
  const text = str(m.content);
  const turnId = str(m.turn_id);
  // Only the chat on screen is paced; the other takes its text at once.
  if (effectiveTextSpeed() === 'instant' || mode !== shownMode()) appendToStreaming(mode, text, turnId);
  else pushToken(mode, text, turnId);
}

function onToolUseStart(m: Message): void {
  const tool = str(m.tool);
  const mode = toolMode(m, tool);
  restoreStepCard(mode);
  flushBuffer();
  const label = toolActivityInfo(tool).label;
  updateMode(mode, (list) => {
    const next = [...list];
    for (let i = next.length - 1; i >= 0; i--) {
      if (next[i].role === 'lesson_intro' || next[i].role === 'lesson_resume') {
        next[i] = { ...next[i], setupStatus: label };
        break;
      }
    }
    next.push({
      id: nextId(),
      role: 'tool_use',
      content: `Calling ${tool}...`,
      timestamp: Date.now(),
      toolName: tool,
      toolUseId: str(m.tool_use_id),
    });
    return next;
  });
}

function onToolResult(m: Message): void {
  const tool = str(m.tool);
  if (takeSilentToolResult(tool, m.tool_use_id)) return;
  const result = (typeof m.result === 'object' && m.result !== null ? m.result : {}) as ToolResultRecord;
  updateMode(toolMode(m, tool), (list) => [
    ...list,
    { id: nextId(), role: 'tool_result', content: '', timestamp: Date.now(), toolName: tool, toolResult: result },
  ]);
  const daw = currentDaw();
  if (result.status === 'error') {
    const message = str(result.message).toLowerCase();
    if (DISCONNECT_PHRASES.some((p) => message.includes(p))) reportDawDisconnected(daw);
  } else if (result.status === 'ok' || result.status === 'success' || result.status === 'partial') {
    // A call done in part was still answered by the DAW.
    reportDawConnected(daw);
  }
}

function onChatEnd(m: Message): void {
  const mode = frameMode(m);
  if (isStaleGeneration(mode)) return;
  setModeLoading(mode, false);
  flushBuffer();
  const turnId = str(m.turn_id);
  let finished: ChatMessage | null = null;
  // The end closes and tidies this turn's replies only: another turn of this chat may be
  // waiting for its first word, its reply still empty.
  updateMode(mode, (list) => {
    const out: ChatMessage[] = [];
    for (let i = list.length - 1; i >= 0; i--) {
      let entry = list[i];
      if (!ofTurn(entry, turnId)) {
        out.push(entry);
        continue;
      }
      if (entry.isStreaming) {
        entry = { ...entry, isStreaming: false };
        if (!finished && entry.role === 'assistant' && entry.content !== '') finished = entry;
      }
      if (entry.role === 'assistant' && entry.content === '' && !entry.isStreaming) continue;
      out.push(entry);
    }
    return out.reverse();
  });
  const reply = finished as ChatMessage | null;
  if (reply) chatEndEvent.set({ messageId: reply.id, content: reply.content });
}

function onError(m: Message): void {
  const mode = frameMode(m);
  setModeLoading(mode, false);
  const message = str(m.message);
  handleSessionError(message);
  if (typeof m.message === 'string' && AUTH_PHRASES.some((p) => message.includes(p))) void logout();
  addToMode(mode, {
    id: nextId(),
    role: 'assistant',
    content: `Error: ${message}`,
    timestamp: Date.now(),
    retryable: m.retryable === true,
  });
}

function onModelInfo(m: Message): void {
  const turnId = str(m.turn_id);
  updateMode(frameMode(m), (list) => {
    for (let i = list.length - 1; i >= 0; i--) {
      if (list[i].role !== 'assistant' || !ofTurn(list[i], turnId)) continue;
      const next = [...list];
      next[i] = { ...next[i], modelId: str(m.model), modelIntent: str(m.intent), gateway: m.gateway === true };
      return next;
    }
    return list;
  });
}

function onDawSwitched(m: Message): void {
  const key = dawNamed(m.daw).key;
  dawLinkReport.set(m.connected === true);
  void saveConfig({ ...get(config), selected_daw: key });
  if (isWsConnected()) wsSend(msg.getEducationState());
  console.info('[ws] DAW switched:', str(m.daw), 'connected:', m.connected === true);
}

function restoredEntry(raw: unknown): ChatMessage {
  const e = (typeof raw === 'object' && raw !== null ? raw : {}) as Record<string, unknown>;
  const entry: ChatMessage = {
    id: typeof e.id === 'string' && e.id !== '' ? e.id : `restored_${Math.random().toString(36).slice(2)}`,
    role: str(e.role) as ChatMessage['role'],
    content: str(e.content),
    timestamp: typeof e.timestamp === 'number' ? e.timestamp : Date.now(),
  };
  if (e.toolName !== undefined) entry.toolName = e.toolName as string;
  if (e.toolUseId !== undefined) entry.toolUseId = e.toolUseId as string;
  if (e.toolResult !== undefined) entry.toolResult = e.toolResult as ToolResultRecord;
  if (e.modelId !== undefined) entry.modelId = e.modelId as string;
  if (e.modelIntent !== undefined) entry.modelIntent = e.modelIntent as string;
  return entry;
}

function onRestored(m: Message, always: boolean): void {
  handleSessionMessage(m);
  const list = Array.isArray(m.messages) ? m.messages : [];
  if (always) {
    updateFree(() => list.map(restoredEntry));
    return;
  }
  // `active_session` opens every connection, after the page has already sent what it
  // queued while the link was down: it may only fill a chat that shows nothing yet, and
  // after the page's first one only in Create mode, whose conversation it is.
  const first = takeFirstActiveSession();
  const queued = takeQueuedSinceRestore();
  if (!activeSessionMayFill(Array.isArray(m.messages))) return;
  if (list.length === 0) return;
  // A later one in Create mode shows the engine's session, which the model is sent, over
  // what the page kept (after an engine restart the page may hold exchanges the engine
  // lost), unless a turn runs or a message went out queued.
  const replace = !first && currentMode() === 'create' && !queued && !get(isLoading);
  if (get(freeMessages).length > 0 && !replace) return;
  if (!first && currentMode() !== 'create') return;
  updateFree(() => list.map(restoredEntry));
}

export function handleServerMessage(m: Message): void {
  const type = m.type;
  if (typeof type !== 'string') return;
  if (type.startsWith('strudel_')) {
    handleStrudelWsEvent({ type, data: m.data !== undefined ? m.data : m });
    return;
  }
  if (EDUCATION_TYPES.has(type)) {
    endOldTurnDiscard(type);
    handleEducationMessage(m);
    return;
  }
  if (SESSION_TYPES.has(type)) {
    handleSessionMessage(m);
    return;
  }
  if (OLD_TURN_TYPES.has(type) && isDiscardingOldTurn(frameMode(m))) {
    endOldTurnDiscard(type, frameMode(m));
    return;
  }
  switch (type) {
    case 'chat_start':
      return onChatStart(m);
    case 'chat_chunk':
      return onChatChunk(m);
    case 'tool_use_start':
      return onToolUseStart(m);
    case 'tool_result':
      return onToolResult(m);
    case 'chat_end':
      return onChatEnd(m);
    case 'retry_notice':
      addToMode(frameMode(m), {
        id: nextId(),
        role: 'assistant',
        content: str(m.message) || 'Retrying...',
        timestamp: Date.now(),
      });
      return;
    case 'error':
      return onError(m);
    case 'model_info':
      return onModelInfo(m);
    case 'session_state':
      return updateSessionFromEvent(m);
    case 'provider_configured':
      activeProvider.set({ name: str(m.provider), model: str(m.model) });
      ollamaRequired.set(false);
      return;
    case 'ollama_required':
      ollamaRequired.set(true);
      activeProvider.set(null);
      return;
    case 'model_set':
      activeProvider.set({ name: str(m.provider), model: str(m.model) });
      return;
    case 'models': {
      availableModels.set(m as unknown as ModelsInfo);
      onModelsList(m);
      const active = m.active as Record<string, unknown> | null | undefined;
      if (active && typeof active === 'object') {
        activeProvider.set({ name: str(active.name) || str(active.provider), model: str(active.model) });
      }
      return;
    }
    case 'debug_report_preview':
      debugReportPreview.set(m.report ?? null);
      return;
    case 'debug_report_result':
      debugReportResult.set(m);
      return;
    case 'voice_transcript':
      voiceTranscriptEvent.set(m.data !== undefined ? m.data : m);
      return;
    case 'voice_audio_chunk':
      voiceAudioChunkEvent.set({ index: typeof m.index === 'number' ? m.index : 0, audio: str(m.audio) });
      return;
    case 'voice_synthesis_error':
      voiceSynthesisErrorEvent.set({ error: str(m.error), index: typeof m.index === 'number' ? m.index : undefined });
      return;
    case 'daw_switched':
      return onDawSwitched(m);
    case 'session_restored':
      return onRestored(m, true);
    case 'active_session':
      return onRestored(m, false);
    default:
      return;
  }
}
