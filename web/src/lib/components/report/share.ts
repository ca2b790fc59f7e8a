// Share Track: the upload of a track page to the cloud, straight from the page with the
// user's sign-in token, and the chat log that goes with it.
import { get, writable } from 'svelte/store';
import { settings } from '../../settings';
import { cloudBaseProblem } from '../../cloudBase';
import { authState, NO_CLOUD_ADDRESS } from '../../stores/auth';
import { messages, type ChatMessage } from '../../stores/chat';
import { DAWS, isDawKey } from '../../daws';

export type ShareStatus = 'idle' | 'uploading' | 'done' | 'error';

export interface ShareState {
  status: ShareStatus;
  url: string | null;
  error: string | null;
  progress: string;
}

export interface ShareMessage {
  role: string;
  content: string;
  toolName?: string;
  timestamp: number;
}

const initial = (): ShareState => ({ status: 'idle', url: null, error: null, progress: '' });

export const shareState = writable<ShareState>(initial());

export function resetShareState(): void {
  shareState.set(initial());
}

const LOG_ROLES: ReadonlySet<string> = new Set(['user', 'assistant', 'tool_use', 'tool_result']);

/** The chat entries a track page shows, in order, without the page's own fields. */
export function serializeChatLog(list: ChatMessage[]): ShareMessage[] {
  return list
    .filter((m) => LOG_ROLES.has(m.role))
    .map((m) => {
      // Keys in this order: role, content, toolName (when named), timestamp.
      const entry: Partial<ShareMessage> = { role: m.role, content: m.content ?? '' };
      if (m.toolName) entry.toolName = m.toolName;
      entry.timestamp = m.timestamp;
      return entry as ShareMessage;
    });
}

/** The names of the tools used, each once, in the order of first use. */
export function extractToolSummary(list: ChatMessage[]): string[] {
  const names: string[] = [];
  for (const m of list) {
    if (m.role === 'tool_use' && m.toolName && !names.includes(m.toolName)) names.push(m.toolName);
  }
  return names;
}

/** The refusal text of a failed upload. */
export function refusalText(status: number, body: unknown): string {
  if (typeof body === 'object' && body !== null) {
    const b = body as { errors?: unknown; message?: unknown };
    if (typeof b.errors === 'object' && b.errors !== null) {
      const texts = Object.values(b.errors as Record<string, unknown>).flatMap((v) =>
        Array.isArray(v) ? v.map(String) : [String(v)],
      );
      if (texts.length > 0) return texts.join(', ');
    }
    if (typeof b.message === 'string' && b.message !== '') return b.message;
  }
  return `Upload failed (${status})`;
}

function fail(error: string): null {
  shareState.set({ status: 'error', url: null, error, progress: '' });
  return null;
}

/** Uploads the track page; returns its address, or null with the failure in `shareState`. */
export async function shareTrack(
  title: string,
  description: string,
  audio: File,
  dawName: string | null,
  includeLog = true,
): Promise<string | null> {
  const token = get(authState).token;
  if (!token) return fail('You must be signed in to share a track.');
  // The token goes only where the build's address keeps it safe.
  const base = settings.cloudApiBase;
  if (base === '') return fail(NO_CLOUD_ADDRESS);
  const problem = cloudBaseProblem(base);
  if (problem) return fail(problem);
  try {
    shareState.set({ status: 'uploading', url: null, error: null, progress: 'Preparing session data...' });
    const shown = get(messages);
    const log = serializeChatLog(shown);
    const tools = extractToolSummary(shown);
    shareState.update((s) => ({ ...s, progress: 'Uploading audio...' }));
    const form = new FormData();
    form.append('title', title);
    if (description.trim() !== '') form.append('description', description);
    form.append('audio', audio, audio.name);
    if (includeLog) {
      form.append('chat_log', JSON.stringify(log));
      if (tools.length > 0) form.append('tool_summary', JSON.stringify(tools));
    }
    if (dawName) form.append('daw_name', dawName);
    const response = await fetch(`${base}/shares`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, Accept: 'application/json' },
      body: form,
    });
    if (!response.ok) {
      let body: unknown = null;
      try {
        body = await response.json();
      } catch {
        body = null;
      }
      return fail(refusalText(response.status, body));
    }
    const body = (await response.json()) as { url?: unknown };
    const url = typeof body?.url === 'string' ? body.url : null;
    shareState.set({ status: 'done', url, error: null, progress: '' });
    return url;
  } catch (e) {
    return fail((e instanceof Error ? e.message : String(e)) || 'Something went wrong.');
  }
}

export function dawDisplayName(key: string | null | undefined): string | null {
  return isDawKey(key) ? DAWS[key].name : null;
}
