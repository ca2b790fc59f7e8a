import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../../test/fakeSocket';
import { resetAll } from '../../test/reset';
import * as link from './link';
import { LARGE_FRAME } from './frameInbox';
import { isLoading, messages, sendLogout, sendMessage, sendProviderAuth, wsConnected } from '../stores/chat';

const AUTH =
  '{"type":"set_auth_token","token":"tok","beta_lessons":false,"proxy_url":"http://127.0.0.1:8888/api/v1/chat/stream"}';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('open sequence', () => {
  const cases: { name: string; cfg: Record<string, unknown>; want: string[] }[] = [
    {
      name: 'no settings: learn, no DAW switch',
      cfg: {},
      want: ['{"type":"set_app_mode","mode":"learn"}', '{"type":"get_education_state"}'],
    },
    {
      name: 'ableton is not switched to',
      cfg: { selected_daw: 'ableton', app_mode: 'create' },
      want: ['{"type":"set_app_mode","mode":"create"}', '{"type":"get_education_state"}'],
    },
    {
      name: 'strudel is',
      cfg: { selected_daw: 'strudel' },
      want: [
        '{"type":"set_app_mode","mode":"learn"}',
        '{"type":"switch_daw","daw":"strudel"}',
        '{"type":"get_education_state"}',
      ],
    },
  ];
  it.each(cases)('$name', ({ cfg, want }) => {
    resetAll(cfg);
    link.connectWebSocket();
    FakeSocket.last().open();
    expect(FakeSocket.last().sent).toEqual(want);
    expect(get(wsConnected)).toBe(true);
  });

  it('sends queued chat after mode and DAW, a queued sign-in in queue position, and sets loading false', () => {
    resetAll({ selected_daw: 'strudel', first_run_complete: true });
    isLoading.set(true);
    sendProviderAuth('tok');
    expect(sendMessage('hi')).toBe(false);
    expect(get(messages).map((m) => [m.role, m.content])).toEqual([['user', 'hi']]);
    link.connectWebSocket();
    FakeSocket.last().open();
    expect(FakeSocket.last().sent).toEqual([
      '{"type":"set_app_mode","mode":"learn"}',
      '{"type":"switch_daw","daw":"strudel"}',
      AUTH,
      '{"type":"chat","content":"hi","conversation_id":"default"}',
      '{"type":"get_education_state"}',
    ]);
    expect(get(isLoading)).toBe(false);
  });

  it('re-sends the remembered sign-in first after a reconnect, once', () => {
    resetAll();
    link.connectWebSocket();
    FakeSocket.last().open();
    sendProviderAuth('tok');
    FakeSocket.last().finishClose();
    vi.advanceTimersByTime(3000);
    FakeSocket.last().open();
    expect(FakeSocket.last().sent.filter((t) => t === AUTH)).toHaveLength(1);
    expect(FakeSocket.last().sent[0]).toBe(AUTH);
  });

  it('sign-in then sign-out while down: both go in order, nothing remembered', () => {
    resetAll();
    sendProviderAuth('tok');
    sendLogout();
    expect(link.getLastAuth()).toBeNull();
    link.connectWebSocket();
    FakeSocket.last().open();
    expect(FakeSocket.last().sent).toEqual([
      '{"type":"set_app_mode","mode":"learn"}',
      AUTH,
      '{"type":"logout"}',
      '{"type":"get_education_state"}',
    ]);
  });
});

describe('sending', () => {
  it('wsSend drops while down; wsSendOrQueue keeps duplicates in order', () => {
    resetAll();
    expect(link.wsSend('{"type":"stop"}')).toBe(false);
    expect(link.wsSendOrQueue('a')).toBe(false);
    expect(link.wsSendOrQueue('a')).toBe(false);
    expect(link.hasPending('a')).toBe(true);
    link.connectWebSocket();
    FakeSocket.last().open();
    expect(FakeSocket.last().sent.filter((t) => t === 'a')).toHaveLength(2);
    expect(FakeSocket.last().sent).not.toContain('{"type":"stop"}');
    expect(link.hasPending('a')).toBe(false);
  });
});

describe('reconnecting', () => {
  it('backs off 3, 6, 12, 24, 30, 30 s and returns to 3 s after an open', () => {
    resetAll();
    link.connectWebSocket();
    const waits: number[] = [];
    for (let i = 0; i < 6; i++) {
      const before = FakeSocket.all.length;
      FakeSocket.last().refuse();
      let waited = 0;
      while (FakeSocket.all.length === before) {
        vi.advanceTimersByTime(1000);
        waited += 1000;
      }
      waits.push(waited / 1000);
    }
    expect(waits).toEqual([3, 6, 12, 24, 30, 30]);
    FakeSocket.last().open();
    expect(link.currentReconnectDelay()).toBe(3000);
    FakeSocket.last().finishClose();
    vi.advanceTimersByTime(2999);
    expect(FakeSocket.live()).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.live()).toHaveLength(1);
  });

  it('does nothing while the current socket is open', () => {
    resetAll();
    link.connectWebSocket();
    FakeSocket.last().open();
    link.connectWebSocket();
    expect(FakeSocket.all).toHaveLength(1);
  });

  it('a superseded socket never leaves two live sockets and its close does not touch the new one', () => {
    resetAll();
    link.connectWebSocket();
    const first = FakeSocket.last();
    link.connectWebSocket(); // "Reconnect manually" while the first is still opening
    const second = FakeSocket.last();
    expect(FakeSocket.live()).toEqual([second]);
    first.finishClose();
    expect(link.getWs()).toBe(second);
    vi.advanceTimersByTime(60000);
    expect(FakeSocket.all).toHaveLength(2);
    second.open();
    expect(link.isWsConnected()).toBe(true);
    expect(get(wsConnected)).toBe(true);
  });

  it('a superseded socket that opens late is closed and sends nothing', () => {
    resetAll();
    link.connectWebSocket();
    const first = FakeSocket.last();
    link.connectWebSocket();
    first.readyState = FakeSocket.CONNECTING; // a browser may still report the open
    first.open();
    expect(first.sent).toEqual([]);
    expect(get(wsConnected)).toBe(false);
  });

  it('a pending reconnect timer is cancelled by a manual connect', () => {
    resetAll();
    link.connectWebSocket();
    FakeSocket.last().refuse();
    link.connectWebSocket();
    vi.advanceTimersByTime(60000);
    expect(FakeSocket.all).toHaveLength(2);
  });
});

describe('frames', () => {
  it('drops a frame that is not JSON and keeps the link', () => {
    resetAll();
    link.connectWebSocket();
    const ws = FakeSocket.last();
    ws.open();
    for (const bad of ['hello', '{', '42', '[1]', 'null']) ws.receive(bad);
    ws.receiveJson({ type: 'chat_start' });
    expect(get(messages)).toHaveLength(1);
    expect(link.isWsConnected()).toBe(true);
  });
});

describe('listeners', () => {
  // The link on its own, with listeners that only record: what it sends on an open, in
  // which order, and which events reach the page.
  function recordingListeners() {
    const events: string[] = [];
    const sentHere: ((text: string) => void)[] = [];
    link.setLinkListeners({
      opened(sendHere) {
        events.push('opened');
        sentHere.push(sendHere);
        return { beforeQueue: ['before-1', 'before-2'], afterQueue: ['after'] };
      },
      message: (m) => events.push(`message ${JSON.stringify(m)}`),
      closed: () => events.push('closed'),
    });
    return { events, sentHere };
  }

  it('an open sends the sign-in, the listener’s first texts, the queue, then its last texts', () => {
    resetAll();
    const { events } = recordingListeners();
    link.setLastAuth('auth');
    link.wsSendOrQueue('queued');
    link.connectWebSocket();
    FakeSocket.last().open();
    expect(FakeSocket.last().sent).toEqual(['auth', 'before-1', 'before-2', 'queued', 'after']);
    expect(events).toEqual(['opened']);
  });

  it('frames reach the listener as objects; a close of the current socket is told once, of a superseded one never', () => {
    resetAll();
    const { events, sentHere } = recordingListeners();
    link.connectWebSocket();
    const first = FakeSocket.last();
    link.connectWebSocket();
    first.finishClose();
    const ws = FakeSocket.last();
    ws.open();
    ws.receive('{"type":"chat_start"}');
    ws.receive('[1]');
    sentHere[0]('direct');
    expect(ws.sent).toContain('direct');
    ws.finishClose();
    expect(events).toEqual(['opened', 'message {"type":"chat_start"}', 'closed']);
  });

  describe('a frame large enough to be parsed aside', () => {
    // Parsed in a worker that answers in a later task, as a browser's does.
    class AnsweringWorker {
      onmessage: ((e: { data: unknown }) => void) | null = null;
      onerror: ((e: unknown) => void) | null = null;
      postMessage({ id, text }: { id: number; text: string }): void {
        setTimeout(() => {
          try {
            this.onmessage?.({ data: { id, value: JSON.parse(text) } });
          } catch {
            this.onmessage?.({ data: { id, failed: true } });
          }
        }, 5);
      }
      terminate(): void {}
    }
    // A worker whose script never loads.
    class BrokenWorker extends AnsweringWorker {
      postMessage(): void {
        setTimeout(() => this.onerror?.({}), 5);
      }
    }
    const big = { type: 'active_session', session_id: 's', messages: [{ content: 'x'.repeat(LARGE_FRAME) }] };
    const cases = [
      { name: 'where no worker runs', worker: undefined },
      { name: 'in a worker', worker: AnsweringWorker },
      { name: 'in a worker that fails to load', worker: BrokenWorker },
    ];
    it.each(cases)('$name: it and what follows it reach the page in arrival order, in later tasks', async (c) => {
      vi.stubGlobal('Worker', c.worker);
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      resetAll();
      const { events } = recordingListeners();
      link.connectWebSocket();
      const ws = FakeSocket.last();
      ws.open();
      ws.receiveJson(big);
      ws.receive('{"type":"chat_start"}');
      ws.receive(`[${'1,'.repeat(LARGE_FRAME)}`);
      ws.receive('{"type":"chat_end"}');
      ws.finishClose();
      expect(events).toEqual(['opened']);
      await vi.advanceTimersByTimeAsync(100);
      expect(events).toEqual([
        'opened',
        `message ${JSON.stringify(big)}`,
        'message {"type":"chat_start"}',
        'message {"type":"chat_end"}',
        'closed',
      ]);
      expect(warn).toHaveBeenCalledWith('[ws] Dropped a frame that is not JSON');
      // The next small frame is handed on at once again.
      link.connectWebSocket();
      FakeSocket.last().open();
      FakeSocket.last().receive('{"type":"chat_start"}');
      expect(events.at(-1)).toBe('message {"type":"chat_start"}');
      warn.mockRestore();
      vi.unstubAllGlobals();
    });

    it('a history restored aside is in the chat before the frames behind it', async () => {
      resetAll({ app_mode: 'create' });
      link.connectWebSocket();
      const ws = FakeSocket.last();
      ws.open();
      const history = Array.from({ length: 400 }, (_, i) => ({
        id: `m${i}`,
        role: i % 2 ? 'assistant' : 'user',
        content: `${i} ${'y'.repeat(1000)}`,
        timestamp: i,
      }));
      ws.receiveJson({ type: 'active_session', session_id: 's', name: '', messages: history });
      ws.receiveJson({ type: 'chat_start', mode: 'create' });
      expect(get(messages)).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(10);
      expect(get(messages)).toHaveLength(401);
      expect(get(messages)[0].content).toBe(history[0].content);
    });

    it('one dropped by a reset of the link never reaches the page', async () => {
      resetAll();
      const { events } = recordingListeners();
      link.connectWebSocket();
      FakeSocket.last().open();
      FakeSocket.last().receiveJson(big);
      link.resetLinkState();
      await vi.advanceTimersByTimeAsync(100);
      expect(events).toEqual(['opened']);
    });
  });

  it('connecting before the page gave its listeners is a clear error, not a deaf socket', async () => {
    vi.resetModules();
    const fresh = await import('./link');
    expect(() => fresh.connectWebSocket()).toThrow(/no listeners/);
  });
});
