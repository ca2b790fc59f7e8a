import { afterEach, describe, expect, it, vi } from 'vitest';
import { createBackend, SHELL_EVENT } from './nativeBackend';

type Posted = { cmd: string; args: Record<string, unknown> };

function installBridge(answer: (m: Posted) => Promise<unknown>): Posted[] {
  const posted: Posted[] = [];
  (window as unknown as Record<string, unknown>).webkit = {
    messageHandlers: {
      velarion: {
        postMessage: (m: Posted) => {
          posted.push(m);
          return answer(m);
        },
      },
    },
  };
  return posted;
}

afterEach(() => {
  delete (window as unknown as Record<string, unknown>).webkit;
  vi.restoreAllMocks();
});

describe('native shell back end', () => {
  it('posts {cmd, args} and resolves with the result', async () => {
    const posted = installBridge(async () => ({ first_run_complete: true }));
    const backend = createBackend();
    await expect(backend.invoke('get_config', {})).resolves.toEqual({ first_run_complete: true });
    await backend.invoke('launch_reaper', { installPath: 'C:/REAPER' });
    expect(posted).toEqual([
      { cmd: 'get_config', args: {} },
      { cmd: 'launch_reaper', args: { installPath: 'C:/REAPER' } },
    ]);
  });

  it('rejects with the command error text unchanged', async () => {
    installBridge(async (m) => {
      throw `Command ${m.cmd} not found`;
    });
    await expect(createBackend().invoke('nope', {})).rejects.toThrow('Command nope not found');
  });

  it('fails clearly without the desktop shell', async () => {
    await expect(createBackend().invoke('get_config', {})).rejects.toThrow('The desktop shell is not available');
  });

  it('delivers events by name until unlistened', () => {
    const backend = createBackend();
    const got: unknown[] = [];
    const stop = backend.listen('overlay-init', (p) => got.push(p));
    const fire = (event: string, payload: unknown) =>
      window.dispatchEvent(new CustomEvent(SHELL_EVENT, { detail: { event, payload } }));
    fire('overlay-init', { daw: 'ableton' });
    fire('overlay-done', {});
    stop();
    fire('overlay-init', { daw: 'reaper' });
    expect(got).toEqual([{ daw: 'ableton' }]);
  });

  it('tells the shell which events the page listens for, so held ones can come', () => {
    const posted = installBridge(async () => 1);
    createBackend().listen('overlay-init', () => {});
    expect(posted).toEqual([{ cmd: 'plugin:event|listen', args: { event: 'overlay-init' } }]);
  });
});
