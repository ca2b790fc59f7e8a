// The one catalogue of the messages the interface sends to the engine. Each function
// returns the exact text that goes on the wire: `type` first, the other members in a
// fixed order, so the same values always give the same bytes (the link compares the
// remembered sign-in with queued texts as strings).

/** The engine closes the link (code 1009) on an incoming message longer than this. */
export const MAX_ENGINE_MESSAGE_BYTES = 8 * 1024 * 1024;

export const CONVERSATION_ID = 'default';

export type AppModeValue = 'learn' | 'create';
export type { DawKey } from '../daws';

function frame(type: string, fields: Record<string, unknown> = {}): string {
  return JSON.stringify({ type, ...fields });
}

// Chat and turns.
export const chat = (content: string) => frame('chat', { content, conversation_id: CONVERSATION_ID });
/** Stops the running turn of `mode`; without one, whatever runs. */
export const stop = (mode?: AppModeValue) => frame('stop', mode ? { mode } : {});
export const toolCall = (tool: string, args: Record<string, unknown> = {}) =>
  frame('tool_call', { tool, arguments: args });
export const newConversation = () => frame('new_conversation', { conversation_id: CONVERSATION_ID });

// Sign-in, provider and models.
export const setAuthToken = (token: string, betaLessons: boolean, proxyUrl: string) =>
  frame('set_auth_token', { token, beta_lessons: betaLessons, proxy_url: proxyUrl });
export const logout = () => frame('logout');
export function setModel(provider: string, model: string, baseUrl?: string): string {
  return baseUrl ? frame('set_model', { provider, model, base_url: baseUrl }) : frame('set_model', { provider, model });
}
export const getModels = () => frame('get_models');

// Mode, DAW and progress.
export const setAppMode = (mode: AppModeValue) => frame('set_app_mode', { mode });
export const switchDaw = (daw: string) => frame('switch_daw', { daw });
export const resetProgress = () => frame('reset_progress');

// Education and lessons.
export const getEducationState = () => frame('get_education_state');
/** Starts or resumes a lesson; `retry` builds its stored step again, DAW changes included. */
export const lessonStart = (lessonId: string, retry = false) =>
  frame('lesson_start', retry ? { lesson_id: lessonId, retry: true } : { lesson_id: lessonId });
export function lessonAdvance(lessonId: string, skip = false): string {
  // `skip` is present only when true; the engine reads a missing one as no skip.
  return skip
    ? frame('lesson_advance', { lesson_id: lessonId, skip: true })
    : frame('lesson_advance', { lesson_id: lessonId });
}
export const lessonLeave = () => frame('lesson_leave');
/** Asks for what the engine's lesson chat holds, step by step (`lesson_chat`). */
export const getLessonChat = () => frame('get_lesson_chat');
export const gotoStep = (lessonId: string, stepNumber: number) =>
  frame('goto_step', { lesson_id: lessonId, step_number: stepNumber });
export const getCourseLessons = (courseId: string) => frame('get_course_lessons', { course_id: courseId });
export const selectCourse = (courseId: string) => frame('select_course', { course_id: courseId });
export const soundCheck = () => frame('sound_check');

// Saved sessions and the DAW session.
export const saveSession = () => frame('save_session');
export const newSession = () => frame('new_session');
export const loadSession = (sessionId: string) => frame('load_session', { session_id: sessionId });
export const listSessions = () => frame('list_sessions');
export const deleteSession = (sessionId: string) => frame('delete_session', { session_id: sessionId });
export const renameSession = (sessionId: string, name: string) =>
  frame('rename_session', { session_id: sessionId, name: name.trim() });
export const getSessionState = () => frame('get_session_state');

// Strudel: the learner's editor text, kept by the engine across reloads.
/** `draft` true: the editor's text as typed; false: code the editor is about to replace, for the kept list. */
export const strudelKeepCode = (code: string, draft: boolean) => frame('strudel_keep_code', { code, draft });

// Issue reports.
export const debugReport = (
  description: string,
  flaggedMessage: unknown | null,
  conversationHistory: unknown[],
  apiBase: string,
) =>
  frame('debug_report', {
    description: description.trim(),
    flagged_message: flaggedMessage ?? null,
    conversation_history: conversationHistory,
    api_base: apiBase,
  });
export const debugReportConfirm = (contentHash: string, saveLocally = false) =>
  frame('debug_report_confirm', { content_hash: contentHash, save_locally: saveLocally });

// Voice: the only messages whose fields sit inside `data`.
export const voiceAudio = (audio: string, language: string) =>
  frame('voice_audio', {
    data: { audio, language: language === '' ? 'en' : language, conversation_id: CONVERSATION_ID },
  });
export const voiceSynthesize = (sentences: string[], voiceId = '') =>
  frame('voice_synthesize', { data: { sentences, voice_id: voiceId } });
