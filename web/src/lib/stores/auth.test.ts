import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => {
  vi.doUnmock('../settings');
  vi.resetModules();
  vi.unstubAllGlobals();
});

describe('cloud requests', () => {
  it('fail with "No cloud address is configured" in a build without a cloud base', async () => {
    vi.resetModules();
    vi.doMock('../settings', () => ({
      settings: { engineUrl: 'ws://127.0.0.1:9876', cloudApiBase: '', appVersion: '0', errorTrackingKey: '' },
      proxyUrl: () => '',
    }));
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    const auth = await import('./auth');
    await expect(auth.cloudRequest('/user')).rejects.toThrow('No cloud address is configured');
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('send the token as a bearer header and never to the console', async () => {
    vi.resetModules();
    const fetchMock = vi.fn(async () => new Response('{}'));
    vi.stubGlobal('fetch', fetchMock);
    const log = vi.spyOn(console, 'log');
    const auth = await import('./auth');
    await auth.cloudRequest('/user', { token: 'secret-token' });
    expect(fetchMock).toHaveBeenCalledWith('http://127.0.0.1:8888/api/user', {
      method: 'GET',
      headers: { Accept: 'application/json', Authorization: 'Bearer secret-token' },
      body: undefined,
    });
    expect(JSON.stringify(log.mock.calls)).not.toContain('secret-token');
  });
});

describe('sign-out', () => {
  it('clears the sign-in at once when the cloud never answers, and gives the request a time limit', async () => {
    vi.resetModules();
    const { resetAll } = await import('../../test/reset');
    const shell = resetAll();
    const { connectWebSocket } = await import('../engine/link');
    const { FakeSocket } = await import('../../test/fakeSocket');
    let seen: RequestInit | undefined;
    const fetchMock = vi.fn((_url: string, init?: RequestInit) => {
      seen = init;
      return new Promise<Response>(() => {});
    });
    vi.stubGlobal('fetch', fetchMock);
    const auth = await import('./auth');
    connectWebSocket();
    const ws = FakeSocket.last();
    ws.open();
    ws.sent = [];
    auth.authState.set({ user: null, token: 'tok', loading: false });
    await auth.logout();
    const { get } = await import('svelte/store');
    expect(get(auth.authState)).toEqual(auth.signedOut());
    expect(get(auth.logoutSignal)).toBe(1);
    expect(shell.calls.map((c) => c.cmd)).toContain('clear_auth');
    expect(ws.sent).toContain('{"type":"logout"}');
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(seen?.method).toBe('POST');
    expect(seen?.signal).toBeInstanceOf(AbortSignal);
    (await import('../engine/link')).resetLinkState();
  });
});

describe('registration and sign-in errors', () => {
  // What reaches the sign-in screen is a sentence a person understands, never the browser's
  // "Failed to fetch" or a JSON parser's complaint.
  it.each([
    ['no cloud answers', () => Promise.reject(new TypeError('Failed to fetch')), "Can't reach the Velarion servers"],
    ['the request is aborted', () => Promise.reject(new DOMException('aborted', 'AbortError')), "Can't reach"],
    ['a proxy error page', async () => new Response('<html>502</html>', { status: 502 }), 'Registration failed'],
    [
      'a refused e-mail',
      async () =>
        new Response(JSON.stringify({ errors: { email: ['The email has already been taken.'] } }), { status: 422 }),
      'The email has already been taken.',
    ],
  ])('%s', async (_name, reply, text) => {
    vi.resetModules();
    vi.stubGlobal('fetch', vi.fn(reply));
    const auth = await import('./auth');
    const failure = auth.register('n', 'N', 'a@b.c', 'pw123456', 'pw123456');
    await expect(failure).rejects.toThrow(text);
    expect(String(await failure.catch((e: Error) => e.message))).not.toMatch(/fetch|JSON|Unexpected token/);
  });
});
