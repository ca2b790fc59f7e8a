import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { extractToolSummary, refusalText, serializeChatLog, shareState, shareTrack } from './share';
import type { ChatMessage } from '../../stores/chat';
import { authState } from '../../stores/auth';
import { settings } from '../../settings';

const at = (role: ChatMessage['role'], extra: Partial<ChatMessage> = {}, t = 1): ChatMessage => ({
  id: `${role}_${t}`,
  role,
  content: '',
  timestamp: t,
  ...extra,
});

const example: ChatMessage[] = [
  at('user', { content: 'make a beat' }, 1),
  at('tool_use', { content: 'Calling create_clip...', toolName: 'create_clip', toolUseId: 'x' }, 2),
  at('tool_result', { toolName: 'create_clip', toolResult: { status: 'ok' } }, 3),
  at('tool_use', { content: 'Calling create_clip...', toolName: 'create_clip' }, 4),
  at('assistant', { content: 'Done.', isStreaming: false, modelId: 'm' }, 5),
  at('lesson_step_card', { lessonStep: 1 }, 6),
];

describe('chat log and tool summary', () => {
  it('keeps the four chat roles with their own keys in order and names each tool once', () => {
    const log = serializeChatLog(example);
    expect(JSON.stringify(log)).toBe(
      '[{"role":"user","content":"make a beat","timestamp":1},' +
        '{"role":"tool_use","content":"Calling create_clip...","toolName":"create_clip","timestamp":2},' +
        '{"role":"tool_result","content":"","toolName":"create_clip","timestamp":3},' +
        '{"role":"tool_use","content":"Calling create_clip...","toolName":"create_clip","timestamp":4},' +
        '{"role":"assistant","content":"Done.","timestamp":5}]',
    );
    expect(extractToolSummary(example)).toEqual(['create_clip']);
  });

  const refusals: [string, number, unknown, string][] = [
    [
      'validation texts in field order',
      422,
      { errors: { title: ['Title taken'], audio: ['Too big'] } },
      'Title taken, Too big',
    ],
    ['message', 403, { message: 'Not allowed' }, 'Not allowed'],
    ['no JSON body', 500, null, 'Upload failed (500)'],
  ];
  it.each(refusals)('refusal: %s', (_, status, body, text) => expect(refusalText(status, body)).toBe(text));
});

describe('shareTrack', () => {
  const base = settings.cloudApiBase;
  let calls: { url: string; init: RequestInit }[];
  let reply: () => Response;
  beforeEach(() => {
    calls = [];
    reply = () => new Response(JSON.stringify({ url: 'https://share.invalid/p/1' }), { status: 201 });
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return reply();
    });
    authState.set({ user: null, token: 'tok', loading: false });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    settings.cloudApiBase = base;
    authState.set({ user: null, token: null, loading: false });
  });

  const file = () => new File(['ID3'], 'beat.mp3', { type: 'audio/mpeg' });

  it('posts the form with the token to the shares route and keeps the page address', async () => {
    expect(await shareTrack('My Beat', '  ', file(), 'Strudel')).toBe('https://share.invalid/p/1');
    expect(calls[0].url).toBe(`${base}/shares`);
    expect(calls[0].init.headers).toEqual({ Authorization: 'Bearer tok', Accept: 'application/json' });
    const form = calls[0].init.body as FormData;
    expect([...form.keys()]).toEqual(['title', 'audio', 'chat_log', 'daw_name']);
    expect(form.get('chat_log')).toBe('[]');
    expect((form.get('audio') as File).name).toBe('beat.mp3');
    expect(get(shareState)).toEqual({ status: 'done', url: 'https://share.invalid/p/1', error: null, progress: '' });
  });

  const refused: [string, () => void, string][] = [
    [
      'signed out',
      () => authState.set({ user: null, token: null, loading: false }),
      'You must be signed in to share a track.',
    ],
    ['no cloud address', () => (settings.cloudApiBase = ''), 'No cloud address is configured'],
    [
      'plain http off this machine',
      () => (settings.cloudApiBase = 'http://cloud.example.com/api'),
      'cloud API base must use https, or http on loopback: http://cloud.example.com/api',
    ],
  ];
  it.each(refused)('%s: nothing is sent', async (_, arrange, error) => {
    arrange();
    expect(await shareTrack('T', '', file(), null)).toBeNull();
    expect(calls).toEqual([]);
    expect(get(shareState).error).toBe(error);
  });

  it('a body that is not JSON gives the status text; a network failure its own text', async () => {
    reply = () => new Response('<html>oops</html>', { status: 500 });
    await shareTrack('T', '', file(), null);
    expect(get(shareState)).toMatchObject({ status: 'error', error: 'Upload failed (500)' });
    reply = () => {
      throw new TypeError('Failed to fetch');
    };
    await shareTrack('T', '', file(), null);
    expect(get(shareState)).toMatchObject({ status: 'error', error: 'Failed to fetch' });
  });
});
