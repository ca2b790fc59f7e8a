// The engine link against the real engine: queued messages, the open sequence, back-off
// and the sign-in re-sent after an engine restart.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startHarness, waitFor } from '../harness.mjs';

const SETTINGS = { config: { first_run_complete: true, selected_daw: 'strudel' } };
const AUTH =
  '{"type":"set_auth_token","token":"tok","beta_lessons":false,"proxy_url":"http://127.0.0.1:8888/api/v1/chat/stream"}';

describe('engine link', () => {
  let h;
  before(async () => {
    h = await startHarness({ engine: false });
  });
  after(async () => {
    await h?.stop();
  });

  it('queues sign-in and chat while the engine is down and sends them in the open sequence', async () => {
    const p = await openPage(h.browser, SETTINGS);
    try {
      const sent = await p.page.evaluate(() => {
        const t = window.__velarionTest;
        t.actions.sendProviderAuth('tok');
        const result = t.actions.sendMessage('hi');
        return { result, messages: t.get('messages').map((m) => [m.role, m.content]) };
      });
      assert.deepEqual(sent, { result: false, messages: [['user', 'hi']] });
      await h.engine.start();
      await p.act('connectWebSocket');
      await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the link to open' });
      const n = p.sockets.length - 1;
      await waitFor(() => p.framesOf(n).length >= 5, { what: 'the open sequence' });
      assert.deepEqual(p.framesOf(n).slice(0, 5), [
        '{"type":"set_app_mode","mode":"learn"}',
        '{"type":"switch_daw","daw":"strudel"}',
        AUTH,
        '{"type":"chat","content":"hi","conversation_id":"default"}',
        '{"type":"get_education_state"}',
      ]);
      // The chat turn the engine starts reaches the fake model with the token.
      await waitFor(() => h.cloud.recorded('/api/v1/chat/stream').length === 1, { what: 'the chat request' });
      assert.equal(h.cloud.recorded('/api/v1/chat/stream')[0].headers.authorization, 'Bearer tok');
    } finally {
      await p.close();
      await h.engine.stop();
    }
  });

  it('backs off 3, 6, 12 s while down; reconnects 3 s after a kill; re-sends the sign-in once after a restart', async () => {
    const p = await openPage(h.browser, SETTINGS);
    try {
      await p.act('sendProviderAuth', 'tok');
      await p.act('connectWebSocket');
      // Attempts at about 0, 3, 9 and 21 s; the engine comes up before the fourth.
      await waitFor(() => p.sockets.length >= 3, { timeoutMs: 15000, what: 'three attempts' });
      await h.engine.start();
      await waitFor(() => p.sockets.length >= 4, { timeoutMs: 20000, what: 'the fourth attempt' });
      await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the fourth attempt to open' });
      const at = p.sockets.map((s) => (s.at - p.sockets[0].at) / 1000);
      const gaps = [at[1] - at[0], at[2] - at[1], at[3] - at[2]];
      for (const [gap, want] of gaps.map((g, i) => [g, [3, 6, 12][i]])) {
        assert.ok(Math.abs(gap - want) < 1.0, `attempt gaps ${gaps.join(', ')} s, expected about 3, 6, 12`);
      }
      const opened = p.sockets.length - 1;
      await waitFor(() => p.framesOf(opened).includes('{"type":"get_education_state"}'), { what: 'the open sequence' });
      const firstAuth = p.framesOf(opened).filter((f) => f.startsWith('{"type":"set_auth_token"'));
      assert.deepEqual(firstAuth, [AUTH]);

      await h.engine.stop(true);
      const closedAt = await waitFor(() => p.sockets[opened].closedAt, { what: 'the close' });
      await h.engine.start();
      await waitFor(() => p.sockets.length > opened + 1, { timeoutMs: 10000, what: 'the reconnect' });
      const wait = (p.sockets[opened + 1].at - closedAt) / 1000;
      assert.ok(Math.abs(wait - 3) < 1.0, `reconnected ${wait} s after the close, expected about 3`);
      const again = opened + 1;
      await waitFor(() => p.framesOf(again).includes('{"type":"get_education_state"}'), {
        what: 'the second open sequence',
      });
      const frames = p.framesOf(again);
      assert.deepEqual(
        frames.filter((f) => f.startsWith('{"type":"set_auth_token"')),
        [AUTH],
      );
      assert.equal(frames[0], AUTH);
    } finally {
      await p.close();
      await h.engine.stop();
    }
  });

  it('the test shell starts and stops the engine through the fake cloud and polls connections', async () => {
    const p = await openPage(h.browser, SETTINGS);
    try {
      const pid = await p.page.evaluate(() => window.__velarionTest.invoke('start_server'));
      assert.equal(typeof pid, 'number');
      assert.equal(h.engine.running, true);
      await p.act('startPolling');
      await waitFor(async () => (await p.get('connectionState')).velarion === true, { what: 'the connection poll' });
      assert.deepEqual(await p.get('connectionState'), {
        ableton: false,
        flstudio: false,
        reaper: false,
        strudel: true,
        velarion: true,
        dashboard: false,
      });
      await p.page.evaluate(() => window.__velarionTest.invoke('stop_server'));
      assert.equal(h.engine.running, false);
      const calls = (await p.shellCalls()).map((c) => c.cmd);
      assert.ok(calls.includes('get_config') && calls.includes('check_connections'), calls.join(', '));
    } finally {
      await p.close();
      await h.engine.stop();
    }
  });
});
