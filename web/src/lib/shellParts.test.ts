import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../test/fakeSocket';
import { recordingTransport } from '../test/envelopes';
import { recordingShell, resetAll } from '../test/reset';
import { setShellBackend } from './shell/shell';
import type { ShellBackend } from './shell/backend';
import { connectWebSocket } from './engine/link';
import { formatSize, isTooSmall } from './format';
import {
  captureOnboardingError,
  flushErrorReports,
  reportableText,
  reportingEnabled,
  resetErrorReporting,
  scrubEvent,
  startErrorReporting,
  type ReportEvent,
} from './errorReporting';
import * as auth from './stores/auth';
import * as updater from './stores/updater';
import { readableSkillName } from './stores/education';

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('sizes', () => {
  it.each([
    [999_999, '999999 B'],
    [1_000_000, '1 MB'],
    [999_999_999, '999 MB'],
    [4_920_000_000, '4.9 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    [3_999_999_999, true],
    [4_000_000_000, false],
    [0, false],
  ])('%d bytes too small: %s', (bytes, small) => {
    expect(isTooSmall(bytes)).toBe(small);
  });
});

describe('readable skill names', () => {
  it.each([
    ['eq_basics', 'EQ Basics'],
    ['daw_orientation', 'DAW Orientation'],
    ['midi_and_daw', 'MIDI And DAW'],
  ])('%s reads %s', (id, name) => {
    expect(readableSkillName(id)).toBe(name);
  });
});

describe('error reports', () => {
  const base: ReportEvent = { message: 'm', level: 'error', release: '1', environment: 'production', tags: {} };

  it('drop authorisation headers, request bodies, WebSocket crumbs and token URLs', () => {
    const out = scrubEvent({
      ...base,
      request: {
        url: 'http://127.0.0.1:8888/api/login',
        headers: { Authorization: 'Bearer a', authorization: 'Bearer b', Accept: 'application/json' },
        data: '{"email":"a@b.c","password":"hunter22"}',
      },
      breadcrumbs: [
        { category: 'fetch', data: { url: 'https://api.example.com/oauth/poll?token=abc', method: 'GET' } },
        { category: 'fetch', data: { url: 'https://api.example.com/user' } },
        { category: 'websocket', message: '{"type":"set_auth_token","token":"t"}' },
        { category: 'ui', data: { url: 'ws://127.0.0.1:9876' } },
      ],
    });
    expect(out.request).toEqual({ url: 'http://127.0.0.1:8888/api/login', headers: { Accept: 'application/json' } });
    expect(out.breadcrumbs).toEqual([
      { category: 'fetch', data: { url: '[redacted]', method: 'GET' } },
      { category: 'fetch', data: { url: 'https://api.example.com/user' } },
    ]);
    expect(JSON.stringify(out)).not.toMatch(/hunter22|Bearer|set_auth_token/);
  });

  it('onboarding errors send their first line only, without local paths', () => {
    expect(reportableText('spawn failed: /home/ana/bin/velarion-go not found\n[log] tail line')).toBe(
      'spawn failed: [path] not found',
    );
    expect(reportableText('C:\\Users\\ana\\velarion-go.exe not found')).toBe('[path] not found');
  });

  it('stay off with an empty key and tag onboarding steps once started', async () => {
    const sent = recordingTransport();
    startErrorReporting('', sent.transport);
    captureOnboardingError('start_server', 'x not found');
    expect(reportingEnabled()).toBe(false);
    expect(sent.items).toEqual([]);

    startErrorReporting('https://pub@errors.example.com/42', sent.transport);
    captureOnboardingError('start_server', 'first line\nsecond line', { attempt: 2 });
    await flushErrorReports();
    const events = sent.of('event');
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({
      exception: { values: [{ type: 'Error', value: 'first line' }] },
      tags: { flow: 'onboarding', 'onboarding.step': 'start_server' },
      extra: { attempt: 2 },
    });
    expect(JSON.stringify(events[0])).not.toContain('second line');
    await resetErrorReporting();
  });
});

describe('sign-in', () => {
  const USER = { id: 1, name: 'Ana', email: 'ana@example.com', beta_lessons: true };
  let shell: ReturnType<typeof recordingShell>;

  beforeEach(() => {
    resetAll();
    shell = recordingShell({ load_auth: () => ({ token: 'saved', user: USER }) });
    setShellBackend(shell);
  });

  function reply(status: number, body: unknown = {}) {
    return vi.fn(async () => new Response(JSON.stringify(body), { status }));
  }

  it.each([
    [{ errors: { email: ['bad e-mail', 'x'] }, message: 'm' }, 'bad e-mail'],
    [{ message: 'Too many attempts' }, 'Too many attempts'],
    [{}, 'Login failed'],
    ['not an object', 'Login failed'],
  ])('a refused sign-in %j reads %s', (body, text) => {
    expect(auth.authErrorText(body, 'Login failed')).toBe(text);
  });

  it.each([
    [401, true],
    [403, true],
    [500, false],
    [503, false],
    [429, false],
  ])('a saved sign-in answered %d: deleted %s', async (status, deleted) => {
    vi.stubGlobal('fetch', reply(status));
    await auth.loadAuth();
    const cmds = shell.calls.map((c) => c.cmd);
    expect(cmds.includes('clear_auth')).toBe(deleted);
    expect(cmds.includes('save_auth')).toBe(false);
    expect(get(auth.authState).token).toBe(deleted ? null : 'saved');
  });

  it('without a network the saved record signs in and reaches the engine with its beta flag', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => {
        throw new TypeError('Failed to fetch');
      }),
    );
    await auth.loadAuth();
    expect(get(auth.authState)).toEqual({ user: USER, token: 'saved', loading: false });
    connectWebSocket();
    FakeSocket.last().open();
    const sent = FakeSocket.last().sent.filter((f) => f.startsWith('{"type":"set_auth_token"'));
    expect(sent).toHaveLength(1);
    expect(sent[0]).toContain('"token":"saved","beta_lessons":true');
  });

  it('an accepted saved sign-in is refreshed and saved again; an empty token is no sign-in', async () => {
    vi.stubGlobal('fetch', reply(200, { ...USER, name: 'Ana B' }));
    await auth.loadAuth();
    expect(get(auth.authState).user?.name).toBe('Ana B');
    expect(shell.calls.find((c) => c.cmd === 'save_auth')?.args).toEqual({
      token: 'saved',
      user: JSON.stringify({ ...USER, name: 'Ana B' }),
    });

    resetAll();
    const fetchMock = reply(200, USER);
    vi.stubGlobal('fetch', fetchMock);
    setShellBackend(recordingShell({ load_auth: () => ({ token: '', user: USER }) }));
    await auth.loadAuth();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(get(auth.isAuthenticated)).toBe(false);
  });

  it.each([
    ['https://accounts.example.com/x', true],
    ['http://127.0.0.1:8888/consent', true],
    ['http://localhost/consent', true],
    ['http://accounts.example.com/x', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    [42, false],
  ])('redirect %s may be opened: %s', (url, ok) => {
    expect(auth.isSafeRedirect(url)).toBe(ok);
  });

  it('the start-up ping names Windows first and leaves out a missing DAW', async () => {
    expect(auth.pingPlatform('Mozilla/5.0 (Macintosh; Windows NT)')).toBe('windows');
    const fetchMock = reply(200);
    vi.stubGlobal('fetch', fetchMock);
    auth.sendStartupPing(null);
    const [, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(Object.keys(JSON.parse(String(init.body)))).toEqual(['app_version', 'platform']);
  });

  it('a browser sign-in gives up after the last poll, and at once on 410', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', reply(200, { status: 'pending' }));
    const timedOut = auth.pollOAuthToken('st', 3, 2000).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(6000);
    expect(await timedOut).toBe('Sign-in timed out. Please try again.');

    const gone = reply(410);
    vi.stubGlobal('fetch', gone);
    const expired = auth.pollOAuthToken('st', 120, 2000).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(2000);
    expect(await expired).toBe('OAuth session expired. Please try again.');
    expect(gone).toHaveBeenCalledTimes(1);
    expect(get(auth.authState).loading).toBe(false);
  });

  it('refreshUser sends the token again only when beta_lessons changes', async () => {
    auth.authState.set({ user: USER, token: 'tok', loading: false });
    connectWebSocket();
    const ws = FakeSocket.last();
    ws.open();
    ws.sent = [];
    vi.stubGlobal('fetch', reply(200, USER));
    await auth.refreshUser();
    expect(ws.sent).toEqual([]);
    vi.stubGlobal('fetch', reply(200, { ...USER, beta_lessons: false }));
    await auth.refreshUser();
    expect(ws.sent).toHaveLength(1);
    expect(ws.sent[0]).toContain('"beta_lessons":false');
  });
});

describe('updates', () => {
  type Handler = (payload: unknown) => void;
  let handlers: Map<string, Handler>;

  function shellWith(answers: Record<string, (args: Record<string, unknown>) => unknown>): ShellBackend {
    handlers = new Map();
    return {
      invoke: async (cmd, args) => (answers[cmd] ? await answers[cmd](args) : null),
      listen: (event, h) => {
        handlers.set(event, h);
        return () => handlers.delete(event);
      },
    };
  }

  beforeEach(() => {
    resetAll();
    updater.resetUpdater();
  });

  it.each([
    ["the application's notes", { version: '1.2.0', notes: 'Fixes' }, 'Fixes'],
    ['the older body', { version: '1.2.0', body: 'Fixes' }, 'Fixes'],
    ['no notes', { version: '1.2.0' }, null],
    ['notes of the wrong kind', { version: '1.2.0', notes: 7 }, null],
  ])('an offer with %s keeps them', async (_name, offer, notes) => {
    setShellBackend(shellWith({ 'plugin:updater|check': () => offer }));
    await updater.checkForUpdate();
    expect(get(updater.updateState)).toMatchObject({ status: 'available', version: '1.2.0', notes });
  });

  it('a check offers the version; a later empty check hides it; a failed one too', async () => {
    let answer: unknown = { version: '1.2.0', notes: 'Fixes' };
    setShellBackend(shellWith({ 'plugin:updater|check': () => answer }));
    await updater.checkForUpdate();
    expect(get(updater.updateState)).toEqual({
      status: 'available',
      version: '1.2.0',
      notes: 'Fixes',
      progress: 0,
      error: null,
    });
    answer = null;
    await updater.checkForUpdate();
    expect(get(updater.updateState)).toEqual(updater.idleUpdate());

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    setShellBackend(
      shellWith({
        'plugin:updater|check': () => {
          throw new Error('offline');
        },
      }),
    );
    await updater.checkForUpdate();
    expect(get(updater.updateState)).toEqual(updater.idleUpdate());
    expect(warn).toHaveBeenCalledWith('Update check failed:', expect.any(Error));
  });

  it('counts download progress against the announced length, then relaunches', async () => {
    const seen: number[] = [];
    const calls: string[] = [];
    setShellBackend(
      shellWith({
        'plugin:updater|check': () => ({ version: '2.0.0' }),
        'plugin:updater|download_and_install': ({ onEvent }) => {
          const emit = handlers.get(String(onEvent))!;
          emit({ event: 'Started', data: { contentLength: 300 } });
          for (let i = 0; i < 3; i++) {
            emit({ event: 'Progress', data: { chunkLength: 100 } });
            seen.push(get(updater.updateState).progress);
          }
          emit({ event: 'Finished' });
          calls.push('download');
        },
        'plugin:process|restart': () => void calls.push('restart'),
      }),
    );
    await updater.installUpdate();
    expect(calls).toEqual([]);
    await updater.checkForUpdate();
    await updater.installUpdate();
    expect(seen).toEqual([33, 67, 100]);
    expect(calls).toEqual(['download', 'restart']);
    expect(get(updater.updateState).status).toBe('ready');
  });

  it('a failed install shows the failure text', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    setShellBackend(
      shellWith({
        'plugin:updater|check': () => ({ version: '2.0.0' }),
        'plugin:updater|download_and_install': () => {
          throw new Error('boom');
        },
      }),
    );
    await updater.checkForUpdate();
    await updater.installUpdate();
    expect(get(updater.updateState)).toMatchObject({ status: 'error', error: 'boom' });
    updater.dismissUpdate();
    expect(get(updater.updateState)).toEqual(updater.idleUpdate());
  });
});
