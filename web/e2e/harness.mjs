// Browser-test harness: the real engine on 9876, a fake cloud on 127.0.0.1:8888 under
// /api, the e2e build served by vite preview on 127.0.0.1:5173, and Debian's chromium
// driven by playwright-core. The ports are fixed: e2e/run.mjs gives each file a network
// namespace of its own when it can, and otherwise runs the files one at a time.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { WebSocket } from 'ws';
import { portAnswers, startListening, waitFor } from './processes.mjs';

export { portAnswers, waitFor };

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = path.resolve(here, '..');
export const ROOT_DIR = path.resolve(WEB_DIR, '..');
export const ENGINE_PORT = 9876;
// Another port (with a build whose cloud base names it) only when a stray program holds 8888.
export const CLOUD_PORT = Number(process.env.VELARION_E2E_CLOUD_PORT || 8888);
export const PREVIEW_PORT = 5173;
export const PAGE_URL = `http://127.0.0.1:${PREVIEW_PORT}/`;

export function engineBinary() {
  const bin = process.env.VELARION_GO_BINARY ?? path.join(ROOT_DIR, 'build/test/engine/velarion-go');
  if (!existsSync(bin)) throw new Error(`engine binary not found: ${bin} (build it with scripts/test)`);
  return bin;
}

export function chromiumBinary() {
  return process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';
}

/**
 * Moves the engine's rate-limit clock `ms` ahead, with a frame only test builds of the
 * engine answer: a test passes the 2 s between two chats (or the 500 ms between two tool
 * calls) without waiting them out. The clock is the engine's, so every client's limits move.
 */
export async function advanceEngineClock(ms) {
  const ws = new WebSocket(`ws://127.0.0.1:${ENGINE_PORT}/`);
  try {
    await new Promise((resolve, reject) => {
      ws.once('error', reject);
      ws.once('open', () => ws.send(JSON.stringify({ type: 'advance_clock', ms })));
      ws.on('message', (data) => {
        const m = JSON.parse(String(data));
        if (m.type === 'clock_advanced') resolve();
        // A release build of the engine knows no such frame.
        if (m.type === 'error' && String(m.message).includes('advance_clock')) {
          reject(new Error(`the engine cannot move its clock (build it with VELARION_TEST_HOOKS): ${m.message}`));
        }
      });
    });
  } finally {
    ws.close();
  }
}

/** The engine as a child process, in a home folder of its own. */
export class Engine {
  constructor() {
    this.home = mkdtempSync(path.join(os.tmpdir(), 'velarion-e2e-'));
    this.child = null;
    this.log = '';
    /** More environment for the engine (a test's fake local model server). */
    this.env = {};
    /** More flags for the engine (a folder of fixture lessons). */
    this.args = [];
  }

  get running() {
    return this.child !== null && this.child.exitCode === null && this.child.signalCode === null;
  }

  async start() {
    if (this.running) return this.child.pid;
    if (await portAnswers(ENGINE_PORT)) throw new Error(`port ${ENGINE_PORT} is taken by another program`);
    const child = spawn(
      engineBinary(),
      ['-port', String(ENGINE_PORT), '-daw', 'strudel', '-db', path.join(this.home, 'state.db'), ...this.args],
      {
        env: { ...process.env, HOME: this.home, VELARION_CLOUD_API: `http://127.0.0.1:${CLOUD_PORT}`, ...this.env },
        stdio: ['ignore', 'pipe', 'pipe'],
      },
    );
    child.stdout.on('data', (d) => (this.log += d));
    child.stderr.on('data', (d) => (this.log += d));
    this.child = child;
    await waitFor(async () => !this.running || (await portAnswers(ENGINE_PORT)), { what: 'the engine port' });
    if (!this.running) throw new Error(`engine exited at start:\n${this.log}`);
    return child.pid;
  }

  /** Stops the engine: SIGTERM, or SIGKILL at once when `hard`. */
  async stop(hard = false) {
    const child = this.child;
    if (!child || !this.running) return;
    const exited = new Promise((r) => child.once('exit', r));
    child.kill(hard ? 'SIGKILL' : 'SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    await exited;
    clearTimeout(timer);
    await waitFor(async () => !(await portAnswers(ENGINE_PORT)), { what: 'the engine port to close' });
  }

  async dispose() {
    await this.stop();
    rmSync(this.home, { recursive: true, force: true });
  }
}

// Anthropic-format stream events.
const ev = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
export const sse = {
  messageStart: () =>
    ev('message_start', {
      type: 'message_start',
      message: { id: 'msg_e2e', type: 'message', role: 'assistant', model: 'claude-test', content: [] },
    }),
  textStart: (i) =>
    ev('content_block_start', { type: 'content_block_start', index: i, content_block: { type: 'text', text: '' } }),
  text: (i, text) =>
    ev('content_block_delta', { type: 'content_block_delta', index: i, delta: { type: 'text_delta', text } }),
  toolStart: (i, id, name) =>
    ev('content_block_start', {
      type: 'content_block_start',
      index: i,
      content_block: { type: 'tool_use', id, name, input: {} },
    }),
  toolInput: (i, json) =>
    ev('content_block_delta', {
      type: 'content_block_delta',
      index: i,
      delta: { type: 'input_json_delta', partial_json: json },
    }),
  stop: (i) => ev('content_block_stop', { type: 'content_block_stop', index: i }),
  messageDelta: (reason) =>
    ev('message_delta', {
      type: 'message_delta',
      delta: { stop_reason: reason, stop_sequence: null },
      usage: { output_tokens: 1 },
    }),
  messageStop: () => ev('message_stop', { type: 'message_stop' }),
  done: () => 'data: [DONE]\n\n',
};

/** A model reply that streams `pieces` as one text block. */
export function textReply(...pieces) {
  return {
    sse: [
      sse.messageStart(),
      sse.textStart(0),
      ...pieces.map((p) => sse.text(0, p)),
      sse.stop(0),
      sse.messageDelta('end_turn'),
      sse.messageStop(),
      sse.done(),
    ],
  };
}

/** A model reply that streams text, then asks for one tool. */
export function toolReply(pieces, id, tool, input = '{}') {
  return {
    sse: [
      sse.messageStart(),
      sse.textStart(0),
      ...pieces.map((p) => sse.text(0, p)),
      sse.stop(0),
      sse.toolStart(1, id, tool),
      sse.toolInput(1, input),
      sse.stop(1),
      sse.messageDelta('tool_use'),
      sse.messageStop(),
      sse.done(),
    ],
  };
}

const USER = { id: 1, name: 'Test User', email: 'test@example.com', beta_lessons: false };

let spokenClip = null;
/** A fifth of a second of tone as MP3, made once with sox: what the fake cloud "speaks". */
export function spokenMp3() {
  if (spokenClip) return spokenClip;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'velarion-mp3-'));
  const file = path.join(dir, 'sentence.mp3');
  const r = spawnSync('sox', ['-n', '-r', '22050', '-c', '1', file, 'synth', '0.2', 'sine', '440'], {
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`sox could not write MP3 (install sox and libsox-fmt-mp3): ${r.stderr}`);
  spokenClip = readFileSync(file);
  rmSync(dir, { recursive: true, force: true });
  return spokenClip;
}

/** A mono 16-bit WAV of `toneSeconds` of a 440 Hz tone then `silenceSeconds` of silence. */
export function toneWav(file, toneSeconds, silenceSeconds) {
  const r = spawnSync(
    'sox',
    [
      '-n',
      '-r',
      '48000',
      '-c',
      '1',
      '-b',
      '16',
      file,
      'synth',
      String(toneSeconds),
      'sine',
      '440',
      'vol',
      '0.5',
      'pad',
      '0',
      String(silenceSeconds),
    ],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(`sox could not write the WAV: ${r.stderr}`);
  return file;
}

/**
 * The maker's cloud as the interface and the engine see it: scripted chat streams,
 * account, voice, report and share routes, every request recorded, and a control
 * route under /__test that the test shell back end uses to start and stop the engine.
 */
export class FakeCloud {
  constructor(engine) {
    this.engine = engine;
    this.requests = [];
    this.chatReplies = [];
    this.scripted = new Map();
    this.server = createServer((req, res) => void this.serve(req, res));
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(CLOUD_PORT, '127.0.0.1', resolve);
    });
  }

  close() {
    this.server.closeAllConnections?.();
    return new Promise((r) => this.server.close(r));
  }

  /**
   * Queues replies of the chat route, used in order; with none queued it answers "OK". A
   * reply may wait `thinkMs` before its first event and `delayMs` before each.
   */
  queueChat(...replies) {
    this.chatReplies.push(...replies);
  }

  /**
   * Scripts the reply of one route ("POST /api/login"): {status, json}, or a list of them
   * answered in turn (the last one repeats). Scripts last until reset().
   */
  script(route, reply) {
    this.scripted.set(route, { replies: Array.isArray(reply) ? reply : [reply], turn: 0 });
  }

  /** Forgets scripted replies and recorded requests. */
  reset() {
    this.scripted.clear();
    this.requests = [];
    this.chatReplies = [];
  }

  recorded(pathname) {
    return this.requests.filter((r) => r.path === pathname);
  }

  async serve(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks);
    const body = raw.toString('utf8');
    const url = new URL(req.url, `http://127.0.0.1:${CLOUD_PORT}`);
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept',
      'Access-Control-Allow-Methods': 'GET, POST, DELETE, OPTIONS',
    };
    const json = (status, value) => {
      res.writeHead(status, { ...cors, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    if (url.pathname.startsWith('/__test/')) return this.control(url.pathname.slice('/__test/'.length), json);
    this.requests.push({
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: req.headers,
      body,
      raw,
    });
    const scripted = this.scripted.get(`${req.method} ${url.pathname}`);
    if (scripted) {
      const reply = scripted.replies[Math.min(scripted.turn, scripted.replies.length - 1)];
      scripted.turn += 1;
      if (reply.delayMs) await new Promise((r) => setTimeout(r, reply.delayMs));
      if (reply.text !== undefined) {
        // A body that is not JSON, as a failing proxy would send.
        res.writeHead(reply.status ?? 200, { ...cors, 'Content-Type': 'text/html' });
        res.end(reply.text);
        return;
      }
      return json(reply.status ?? 200, reply.json ?? {});
    }
    switch (`${req.method} ${url.pathname}`) {
      case 'POST /api/v1/chat/stream': {
        const reply = this.chatReplies.shift() ?? textReply('OK');
        if (reply.status) return json(reply.status, reply.json ?? { error: 'scripted failure' });
        res.writeHead(200, { 'Content-Type': 'text/event-stream', Connection: 'close' });
        // A model that thinks before its first word, as a local one does for seconds.
        if (reply.thinkMs) await new Promise((r) => setTimeout(r, reply.thinkMs));
        for (const event of reply.sse) {
          if (reply.delayMs) await new Promise((r) => setTimeout(r, reply.delayMs));
          res.write(event);
        }
        // A reply that never ends (its events leave out the end of the stream): the model is
        // still "thinking" until the engine leaves.
        if (reply.hang) return;
        res.end();
        return;
      }
      case 'POST /api/login':
      case 'POST /api/register':
        return json(200, { user: USER, token: 'tok' });
      case 'GET /api/user':
        return json(200, USER);
      case 'POST /api/logout':
      case 'POST /api/ping':
        return json(200, {});
      case 'POST /api/v1/voice/transcribe':
        return json(200, { text: 'hello from voice' });
      case 'POST /api/v1/voice/synthesize':
        return json(200, { audio: spokenMp3().toString('base64') });
      case 'POST /api/reports':
        return json(200, { id: 'report-1' });
      case 'POST /api/shares':
        return json(200, { id: 'share-1', url: 'https://share.invalid/share-1' });
      default:
        return json(404, { message: 'Not found' });
    }
  }

  async control(route, json) {
    try {
      switch (route) {
        case 'engine/start':
          return json(200, await this.engine.start());
        case 'engine/stop':
          await this.engine.stop();
          return json(200, null);
        case 'engine/connections': {
          const up = await portAnswers(ENGINE_PORT);
          const dashboard = await portAnswers(9880);
          return json(200, { ableton: false, flstudio: false, reaper: false, strudel: up, velarion: up, dashboard });
        }
        default:
          return json(404, { error: `no control route ${route}` });
      }
    } catch (e) {
      return json(500, { error: String(e.message ?? e) });
    }
  }
}

/**
 * vite preview of the e2e build (built beforehand by e2e/run.mjs). One that does not listen
 * in time is stopped before this fails, so the file's clean-up leaves nothing running.
 */
export async function startPreview({ vite = path.join(WEB_DIR, 'node_modules/vite/bin/vite.js'), timeoutMs } = {}) {
  if (await portAnswers(PREVIEW_PORT)) throw new Error(`port ${PREVIEW_PORT} is taken by another program`);
  const args = [
    vite,
    'preview',
    '--mode',
    'e2e',
    '--outDir',
    'dist-e2e',
    '--host',
    '127.0.0.1',
    '--port',
    String(PREVIEW_PORT),
    '--strictPort',
    // Vite refuses a second preview of the same project; files running side by side, each
    // in its own network namespace, each have their own.
    '--bypass-lock',
  ];
  return startListening(process.execPath, args, { cwd: WEB_DIR, port: PREVIEW_PORT, what: 'vite preview', timeoutMs });
}

export async function launchBrowser(extraArgs = []) {
  // playwright-core gives every launch a fresh profile folder of its own.
  const browser = await chromium.launch({
    executablePath: chromiumBinary(),
    args: [
      ...extraArgs,
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // The Strudel engine plays without a click on the page.
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
    },
  };
}

/**
 * Opens the interface (or the page at `path`) with a shell script installed before the page
 * loads, and records every frame the page sends on every socket, with the socket's number.
 * Without `app` the page loads its stores but mounts no screen (tests of the stores and the
 * link); with it the page starts as the application does. `init` runs in the page after the
 * script is installed and before the page's own code (to script commands with functions).
 * `clock` installs playwright's clock before the page loads, so a test can run timers ahead.
 */
export async function openPage(
  browser,
  script = {},
  { route, init, viewport, query = '', app = false, path = '', contextOptions = {}, clock = false } = {},
) {
  if (!app) script = { ...script, storesOnly: true };
  const context = await browser.newContext(viewport ? { viewport, ...contextOptions } : contextOptions);
  const page = await context.newPage();
  const sockets = [];
  const frames = [];
  const received = [];
  const consoleLines = [];
  let seq = 0;
  page.on('console', (m) => {
    consoleLines.push(m.text());
    if (process.env.E2E_CONSOLE) console.log(`[page] ${m.text()}`);
  });
  page.on('websocket', (ws) => {
    const n = sockets.length;
    sockets.push({ at: Date.now(), ws, closedAt: null });
    // `seq` orders sent and received frames against each other.
    ws.on('framesent', (f) =>
      frames.push({ socket: n, seq: seq++, text: typeof f.payload === 'string' ? f.payload : f.payload.toString() }),
    );
    ws.on('framereceived', (f) =>
      received.push({
        socket: n,
        seq: seq++,
        text: typeof f.payload === 'string' ? f.payload : f.payload.toString(),
      }),
    );
    ws.on('close', () => (sockets[n].closedAt = Date.now()));
  });
  if (route) await page.routeWebSocket(`ws://127.0.0.1:${ENGINE_PORT}/`, route);
  await page.addInitScript((s) => {
    window.__velarionShellScript = s;
  }, script);
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install();
  await page.goto(`${PAGE_URL}${path}${query}`);
  await page.waitForFunction(() => window.__velarionTest !== undefined);
  return {
    context,
    page,
    sockets,
    frames,
    received,
    /** Console lines of the page and its frames, in order. */
    consoleLines,
    receivedTypes: () =>
      received.map((f) => {
        try {
          return JSON.parse(f.text).type;
        } catch {
          return null;
        }
      }),
    framesOf: (n) => frames.filter((f) => f.socket === n).map((f) => f.text),
    get: (name) => page.evaluate((n) => window.__velarionTest.get(n), name),
    act: (name, ...args) => page.evaluate(([n, a]) => window.__velarionTest.actions[n](...a), [name, args]),
    shellCalls: () => page.evaluate(() => window.__velarionTest.shellCalls()),
    close: () => context.close(),
  };
}

/**
 * Everything a browser test file needs, started once for the file. When a part cannot start
 * (another program holds a fixed port), the parts already started are stopped again, so the
 * test process does not linger holding the ports.
 */
/**
 * Stops the page's clock where it is: from here its timers move only by `clock.runFor`,
 * so a test's own waits on a busy machine take none of a timed window.
 */
export async function holdClock(page) {
  // The clock runs on while the page is asked its time: pause a moment ahead of it, a
  // longer moment on a machine slow enough to have passed it already.
  for (const ahead of [100, 1000]) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
      return;
    } catch (e) {
      if (!String(e).includes('Cannot fast-forward to the past')) throw e;
    }
  }
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
}

export async function startHarness({ engine: startEngine = true, browserArgs = [], engineArgs = [] } = {}) {
  const engine = new Engine();
  engine.args = engineArgs;
  const cloud = new FakeCloud(engine);
  const started = [];
  try {
    await cloud.listen();
    started.push(() => cloud.close());
    const preview = await startPreview();
    started.push(() => preview.stop());
    const chromium = await launchBrowser(browserArgs);
    started.push(() => chromium.close());
    if (startEngine) await engine.start();
    return {
      engine,
      cloud,
      browser: chromium.browser,
      async stop() {
        await chromium.close();
        await preview.stop();
        await cloud.close();
        await engine.dispose();
      },
    };
  } catch (e) {
    for (const stop of started.reverse()) await stop().catch(() => {});
    await engine.dispose().catch(() => {});
    throw e;
  }
}
