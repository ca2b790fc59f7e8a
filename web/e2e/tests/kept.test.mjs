// What the user typed and played survives reconnects, New Chat and a second window, and
// local AI answers from the first message: the page, the real engine, the fake cloud and a
// fake local model server (Ollama's routes) on loopback.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import WebSocket from 'ws';
import { ENGINE_PORT, openPage, startHarness, textReply, toolReply, waitFor } from '../harness.mjs';

const CREATE = { config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'create' } };
const LEARN = { config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'learn' } };
// No saved account, Create on Ableton: the page offers local AI only.
const LOCAL_ONLY = {
  config: { first_run_complete: true, selected_daw: 'ableton', app_mode: 'create' },
  commands: {
    load_auth: { error: 'No saved auth' },
    start_server: { result: 1234 },
    check_connections: { result: { velarion: true } },
  },
};
const summary = (list) => list.map((m) => [m.role, m.content]);

/** Ollama's model list and its OpenAI-format chat route; each chat answers the next queued text. */
class FakeOllama {
  constructor(models) {
    this.models = models;
    this.replies = [];
    this.chats = 0;
    this.server = createServer((req, res) => {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        if (req.method === 'GET' && req.url === '/api/tags') {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ models: this.models }));
          return;
        }
        if (req.method === 'POST' && req.url === '/v1/chat/completions') {
          this.chats += 1;
          const text = this.replies.shift() ?? 'OK';
          const chunk = (delta, finish) =>
            `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', model: JSON.parse(body).model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
          res.writeHead(200, { 'Content-Type': 'text/event-stream' });
          res.end(chunk({ role: 'assistant', content: text }, null) + chunk({}, 'stop') + 'data: [DONE]\n\n');
          return;
        }
        res.writeHead(404);
        res.end();
      });
    });
  }
  listen(port = 0) {
    return new Promise((r) => this.server.listen(port, '127.0.0.1', () => r(this.server.address().port)));
  }
  close() {
    this.server.closeAllConnections?.();
    return new Promise((r) => this.server.close(r));
  }
}

const MODELS = [
  { name: 'llama3.2:3b', model: 'llama3.2:3b', size: 2019393189, modified_at: '2026-04-02T09:30:00Z' },
  { name: 'qwen3:14b', model: 'qwen3:14b', size: 9276198565, modified_at: '2026-05-01T10:00:00Z' },
];

describe('what the user typed and played is kept', () => {
  let h;
  let ollama;
  before(async () => {
    ollama = new FakeOllama(MODELS);
    const port = await ollama.listen();
    h = await startHarness({ engine: false });
    h.engine.env = { VELARION_OLLAMA_URL: `http://127.0.0.1:${port}` };
    await h.engine.start();
  });
  after(async () => {
    await h?.stop();
    await ollama?.close();
  });

  // Opens a plain connection to the engine and returns the first frame of `type` on it.
  async function firstFrameOfType(type) {
    const ws = new WebSocket(`ws://127.0.0.1:${ENGINE_PORT}/`);
    try {
      return await new Promise((resolve, reject) => {
        ws.on('message', (d) => {
          const m = JSON.parse(String(d));
          if (m.type === type) resolve(m);
        });
        ws.once('error', reject);
      });
    } finally {
      ws.close();
    }
  }

  async function connected(script) {
    const p = await openPage(h.browser, script);
    await p.act('sendProviderAuth', 'tok');
    await p.act('connectWebSocket');
    await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the link to open' });
    await waitFor(() => p.receivedTypes().includes('provider_configured'), { what: 'provider_configured' });
    return p;
  }

  it('a message typed while the engine is down is shown once, answered in order, and saved', async () => {
    const p = await connected(CREATE);
    try {
      h.cloud.queueChat(textReply('First answer'));
      await p.act('sendMessage', 'first');
      await waitFor(async () => (await p.get('chatEndEvent'))?.content === 'First answer', { what: 'reply one' });
      await h.engine.stop();
      await waitFor(async () => (await p.get('wsConnected')) === false, { what: 'the link to drop' });
      h.cloud.queueChat(textReply('Second answer'));
      assert.equal(await p.act('sendMessage', 'typed while down'), false);
      await h.engine.start();
      await waitFor(async () => (await p.get('chatEndEvent'))?.content === 'Second answer', {
        what: 'reply two after the reconnect',
        timeoutMs: 30000,
      });
      const want = [
        ['user', 'first'],
        ['assistant', 'First answer'],
        ['user', 'typed while down'],
        ['assistant', 'Second answer'],
      ];
      assert.deepEqual(summary(await p.get('messages')), want);
      // The engine kept it: a new connection opens with the saved conversation.
      const restored = await firstFrameOfType('active_session');
      // What came before the engine's restart is the engine's own saving on stop; what was
      // typed while it was down and its reply are saved once, in order.
      const saved = restored.messages.map((m) => [m.role, m.content]);
      assert.deepEqual(saved.slice(-2), want.slice(2));
      assert.equal(saved.filter(([, c]) => c === 'typed while down').length, 1);
    } finally {
      await p.close();
    }
  });

  it('New Chat during a two-round tool turn leaves the new chat empty and the composer free', async () => {
    const p = await connected(CREATE);
    try {
      // Round two streams its first words and never finishes: the model is still answering
      // when the chat is cleared.
      h.cloud.queueChat(toolReply(['Checking.'], 'toolu_1', 'get_session_info'), {
        sse: textReply('Round two').sse.slice(0, 3),
        hang: true,
      });
      await p.act('sendMessage', 'two rounds please');
      await waitFor(() => p.receivedTypes().filter((t) => t === 'chat_start').length === 2, {
        what: 'the second round',
      });
      await p.act('newConversation');
      assert.equal(await p.get('isLoading'), false);
      await waitFor(() => p.receivedTypes().includes('chat_end'), { what: 'the stopped turn to end' });
      const end = p.received.map((f) => JSON.parse(f.text)).find((m) => m.type === 'chat_end');
      assert.equal(end.stopped, true);
      assert.deepEqual(await p.get('messages'), []);
      assert.equal(await p.get('isLoading'), false);
    } finally {
      await p.close();
    }
  });

  it('a second window connecting does not stop the music of the first', async () => {
    const first = await connected(LEARN);
    const tool = new WebSocket(`ws://127.0.0.1:${ENGINE_PORT}/`);
    try {
      await new Promise((r, j) => (tool.once('open', r), tool.once('error', j)));
      tool.send(JSON.stringify({ type: 'tool_call', tool: 'eval_pattern', arguments: { code: 's("bd*4")' } }));
      await waitFor(() => first.receivedTypes().includes('strudel_eval'), { what: 'the pattern to play' });
      const second = await openPage(h.browser, LEARN);
      try {
        await second.act('connectWebSocket');
        await waitFor(() => second.receivedTypes().includes('daw_switched'), { what: 'the second open sequence' });
        await waitFor(() => second.receivedTypes().includes('education_state'), { what: 'its education state' });
        const switched = second.received.map((f) => JSON.parse(f.text)).find((m) => m.type === 'daw_switched');
        assert.deepEqual(switched, { type: 'daw_switched', daw: 'Strudel', connected: true });
        // The engine still says it plays.
        const state = new Promise((r) =>
          tool.on('message', (d) => {
            const m = JSON.parse(String(d));
            if (m.type === 'session_state') r(m);
          }),
        );
        tool.send('{"type":"get_session_state"}');
        assert.equal((await state).is_playing, true);
        for (const p of [first, second]) assert.equal(p.receivedTypes().includes('strudel_hush'), false);
      } finally {
        await second.close();
      }
    } finally {
      tool.close();
      await first.close();
    }
  });

  it('without an account, local AI answers the first message and again after a restart', async () => {
    const p = await openPage(h.browser, LOCAL_ONLY, { app: true });
    try {
      for (let run = 1; run <= 2; run++) {
        await p.page.getByRole('button', { name: 'Continue without account (local AI only)' }).click();
        await p.page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
        await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the link to the engine' });
        ollama.replies.push(`Local answer ${run}`);
        const input = p.page.getByLabel('Message input');
        await input.fill(`hello ${run}`);
        await input.press('Enter');
        await p.page.locator('.assistant', { hasText: `Local answer ${run}` }).waitFor({ timeout: 15000 });
        assert.deepEqual(
          (await p.get('messages')).filter((m) => m.content.startsWith('Error')),
          [],
        );
        if (run === 1) {
          // The application and the engine start again.
          await h.engine.stop();
          await h.engine.start();
          await p.page.reload();
          await p.page.waitForFunction(() => window.__velarionTest !== undefined);
        }
      }
      const prefs = await p.get('preferences');
      assert.equal(prefs.provider, 'ollama');
      assert.equal(prefs.ollamaModel, 'qwen3:14b');
      // After the restart the choice went out with the open sequence, before anything was typed.
      const sent = p.frames.filter((f) => f.socket === p.sockets.length - 1).map((f) => f.text);
      assert.ok(sent.indexOf('{"type":"set_model","provider":"ollama","model":"qwen3:14b"}') >= 0, sent.join('\n'));
      assert.ok(
        sent.indexOf('{"type":"set_model","provider":"ollama","model":"qwen3:14b"}') <
          sent.indexOf('{"type":"chat","content":"hello 2","conversation_id":"default"}'),
      );
    } finally {
      await p.close();
    }
  });
});

describe('an Ollama started after the application', () => {
  let h;
  let ollama;
  let port;
  before(async () => {
    ollama = new FakeOllama(MODELS);
    // A port nobody listens on yet: the engine finds no Ollama until the test starts it.
    port = await ollama.listen();
    await ollama.close();
    h = await startHarness({ engine: false });
    h.engine.env = { VELARION_OLLAMA_URL: `http://127.0.0.1:${port}` };
    await h.engine.start();
  });
  after(async () => {
    await h?.stop();
    await ollama?.close().catch(() => {});
  });

  it('is picked for the next message, without a restart', async () => {
    const p = await openPage(h.browser, LOCAL_ONLY, { app: true });
    try {
      await p.page.getByRole('button', { name: 'Continue without account (local AI only)' }).click();
      await p.page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
      // The first list the page reads says Ollama is not there.
      await waitFor(() => p.received.some((f) => f.text.includes('"type":"models"')), { what: 'the models reply' });
      assert.equal((await p.get('preferences')).ollamaModel, '');

      ollama = new FakeOllama(MODELS);
      await ollama.listen(port);
      ollama.replies.push('Local answer');
      const input = p.page.getByLabel('Message input');
      await input.fill('hello');
      await input.press('Enter');
      await p.page.locator('.assistant', { hasText: 'Local answer' }).waitFor({ timeout: 15000 });
      assert.deepEqual(
        (await p.get('messages')).filter((m) => m.content.startsWith('Error')),
        [],
      );
      assert.equal((await p.get('preferences')).ollamaModel, 'qwen3:14b');
    } finally {
      await p.close();
    }
  });
});
