import { describe, expect, it } from 'vitest';
import { linkTarget, restartEngine, RESTART_SETTLE_MS, type RestartDeps } from './restart';

function deps(failing: Record<string, string> = {}) {
  const log: string[] = [];
  const d: RestartDeps = {
    invoke: async (cmd) => {
      log.push(cmd);
      if (failing[cmd]) throw new Error(failing[cmd]);
      return null;
    },
    connect: () => log.push('connect'),
    wait: async (ms) => {
      log.push(`wait ${ms}`);
    },
  };
  return { d, log };
}

describe('engine restart', () => {
  it.each([
    [
      'stops, starts, waits and reconnects',
      {},
      true,
      ['stop_server', 'start_server', `wait ${RESTART_SETTLE_MS}`, 'connect'],
    ],
    [
      'goes on when stopping fails',
      { stop_server: 'no child' },
      true,
      ['stop_server', 'start_server', 'wait 2000', 'connect'],
    ],
    ['ends at a failed start', { start_server: 'binary not found' }, false, ['stop_server', 'start_server']],
  ])('%s', async (_name, failing, ok, steps) => {
    const { d, log } = deps(failing);
    await expect(restartEngine(d)).resolves.toBe(ok);
    expect(log).toEqual(steps);
  });
});

describe('rendered links', () => {
  it.each([
    ['https://example.org', 'https://example.org/'],
    ['http://127.0.0.1:9/x?y=1', 'http://127.0.0.1:9/x?y=1'],
    ['mailto:help@example.org', 'mailto:help@example.org'],
    [' HTTPS://Example.org/a ', 'https://example.org/a'],
    ['javascript:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['file:///etc/passwd', null],
    ['velarion://app/settings', null],
    ['/relative/path', null],
    ['#top', null],
    ['', null],
    [null, null],
  ])('%j opens %j', (href, url) => {
    expect(linkTarget(href)).toBe(url);
  });
});
