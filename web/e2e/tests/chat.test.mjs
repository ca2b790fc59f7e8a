// Chat turns end to end: the page, the real engine and the fake model on the cloud route.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startHarness, textReply, toolReply, waitFor } from '../harness.mjs';

const LEARN = { config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'learn' } };
const CREATE = { config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'create' } };

async function connected(script, h, { token = 'tok' } = {}) {
  const p = await openPage(h.browser, script);
  await p.act('sendProviderAuth', token);
  await p.act('connectWebSocket');
  await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the link to open' });
  await waitFor(() => p.receivedTypes().includes('provider_configured'), { what: 'provider_configured' });
  return p;
}

const summary = (list) => list.map((m) => [m.role, m.content]);

describe('chat turns', () => {
  let h;
  before(async () => {
    h = await startHarness();
  });
  after(async () => {
    await h?.stop();
  });

  it('streams text, a tool call and its result, and a second round into the list', async () => {
    const p = await connected(LEARN, h);
    try {
      h.cloud.queueChat(toolReply(['Hello ', 'world'], 'toolu_1', 'get_session_info'), textReply('Done.'));
      assert.equal(await p.act('sendMessage', 'hi'), true);
      await waitFor(async () => (await p.get('chatEndEvent')) !== null, { what: 'the end of the turn' });
      const list = await p.get('messages');
      assert.deepEqual(summary(list), [
        ['user', 'hi'],
        ['assistant', 'Hello world'],
        ['tool_use', 'Calling get_session_info...'],
        ['tool_result', ''],
        ['assistant', 'Done.'],
      ]);
      assert.equal(list[2].toolName, 'get_session_info');
      assert.equal(list[2].toolUseId, 'toolu_1');
      assert.equal(list[3].toolResult.status, 'ok');
      assert.equal(await p.get('isLoading'), false);
      assert.equal((await p.get('chatEndEvent')).content, 'Done.');
      assert.equal(
        list.some((m) => m.isStreaming),
        false,
      );
    } finally {
      await p.close();
    }
  });

  it('a second chat within 2 s ends in the rate-limit error, not retryable', async () => {
    const p = await connected(LEARN, h);
    try {
      await p.page.evaluate(() => {
        window.__velarionTest.actions.sendMessage('one');
        window.__velarionTest.actions.sendMessage('two');
      });
      await waitFor(async () => (await p.get('messages')).some((m) => m.content.startsWith('Error:')), {
        what: 'the error entry',
      });
      const error = (await p.get('messages')).find((m) => m.content.startsWith('Error:'));
      assert.equal(error.content, 'Error: Too many requests. Please wait a moment.');
      assert.equal(error.role, 'assistant');
      assert.notEqual(error.retryable, true);
    } finally {
      await p.close();
    }
  });

  it('a 401 from the cloud shows the error, sends logout, clears the saved sign-in and signs out', async () => {
    const p = await connected(LEARN, h);
    try {
      await p.page.evaluate(() =>
        window.__velarionTest.set('authState', {
          user: { id: 1, name: 'T', email: 't@example.com' },
          token: 'tok',
          loading: false,
        }),
      );
      const logoutsBefore = h.cloud.recorded('/api/logout').length;
      h.cloud.queueChat({ status: 401, json: { message: 'Unauthenticated.' } });
      await p.act('sendMessage', 'hello');
      await waitFor(async () => (await p.get('logoutSignal')) === 1, { what: 'the sign-out' });
      const error = (await p.get('messages')).find((m) => m.content.startsWith('Error: '));
      assert.ok(error && error.content.includes('Authentication failed'), JSON.stringify(error));
      await waitFor(() => p.framesOf(p.sockets.length - 1).includes('{"type":"logout"}'), { what: 'the logout frame' });
      assert.ok((await p.shellCalls()).some((c) => c.cmd === 'clear_auth'));
      // The sign-out's request to the cloud goes out beside the engine's frame.
      await waitFor(() => h.cloud.recorded('/api/logout').length > logoutsBefore, { what: "the cloud's logout" });
      const logouts = h.cloud.recorded('/api/logout').slice(logoutsBefore);
      assert.equal(logouts.length, 1);
      assert.equal(logouts[0].method, 'POST');
      assert.equal(logouts[0].headers.authorization, 'Bearer tok');
      assert.deepEqual(await p.get('authState'), { user: null, token: null, loading: false });
      assert.equal(await p.get('isAuthenticated'), false);
      // The token stays out of the page's storage.
      const stored = await p.page.evaluate(() => JSON.stringify({ ...localStorage }));
      assert.ok(!stored.includes('tok"') && !stored.includes('Bearer'), stored);
    } finally {
      await p.close();
    }
  });

  it('chunks of a turn begun before newConversation change nothing', async () => {
    const p = await connected(LEARN, h);
    try {
      h.cloud.queueChat({ ...textReply('late ', 'text'), delayMs: 150 });
      await p.act('sendMessage', 'hi');
      await waitFor(async () => (await p.get('messages')).some((m) => m.role === 'assistant'), { what: 'chat_start' });
      await p.act('newConversation');
      assert.deepEqual(await p.get('messages'), []);
      await waitFor(() => p.receivedTypes().includes('chat_end'), { what: 'the old turn to end' });
      assert.deepEqual(await p.get('messages'), []);
      assert.equal(await p.get('chatEndEvent'), null);
      const n = p.sockets.length - 1;
      assert.ok(!p.framesOf(n).includes('{"type":"new_session"}'));
    } finally {
      await p.close();
    }
  });

  it('in Create mode newConversation sends new_session before new_conversation', async () => {
    const p = await connected(CREATE, h);
    try {
      await p.act('newConversation');
      const n = p.sockets.length - 1;
      await waitFor(() => p.framesOf(n).includes('{"type":"new_conversation","conversation_id":"default"}'), {
        what: 'new_conversation',
      });
      const frames = p.framesOf(n);
      const a = frames.indexOf('{"type":"new_session"}');
      const b = frames.indexOf('{"type":"new_conversation","conversation_id":"default"}');
      assert.ok(a >= 0 && a < b, frames.join('\n'));
      await waitFor(() => p.receivedTypes().includes('active_session'), { what: 'the new session' });
    } finally {
      await p.close();
    }
  });
});
