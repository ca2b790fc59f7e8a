// The Strudel host end to end: the sandboxed frame with the real engine behind it, a second
// WebSocket client driving the engine's tools, and routed sockets for exact message orders.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WebSocket } from 'ws';
import { ENGINE_PORT, advanceEngineClock, openPage, startHarness, waitFor } from '../harness.mjs';

const STRUDEL = { config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'create' } };
const HOST_PAGE = 'strudel-host-e2e.html';

const strudelFrame = (page) => page.frames().find((f) => f.url().includes('strudel-frame.html'));

/** The host page, waited for until the engine in its frame is ready. */
async function openHost(h, options = {}) {
  const p = await openPage(h.browser, STRUDEL, { path: HOST_PAGE, ...options });
  const ui = p.page.frameLocator('iframe[title="Strudel music environment"]');
  await waitFor(() => p.consoleLines.includes('[strudel] REPL initialized successfully'), {
    timeoutMs: 20000,
    what: 'the Strudel engine',
  });
  await waitFor(async () => (await p.get('strudelReady')) === true, { what: 'strudelReady' });
  const state = () => ui.getByTestId('strudel-state').textContent();
  const frame = () => strudelFrame(p.page);
  const evaluations = () => p.consoleLines.filter((l) => l.startsWith('[strudel] Evaluating: '));
  return { ...p, ui, state, frame, evaluations };
}

/** The host page with its engine link routed to the test, which sends the evaluations itself. */
async function routedHost(h, options = {}) {
  let socket;
  const p = await openHost(h, { ...options, route: (ws) => (socket = ws) });
  return {
    ...p,
    async link() {
      await p.act('connectWebSocket');
      await until(() => socket !== undefined, 'the routed socket');
    },
    evalCode: (code) => socket.send(JSON.stringify({ type: 'strudel_eval', data: { code } })),
  };
}

/** A second engine client, as a local tool would be: no Origin, tool calls by hand. */
async function toolClient() {
  const ws = new WebSocket(`ws://127.0.0.1:${ENGINE_PORT}/`);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  let called = false;
  return {
    async call(tool, args) {
      // The engine admits one tool call per 500 ms from one client: its clock moves past that.
      if (called) await advanceEngineClock(500);
      called = true;
      ws.send(JSON.stringify({ type: 'tool_call', tool, arguments: args }));
    },
    close: () => ws.close(),
  };
}

async function connected(h, options) {
  const p = await openHost(h, options);
  await p.act('connectWebSocket');
  await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the link to open' });
  return p;
}

const until = (check, what, timeoutMs = 10000) => waitFor(check, { what, timeoutMs });

describe('Strudel host', () => {
  let h;
  before(async () => {
    h = await startHarness();
  });
  after(async () => {
    await h?.stop();
  });

  it('starts the engine with the local samples when the remote map is offline', async () => {
    // Holding the sample map back keeps the loading state on screen long enough to see it.
    let release;
    const held = new Promise((r) => (release = r));
    const context = await h.browser.newContext();
    await context.route('**/samples/strudel.json', async (route) => {
      await held;
      await route.continue();
    });
    const page = await context.newPage();
    const lines = [];
    page.on('console', (m) => lines.push(m.text()));
    try {
      await page.addInitScript((s) => (window.__velarionShellScript = s), STRUDEL);
      await page.goto(`http://127.0.0.1:5173/${HOST_PAGE}`);
      const ui = page.frameLocator('iframe[title="Strudel music environment"]');
      await ui.getByText('Initializing Strudel...').waitFor();
      assert.equal(await ui.getByRole('textbox', { name: 'Strudel code editor' }).isVisible(), false);
      release();
      const editor = ui.getByRole('textbox', { name: 'Strudel code editor' });
      await editor.waitFor({ state: 'visible' });
      assert.equal(await editor.getAttribute('placeholder'), 'Type Strudel code here... (Ctrl+Enter to play)');
      assert.equal(await ui.getByText('Initializing Strudel...').count(), 0);
      assert.equal(await ui.getByText('Velarion', { exact: true }).isVisible(), true);
      const strudel = lines.filter((l) => l.startsWith('[strudel]'));
      const at = (text) => strudel.findIndex((l) => l.startsWith(text));
      assert.ok(at('[strudel] Local samples loaded (drums + piano)') >= 0, strudel.join('\n'));
      assert.ok(at('[strudel] CDN Dirt-Samples unavailable (offline?), using local samples only') >= 0);
      assert.ok(at('[strudel] REPL initialized successfully') > at('[strudel] Local samples loaded (drums + piano)'));
      assert.ok(at('[strudel] REPL initialized successfully') > at('[strudel] CDN Dirt-Samples unavailable'));
      assert.equal(await ui.getByText('Ctrl+Enter', { exact: true }).isVisible(), true);
    } finally {
      await context.close();
    }
  });

  it('shows the error overlay and stays not ready when the engine cannot start', async () => {
    const context = await h.browser.newContext();
    await context.route('**/samples/strudel.json', (route) => route.fulfill({ status: 200, body: 'not json' }));
    const page = await context.newPage();
    const lines = [];
    page.on('console', (m) => lines.push(m.text()));
    try {
      await page.addInitScript((s) => (window.__velarionShellScript = s), STRUDEL);
      await page.goto(`http://127.0.0.1:5173/${HOST_PAGE}`);
      const ui = page.frameLocator('iframe[title="Strudel music environment"]');
      const overlay = ui.getByRole('alert');
      await overlay.waitFor();
      assert.match(await overlay.textContent(), /^Strudel failed to load: .+/);
      assert.equal(await ui.getByText('Initializing Strudel...').count(), 0);
      assert.equal(await ui.getByRole('textbox', { name: 'Strudel code editor' }).isVisible(), false);
      assert.ok(lines.some((l) => l.startsWith('[strudel] Init error:')));
      assert.equal(await page.evaluate(() => window.__velarionTest.get('strudelReady')), false);
    } finally {
      await context.close();
    }
  });

  it('serves a sample map of 9 sounds and 29 piano notes whose every file decodes', async () => {
    const p = await openPage(h.browser, STRUDEL, { path: HOST_PAGE });
    try {
      const report = await p.page.evaluate(async () => {
        const map = await (await fetch('/samples/strudel.json')).json();
        const sounds = Object.keys(map).filter((k) => k !== '_base');
        const files = sounds.flatMap((s) => (Array.isArray(map[s]) ? map[s] : Object.values(map[s])));
        const ctx = new OfflineAudioContext(1, 1, 44100);
        const failed = [];
        for (const f of files) {
          try {
            const res = await fetch(map._base + f);
            if (!res.ok || res.headers.get('access-control-allow-origin') !== '*') throw new Error(String(res.status));
            const buffer = await ctx.decodeAudioData(await res.arrayBuffer());
            if (buffer.duration <= 0) throw new Error('empty');
          } catch (e) {
            failed.push(`${f}: ${e.message}`);
          }
        }
        return { base: map._base, sounds, piano: Object.keys(map.piano), files: files.length, failed };
      });
      assert.equal(report.base, '/samples/');
      assert.deepEqual(report.sounds, ['bd', 'sn', 'hh', 'cp', 'ho', 'cb', 'cr', 'rhodes', 'piano']);
      assert.equal(report.piano.length, 29);
      assert.ok(report.piano.includes('Ds4') && !report.piano.includes('Ds5'));
      assert.deepEqual(report.failed, []);
      assert.equal(report.files, 19 + 29);
    } finally {
      await p.close();
    }
  });

  it('plays what the model evaluates, shows it in the editor and keeps playing through a tempo change', async () => {
    const p = await connected(h);
    const tools = await toolClient();
    try {
      await tools.call('eval_pattern', { code: 's("bd*4")' });
      await until(async () => (await p.state()) === 'Playing', '"Playing"');
      const editor = p.ui.getByRole('textbox', { name: 'Strudel code editor' });
      assert.equal(await editor.inputValue(), 's("bd*4")');
      assert.ok(p.consoleLines.includes('[strudel] Evaluating: s("bd*4")'), p.consoleLines.join('\n'));
      assert.equal(await p.get('strudelCode'), 's("bd*4")');

      await tools.call('set_tempo', { bpm: 90 });
      await until(async () => (await p.get('strudelTempo')) === 90, 'strudelTempo 90');
      await until(
        async () => (await p.frame().evaluate(() => window.__velarionTestStrudel.cps())) === 0.375,
        'the scheduler at 0.375 cycles per second',
      );
      assert.equal(await p.state(), 'Playing');
      const t0 = await p.frame().evaluate(() => window.__velarionTestStrudel.now());
      await until(
        async () => (await p.frame().evaluate(() => window.__velarionTestStrudel.now())) > t0,
        'the scheduler to move on',
      );
    } finally {
      tools.close();
      await p.close();
    }
  });

  it('Stop in the frame reaches the engine: its session snapshot then says stopped', async () => {
    const p = await connected(h);
    const tools = await toolClient();
    const snapshot = async () => {
      const ws = new WebSocket(`ws://127.0.0.1:${ENGINE_PORT}/`);
      try {
        await new Promise((resolve, reject) => (ws.once('open', resolve), ws.once('error', reject)));
        const reply = new Promise((resolve) =>
          ws.on('message', (d) => {
            const m = JSON.parse(String(d));
            if (m.type === 'session_state') resolve(m);
          }),
        );
        ws.send('{"type":"get_session_state"}');
        return await reply;
      } finally {
        ws.close();
      }
    };
    try {
      await tools.call('eval_pattern', { code: 's("bd*4")' });
      await until(async () => (await p.state()) === 'Playing', '"Playing"');
      assert.equal((await snapshot()).is_playing, true);
      await p.ui.getByRole('button', { name: 'Stop pattern' }).click();
      await until(async () => (await p.state()) === 'Stopped', '"Stopped"');
      await until(async () => (await snapshot()).is_playing === false, 'the engine to say stopped');
      // The engine's answer is not a chat entry.
      assert.deepEqual(await p.get('messages'), []);
    } finally {
      tools.close();
      await p.close();
    }
  });

  it('a pattern started the moment Stop is pressed in the frame goes on playing when the engine answers the stop', async () => {
    const p = await connected(h);
    const tools = await toolClient();
    try {
      await tools.call('eval_pattern', { code: 's("bd*4")' });
      await until(async () => (await p.state()) === 'Playing', '"Playing"');
      // Right behind the page's own handling of the frame's stop, so before the engine can
      // answer the report of it: every state the frame posts is kept.
      await p.page.evaluate(() => {
        window.__frameStates = [];
        window.addEventListener('message', (e) => {
          if (e.data?.op !== 'state') return;
          window.__frameStates.push(e.data);
          if (!e.data.playing && !window.__restarted) {
            window.__restarted = true;
            window.__velarionTest.actions.evaluateStrudel('s("hh*8")');
          }
        });
      });
      await p.ui.getByRole('button', { name: 'Stop pattern' }).click();
      const hushAnswered = () =>
        p.received.some((f) => {
          const m = JSON.parse(f.text);
          return m.type === 'tool_result' && m.tool === 'hush' && m.tool_use_id === undefined;
        });
      await until(hushAnswered, "the engine's answer to the reported stop");
      // An operation posted after whatever the answer made the page send: the state the
      // frame posts for it comes after the frame handled that.
      await p.act('setStrudelVizMode', 'spectrum');
      await until(
        () => p.page.evaluate(() => window.__frameStates.some((s) => s.vizMode === 'spectrum')),
        'the frame to take the new mode',
      );
      const last = await p.page.evaluate(() => window.__frameStates.at(-1));
      assert.equal(last.playing, true, JSON.stringify(last));
      assert.equal(last.code, 's("hh*8")');
    } finally {
      tools.close();
      await p.close();
    }
  });

  // A reload stops the music; the page says so only where music played when it went away.
  it('a reload says the music stopped where music played, and not after a reload where nothing did', async () => {
    const p = await connected(h);
    const tools = await toolClient();
    const code = 's("bd*2 sd")';
    const editor = p.ui.getByRole('textbox', { name: 'Strudel code editor' });
    const reload = async () => {
      await p.page.reload();
      await p.page.waitForFunction(() => window.__velarionTest !== undefined);
      await waitFor(async () => (await p.get('strudelReady')) === true, { what: 'strudelReady after the reload' });
      await p.act('connectWebSocket');
      await until(async () => (await editor.inputValue()) === code, 'the pattern back in the editor');
      return (await p.ui.getByTestId('strudel-status-bar').textContent()).replace(/\s+/g, ' ');
    };
    try {
      await tools.call('eval_pattern', { code });
      await until(async () => (await p.state()) === 'Playing', '"Playing"');
      assert.match(await reload(), /Reloaded: the music stopped/);
      assert.equal(await p.state(), 'Stopped');
      assert.doesNotMatch(await reload(), /Reloaded/);
      assert.equal(await p.state(), 'Stopped');
    } finally {
      tools.close();
      await p.close();
    }
  });

  it('rebuilds the named-pattern table into one program', async () => {
    let socket;
    const p = await openHost(h, {
      route: (ws) => {
        socket = ws;
      },
    });
    try {
      await p.act('connectWebSocket');
      await until(() => socket !== undefined, 'the routed socket');
      const send = (type, data) => socket.send(JSON.stringify({ type, data }));
      const count = () => p.evaluations().length;

      send('strudel_pattern', { id: 'a', code: 's("bd")' });
      send('strudel_pattern', { id: 'b', code: 'silence' });
      await until(() => count() === 2, 'two evaluations');
      assert.deepEqual(p.evaluations(), ['[strudel] Evaluating: s("bd")', '[strudel] Evaluating: s("bd")']);
      await until(async () => (await p.state()) === 'Playing', '"Playing"');

      send('strudel_pattern', { id: 'c', code: 's("hh*8")' });
      await until(() => count() === 3, 'the stack');
      assert.equal(p.evaluations()[2], '[strudel] Evaluating: stack(\n  s("bd"),\n  s("hh*8")\n)');
      await until(async () => (await p.get('strudelCode')) === 'stack(\n  s("bd"),\n  s("hh*8")\n)', 'the code');

      const before = await p.get('strudelPatterns');
      send('strudel_mute', { id: 'nobody' });
      send('strudel_solo', { id: 'a', code: 's("bd")' });
      send('strudel_pattern', { id: 'b', code: 'silence' });
      // The last message rebuilds the same stack: both before it changed nothing.
      await until(() => count() === 4, 'the marker evaluation');
      assert.equal(p.evaluations()[3], p.evaluations()[2]);
      assert.deepEqual(await p.get('strudelPatterns'), before);

      send('strudel_remove', { id: 'a' });
      send('strudel_remove', { id: 'c' });
      await until(async () => (await p.state()) === 'Stopped', '"Stopped"');
      assert.deepEqual(
        (await p.get('strudelPatterns')).map((x) => [x.id, x.index, x.code, x.muted]),
        [['b', 0, 'silence', false]],
      );
      assert.equal(await p.get('strudelPlaying'), false);
    } finally {
      await p.close();
    }
  });

  it('shows a failed evaluation in the status bar and keeps the last pattern playing', async () => {
    const p = await routedHost(h);
    try {
      await p.link();
      const { evalCode } = p;
      evalCode('s("bd*2")');
      await until(async () => (await p.state()) === 'Playing', '"Playing"');

      evalCode('note(');
      const error = p.ui.getByTestId('strudel-error');
      await error.waitFor();
      const short = await error.textContent();
      assert.ok(short.length > 0 && short.length <= 80, short);
      assert.equal(await error.getAttribute('title'), short);
      assert.equal(await p.get('strudelError'), short);

      const long = 'E'.repeat(100);
      evalCode(`(() => { throw new Error('${long}') })()`);
      await until(async () => (await p.get('strudelError')) === long, 'the long error');
      await until(async () => (await error.textContent()) === `${'E'.repeat(80)}...`, 'the cut error');
      assert.equal(await error.getAttribute('title'), long);
      assert.equal(await p.state(), 'Playing');
      assert.equal(await p.get('strudelCode'), 's("bd*2")');

      evalCode('s("hh")');
      await until(async () => (await p.get('strudelError')) === '', 'the error to clear');
      assert.equal(await p.ui.getByText('Ctrl+Enter', { exact: true }).isVisible(), true);
    } finally {
      await p.close();
    }
  });

  it('draws the piano roll, and feeds the oscilloscope through the analyser suffix on its own line', async () => {
    const p = await routedHost(h, { contextOptions: { deviceScaleFactor: 2 } });
    try {
      // Chromium's device-scale emulation does not reach the out-of-process sandboxed frame,
      // so the frame is told the ratio the page has.
      const ratio = await p.page.evaluate(() => window.devicePixelRatio);
      assert.equal(ratio, 2);
      await p.frame().evaluate((r) => Object.defineProperty(window, 'devicePixelRatio', { get: () => r }), ratio);
      await p.page.evaluate(() => {
        const f = document.querySelector('iframe');
        f.style.width = '400px';
        f.style.height = '300px';
      });
      await until(
        async () => (await p.frame().evaluate(() => document.querySelector('canvas').width)) === 800,
        'the canvas resolution',
      );
      assert.deepEqual(
        await p.frame().evaluate(() => {
          const c = document.querySelector('canvas');
          return [c.width, c.height, c.clientWidth, c.clientHeight];
        }),
        [800, 600, 400, 300],
      );
      const drawnPixels = () =>
        p.frame().evaluate(() => {
          const c = document.querySelector('canvas');
          const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let n = 0;
          for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) n++;
          return n;
        });
      assert.equal(await drawnPixels(), 0);

      await p.link();
      p.evalCode('note("c3 e3 g3 b3")');
      await until(async () => (await drawnPixels()) > 0, 'the piano roll');

      const code = 's("bd*4") // kick';
      p.evalCode(code);
      await until(async () => (await p.get('strudelCode')) === code, 'the commented code');
      await p.ui.getByRole('radio', { name: 'Oscilloscope visualization' }).click();
      await until(
        () => p.evaluations().includes(`[strudel] Evaluating: ${code}\n.analyze(1)`),
        'the evaluation with the suffix',
      );
      assert.equal(await p.get('strudelVizMode'), 'scope');
      assert.equal(await p.ui.getByRole('textbox', { name: 'Strudel code editor' }).inputValue(), code);
      assert.equal(await p.get('strudelCode'), code);
      await until(async () => (await drawnPixels()) > 0, 'the oscilloscope line');

      await p.ui.getByRole('radio', { name: 'Piano roll visualization' }).click();
      await until(() => p.evaluations().at(-1) === `[strudel] Evaluating: ${code}`, 'the evaluation without it');
    } finally {
      await p.close();
    }
  });

  it('takes Ctrl+. and Ctrl+Enter, but leaves Ctrl+Enter in the chat input alone', async () => {
    const p = await routedHost(h);
    try {
      await p.link();
      p.evalCode('s("bd*4")');
      await until(async () => (await p.state()) === 'Playing', '"Playing"');

      // Pressed in the page, outside any text field.
      await p.page.locator('body').click({ position: { x: 5, y: 5 } });
      await p.page.keyboard.press('Control+.');
      await until(async () => (await p.state()) === 'Stopped', '"Stopped" after Ctrl+.');

      const chat = p.page.getByRole('textbox', { name: 'Message input' });
      await chat.fill('hello');
      const before = p.evaluations().length;
      await chat.press('Control+Enter');
      await p.page.keyboard.press('Control+Enter');
      assert.equal(p.evaluations().length, before);
      assert.equal(await p.state(), 'Stopped');

      // In the page outside a text field, Ctrl+Enter plays the editor's text.
      await p.page.locator('body').click({ position: { x: 5, y: 5 } });
      await p.page.keyboard.press('Control+Enter');
      await until(async () => (await p.state()) === 'Playing', '"Playing" after Ctrl+Enter');
      assert.equal(p.evaluations().length, before + 1);

      // Ctrl+. stops playback from the chat input too; then the page plays again.
      await chat.press('Control+.');
      await until(async () => (await p.state()) === 'Stopped', '"Stopped" after Ctrl+. in the chat input');
      await p.page.locator('body').click({ position: { x: 5, y: 5 } });
      await p.page.keyboard.press('Control+Enter');
      await until(async () => (await p.state()) === 'Playing', '"Playing" again');
      assert.equal(p.evaluations().length, before + 2);

      // In the frame: an empty editor stops what plays.
      const editor = p.ui.getByRole('textbox', { name: 'Strudel code editor' });
      await editor.fill('');
      await editor.press('Control+Enter');
      await until(async () => (await p.state()) === 'Stopped', '"Stopped" after Ctrl+Enter on empty code');
      assert.equal(p.evaluations().length, before + 2);
      await editor.press('Control+Enter');
      assert.equal(await p.state(), 'Stopped');
    } finally {
      await p.close();
    }
  });

  it('re-evaluates typed code while playing, keeps a focused edit and handles Tab and Escape', async () => {
    const p = await routedHost(h);
    try {
      await p.link();
      const { evalCode } = p;
      const focused = () => p.frame().evaluate(() => document.activeElement?.tagName ?? null);
      evalCode('s("bd*4")');
      await until(async () => (await p.state()) === 'Playing', '"Playing"');

      const editor = p.ui.getByRole('textbox', { name: 'Strudel code editor' });
      await editor.click();
      await editor.press('Control+a');
      const before = p.evaluations().length;
      await editor.pressSequentially('s("hh*4")');
      await until(() => p.evaluations().at(-1) === '[strudel] Evaluating: s("hh*4")', 'the automatic evaluation');
      assert.equal(p.evaluations().length, before + 1);

      // Code from the engine does not replace what the user is editing.
      evalCode('s("cp")');
      await until(async () => (await p.get('strudelCode')) === 's("cp")', 'the engine code');
      assert.equal(await editor.inputValue(), 's("hh*4")');

      await editor.press('Tab');
      assert.equal(await editor.inputValue(), 's("hh*4")  ');
      assert.equal(await focused(), 'TEXTAREA');
      await until(() => p.evaluations().length === before + 3, 'the evaluation after Tab');
      assert.equal(p.evaluations().at(-1), '[strudel] Evaluating: s("hh*4")');
      await editor.press('Escape');
      assert.equal(await focused(), 'BODY');

      // Once stopped, typing never evaluates: wait past the 800 ms delay and count. This
      // absence has no event to wait for: while stopped, typing starts no timer at all.
      await p.ui.getByRole('button', { name: 'Stop pattern' }).click();
      await until(async () => (await p.state()) === 'Stopped', '"Stopped"');
      await editor.click();
      await editor.pressSequentially('.fast(2)');
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(p.evaluations().length, before + 3);
      await p.ui.getByRole('button', { name: 'Play pattern' }).click();
      await until(() => p.evaluations().at(-1) === '[strudel] Evaluating: s("hh*4")  .fast(2)', 'play');
    } finally {
      await p.close();
    }
  });

  it('runs evaluated code without the page privileges', async () => {
    const p = await connected(h);
    const tools = await toolClient();
    try {
      const sandbox = await p.page.locator('iframe[title="Strudel music environment"]').getAttribute('sandbox');
      assert.equal(sandbox, 'allow-scripts');
      const callsBefore = (await p.shellCalls()).length;
      const probe =
        "const tryIt = (f) => { try { f(); return 'open' } catch (e) { return 'blocked' } };" +
        "fetch('http://127.0.0.1:8888/api/probe?doc=' + tryIt(() => parent.document.title) + " +
        "'&storage=' + tryIt(() => localStorage.getItem('x')));" +
        's("bd")';
      await tools.call('eval_pattern', { code: probe });
      await until(() => h.cloud.recorded('/api/probe').length > 0, 'the probe');
      assert.deepEqual(h.cloud.recorded('/api/probe')[0].query, { doc: 'blocked', storage: 'blocked' });
      // The page's own settings writes (it records the mode and DAW the engine reports) may
      // land meanwhile; the probe's code must make no call of its own.
      assert.deepEqual(
        await p.shellCalls().then((c) => c.slice(callsBefore).filter((call) => call.cmd !== 'set_config')),
        [],
      );
    } finally {
      tools.close();
      await p.close();
    }
  });
});
