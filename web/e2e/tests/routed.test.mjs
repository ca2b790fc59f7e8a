// Engine messages the real engine cannot be made to send on demand, played by a routed
// WebSocket in place of the engine.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startHarness, waitFor } from '../harness.mjs';

/** Opens the page with the engine played by the test; returns the page and the socket's engine side. */
async function routed(h, config) {
  const engine = { ws: null, got: [], connections: 0 };
  const p = await openPage(
    h.browser,
    { config: { first_run_complete: true, ...config } },
    {
      route: (ws) => {
        engine.ws = ws;
        engine.connections += 1;
        ws.onMessage((m) => engine.got.push(String(m)));
      },
    },
  );
  await p.act('connectWebSocket');
  await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the routed link to open' });
  await waitFor(() => engine.got.includes('{"type":"get_education_state"}'), { what: 'the open sequence' });
  return { p, engine, send: (obj) => engine.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj)) };
}

describe('engine messages played by a routed socket', () => {
  let h;
  before(async () => {
    h = await startHarness({ engine: false });
  });
  after(async () => {
    await h?.stop();
  });

  for (const [name, key] of [
    ['FL Studio', 'flstudio'],
    ['', 'ableton'],
  ]) {
    it(`daw_switched "${name}" saves "${key}" and asks for the education state once`, async () => {
      const { p, engine, send } = await routed(h, { selected_daw: 'strudel' });
      try {
        const before = engine.got.length;
        send({ type: 'daw_switched', daw: name, connected: true });
        await waitFor(async () => (await p.get('config')).selected_daw === key, { what: 'the saved DAW' });
        const setConfig = (await p.shellCalls()).filter((c) => c.cmd === 'set_config');
        assert.equal(setConfig.length, 1);
        assert.equal(setConfig[0].args.config.selected_daw, key);
        assert.equal(setConfig[0].args.config.first_run_complete, true);
        await waitFor(() => engine.got.length > before, { what: 'get_education_state' });
        send({ type: 'status', message: 'sync' });
        assert.deepEqual(engine.got.slice(before), ['{"type":"get_education_state"}']);
      } finally {
        await p.close();
      }
    });
  }

  it('a frame that is not JSON is dropped and the link kept', async () => {
    const { p, engine, send } = await routed(h, { selected_daw: 'strudel' });
    try {
      send('hello');
      send({ type: 'chat_start' });
      await waitFor(async () => (await p.get('messages')).length === 1, { what: 'the next frame to be handled' });
      assert.equal(await p.get('wsConnected'), true);
      assert.equal(engine.connections, 1);
    } finally {
      await p.close();
    }
  });

  it('with REAPER selected, only a connection failure clears the REAPER flag', async () => {
    const { p, send } = await routed(h, { selected_daw: 'reaper' });
    try {
      const reaper = async () => (await p.get('connectionState')).reaper;
      await p.act('reportDawConnected', 'reaper');
      assert.equal(await reaper(), true);
      send({
        type: 'tool_result',
        tool: 'get_tracks',
        result: { status: 'error', content: '', message: 'track 3 not found' },
      });
      send({ type: 'chat_start' });
      await waitFor(async () => (await p.get('messages')).some((m) => m.role === 'assistant'), { what: 'the frames' });
      assert.equal(await reaper(), true);
      send({
        type: 'tool_result',
        tool: 'get_tracks',
        result: { status: 'error', content: '', message: 'not connected to REAPER' },
      });
      await waitFor(async () => (await reaper()) === false, { what: 'the REAPER flag to clear' });
      const results = (await p.get('messages')).filter((m) => m.role === 'tool_result');
      assert.deepEqual(
        results.map((m) => m.toolResult.message),
        ['track 3 not found', 'not connected to REAPER'],
      );
    } finally {
      await p.close();
    }
  });
});
