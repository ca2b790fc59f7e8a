// The application's own window under WebDriver: WebKitWebDriver starts the test build of
// velarion_app with --automation, the session drives the main
// window's web view, and the app starts the real engine as users get it. The fake cloud of
// the Chromium harness answers the engine's model calls. The pages' console reaches the
// driver's standard output (the app writes it there under automation), so a policy
// refusal or an uncaught error anywhere in the window, frames included, is seen.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { By, Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { CLOUD_PORT, ENGINE_PORT, ROOT_DIR, FakeCloud, portAnswers, waitFor } from '../harness.mjs';
import { stopChild } from '../processes.mjs';

export { By, waitFor, ENGINE_PORT };

/** The Strudel frame in the page. */
export const FRAME = 'iframe[title="Strudel music environment"]';

export function appBinary() {
  const bin = process.env.VELARION_APP_BINARY ?? path.join(ROOT_DIR, 'build/window/desktop/velarion_app');
  if (!existsSync(bin)) throw new Error(`velarion_app not found: ${bin} (scripts/test-window builds it)`);
  return bin;
}

// Debian's driver; named, so the client never looks for one to download.
export const DRIVER = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** Console lines that fail a test: policy refusals and uncaught errors, of any frame. */
export function faults(lines) {
  return lines.filter((l) => /Refused to|JS ERROR|Unhandled Promise Rejection/.test(l));
}

/**
 * A home folder the app, its engine and WebKit keep their files in, across restarts, and a
 * sound server of its own with one null output: without an output device WebKit's audio
 * destination has no channels and the Strudel engine cannot play at all.
 */
export async function makeHome() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'velarion-window-'));
  const runtime = path.join(dir, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  // Where clients look by default, the one place WebKit's sandboxed processes can reach.
  mkdirSync(path.join(runtime, 'pulse'), { mode: 0o700 });
  const socket = path.join(runtime, 'pulse/native');
  const sound = spawn(
    'pulseaudio',
    [
      '--daemonize=no',
      '--exit-idle-time=-1',
      '-n',
      '--use-pid-file=no',
      '--disable-shm=yes',
      ...(process.env.E2E_SOUND_LOG ? ['-v'] : []),
      '--load=module-null-sink sink_name=velarion_test',
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    ],
    { env: { ...process.env, HOME: dir, XDG_RUNTIME_DIR: runtime }, stdio: ['ignore', 'ignore', 'pipe'] },
  );
  let soundLog = '';
  sound.stderr.on('data', (d) => (soundLog += d));
  // A server that does not come up is stopped before this fails, so nothing is left running.
  await waitFor(() => sound.exitCode !== null || existsSync(socket), { what: 'the sound server' }).catch(async (e) => {
    await stopChild(sound);
    throw e;
  });
  if (sound.exitCode !== null) throw new Error(`pulseaudio exited:\n${soundLog}`);
  return {
    dir,
    env: {
      HOME: dir,
      XDG_CONFIG_HOME: path.join(dir, '.config'),
      XDG_DATA_HOME: path.join(dir, '.local/share'),
      XDG_CACHE_HOME: path.join(dir, '.cache'),
      XDG_RUNTIME_DIR: runtime,
    },
    /** What the sound server says of itself and its streams, for a test that hears nothing. */
    soundReport() {
      if (sound.exitCode !== null) return `the sound server exited (${sound.exitCode}):\n${soundLog}`;
      const ask = (...args) => {
        try {
          return execFileSync('pactl', ['-s', `unix:${socket}`, ...args], { encoding: 'utf8', timeout: 5000 });
        } catch (e) {
          return `pactl ${args.join(' ')} failed: ${e.message}`;
        }
      };
      const streams = ask('list', 'sink-inputs')
        .split('\n')
        .filter((l) => /Sink Input #|Corked|Mute|Latency|application\.name|failed/.test(l));
      return `sinks:\n${ask('list', 'short', 'sinks')}streams:\n${streams.join('\n') || 'none'}`;
    },
    async remove() {
      if (sound.exitCode === null) {
        const exited = new Promise((r) => sound.once('exit', r));
        sound.kill('SIGTERM');
        await exited;
      }
      if (process.env.E2E_SOUND_LOG) console.log(soundLog);
      rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
}

/** The process ids of `pid`'s children. */
function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

/** Whether `pid` still runs (an exited process its parent has not reaped yet does not). */
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

/**
 * Whether `e` is WebKitWebDriver failing inside itself (an error with no message, or one
 * that could not read the element's layout back from the page) rather than an answer about
 * the page: now and then, on a busy machine, a click gets one of those.
 */
function driverHiccup(e) {
  return e?.name === 'WebDriverError' && (!e.message || /^Could not (parse|retrieve) element/.test(e.message));
}

/** `el` whose `click()` is tried again, twice at most, after a driver hiccup. */
function steadyClicks(el) {
  if (el === null) return el;
  const click = el.click.bind(el);
  el.click = async () => {
    for (let tries = 1; ; tries++) {
      try {
        return await click();
      } catch (e) {
        if (tries >= 3 || !driverHiccup(e)) throw e;
        await new Promise((r) => setTimeout(r, 250));
      }
    }
  };
  return el;
}

/** One run of the application: the driver, its session and everything they printed. */
export class AppRun {
  constructor(home) {
    this.home = home;
    this.output = '';
    this.driverProcess = null;
    this.driver = null;
    this.attached = [];
  }

  /** Console lines so far (WebKit prints each as "CONSOLE <source> <level> <text>"). */
  consoleLines() {
    return this.output.split('\n').filter((l) => l.includes('CONSOLE'));
  }

  async start() {
    const port = await freePort();
    const child = spawn(DRIVER, [`--port=${port}`], {
      env: { ...process.env, ...this.home.env, VELARION_CLOUD_API: `http://127.0.0.1:${CLOUD_PORT}` },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.driverProcess = child;
    child.stdout.on('data', (d) => {
      this.output += d;
      if (process.env.E2E_CONSOLE) process.stdout.write(d);
    });
    child.stderr.on('data', (d) => (this.output += d));
    await waitFor(async () => child.exitCode !== null || (await portAnswers(port)), { what: 'WebKitWebDriver' }).catch(
      async (e) => {
        await stopChild(child);
        throw e;
      },
    );
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited:\n${this.output}`);
    // A session straight on the driver's address: the client's builder would want a
    // browser name, and the driver knows our program by none.
    const capabilities = new Capabilities({
      'webkitgtk:browserOptions': { binary: appBinary(), args: ['--automation'] },
    });
    this.driver = WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${port}`)), capabilities);
    await this.driver.getSession();
    return this.driver;
  }

  /** Waits for the driver's session to end with its page's web process (a kill or a reload's end). */
  sessionEnded(timeoutMs = 10000) {
    return waitFor(
      () =>
        this.exec(() => 0).then(
          () => false,
          () => true,
        ),
      { what: 'the old session to end', timeoutMs },
    );
  }

  /**
   * A new session on the window of this run, for when the old one ended with its page's
   * web process: a second driver attaches to the application as it runs (through the
   * inspector port the first driver gave it) instead of starting another.
   */
  async reattach() {
    const [app] = childrenOf(this.driverProcess.pid);
    const listening = execFileSync('ss', ['-ltnpH'], { encoding: 'utf8' })
      .split('\n')
      .find((l) => l.includes(`pid=${app},`));
    if (!listening) throw new Error(`velarion_app (${app}) listens on no inspector port`);
    const target = listening.trim().split(/\s+/)[3];
    const port = await freePort();
    const child = spawn(DRIVER, [`--port=${port}`, `--target=${target}`], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.attached.push(child);
    child.stdout.on('data', (d) => (this.output += d));
    child.stderr.on('data', (d) => (this.output += d));
    await waitFor(async () => child.exitCode !== null || (await portAnswers(port)), { what: 'the second driver' });
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver --target exited:\n${this.output}`);
    const capabilities = new Capabilities({ 'webkitgtk:browserOptions': {} });
    this.driver = WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${port}`)), capabilities);
    await this.driver.getSession();
    return this.driver;
  }

  /** Runs `fn` in the main window's page. */
  exec(fn, ...args) {
    return this.driver.executeScript(fn, ...args);
  }

  async waitScript(fn, what, timeoutMs = 20000, ...args) {
    return waitFor(() => this.exec(fn, ...args), { what, timeoutMs, intervalMs: 100 });
  }

  /** The first button whose visible text starts with `text`. */
  async button(text, timeoutMs = 20000) {
    const xpath = `//button[starts-with(normalize-space(.), ${JSON.stringify(text)})]`;
    return waitFor(
      async () => {
        const found = await this.driver.findElements(By.xpath(xpath));
        for (const b of found) if (await b.isDisplayed().catch(() => false)) return steadyClicks(b);
        return null;
      },
      { what: `a button "${text}"`, timeoutMs, intervalMs: 100 },
    );
  }

  async xpath(expression, timeoutMs = 20000) {
    return waitFor(async () => steadyClicks((await this.driver.findElements(By.xpath(expression)))[0] ?? null), {
      what: expression,
      timeoutMs,
      intervalMs: 100,
    });
  }

  async element(css, timeoutMs = 20000) {
    return waitFor(async () => steadyClicks((await this.driver.findElements(By.css(css)))[0] ?? null), {
      what: css,
      timeoutMs,
      intervalMs: 100,
    });
  }

  /**
   * Ends the run: the session, then an app still running (SIGTERM, its orderly stop, which
   * stops the engine), then the driver.
   */
  async stop() {
    const child = this.driverProcess;
    const apps = child ? childrenOf(child.pid) : [];
    // The app's WebKit processes and its engine too: none may still write to the home folder.
    const all = [...apps, ...apps.flatMap(childrenOf)];
    if (this.driver) await this.driver.quit().catch(() => {});
    this.driver = null;
    for (const pid of apps) if (alive(pid)) process.kill(pid, 'SIGTERM');
    await waitFor(() => all.every((pid) => !alive(pid)), { what: 'velarion_app to end', timeoutMs: 20000 });
    for (const driver of [...this.attached, child]) {
      if (driver && driver.exitCode === null) {
        const exited = new Promise((r) => driver.once('exit', r));
        driver.kill('SIGTERM');
        await exited;
      }
    }
    await waitFor(async () => !(await portAnswers(ENGINE_PORT)), { what: 'the engine to stop', timeoutMs: 15000 });
    // A web process that ended on its own ends the driver's session too, and the test then
    // fails with no word of why: the application's own lines about it say.
    const ended = this.output.split('\n').filter((l) => l.startsWith('[window]') && !l.includes('by the application'));
    if (ended.length > 0) console.log(`the application said:\n${ended.join('\n')}`);
  }
}

export async function startCloud() {
  const cloud = new FakeCloud(null);
  await cloud.listen();
  return cloud;
}

/**
 * Starts watching for the main window to be mapped. Its `result` resolves, once the window
 * shows its page's first frame, to the single colours the X server showed for it before, in
 * order.
 */
export async function watchFirstFrame() {
  const tool = process.env.VELARION_X_FIRST_FRAME ?? path.join(path.dirname(appBinary()), 'desktop_x_first_frame');
  const watcher = spawn(tool, ['Velarion', '90'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  watcher.stdout.on('data', (d) => (out += d));
  watcher.stderr.on('data', (d) => (err += d));
  const done = new Promise((r) => watcher.once('exit', r));
  await waitFor(() => watcher.exitCode !== null || out.includes('watching\n'), { what: 'the X watcher' });
  const result = done.then((status) => {
    if (status !== 0) throw new Error(`desktop_x_first_frame exited with ${status}: ${err}`);
    const lines = out.trim().split('\n').slice(1);
    return { colours: lines.filter((l) => l !== 'content'), content: lines.includes('content') };
  });
  return { result };
}

/** The WebKit web processes started by the application under the driver. */
export function webProcesses(run) {
  const found = [];
  const todo = run.driverProcess ? childrenOf(run.driverProcess.pid) : [];
  while (todo.length > 0) {
    const pid = todo.pop();
    const kids = childrenOf(pid);
    todo.push(...kids);
    let comm = '';
    try {
      comm = readFileSync(`/proc/${pid}/comm`, 'utf8');
    } catch {
      continue;
    }
    if (comm.startsWith('WebKitWebProces') && alive(pid)) found.push(pid);
  }
  return found;
}

/**
 * Asks the main window to close as a window manager does, and waits for the application
 * (and so its engine) to end: the close path users take.
 */
export async function closeWindow(run) {
  const tool = process.env.VELARION_X_CLOSE ?? path.join(path.dirname(appBinary()), 'desktop_x_close');
  const closer = spawn(tool, ['Velarion'], { stdio: 'inherit' });
  const status = await new Promise((r) => closer.once('exit', r));
  if (status !== 0) throw new Error(`desktop_x_close exited with ${status}`);
  await waitFor(async () => !(await portAnswers(ENGINE_PORT)), { what: 'the engine to stop', timeoutMs: 20000 });
  await run.stop();
}

/**
 * Makes the home folder's saved Create session (the one the engine opens with) hold
 * `messages` ({ role, content }), as if they had been saved one by one; the application must
 * not run. The engine's store is the one the first run wrote.
 */
export function saveLongSession(home, messages, id = 'long-session', name = 'Long session') {
  const db = path.join(home.dir, '.velarion/state.db');
  if (!existsSync(db)) throw new Error(`no engine store at ${db}: start the application once first`);
  const quote = (s) => `'${String(s).replaceAll("'", "''")}'`;
  const stamp = quote('2026-12-01T10:00:00Z');
  const rows = messages.map(
    (m, seq) =>
      `INSERT INTO session_messages (session_id, seq, role, content, timestamp) VALUES ` +
      `(${quote(id)}, ${seq}, ${quote(m.role)}, ${quote(m.content)}, ${stamp});`,
  );
  const sql = [
    'BEGIN;',
    `DELETE FROM session_messages WHERE session_id = ${quote(id)};`,
    `INSERT OR REPLACE INTO sessions (id, name, message_count, preview, created_at, updated_at) VALUES ` +
      `(${quote(id)}, ${quote(name)}, ${messages.length}, ${quote(messages[0]?.content.slice(0, 80) ?? '')}, ${stamp}, ${stamp});`,
    ...rows,
    `INSERT OR REPLACE INTO kv (key, value, updated_at) VALUES ('active_session_id', ${quote(id)}, 0);`,
    'COMMIT;',
  ].join('\n');
  execFileSync('sqlite3', [db], { input: sql, maxBuffer: 1 << 26 });
}

/**
 * A first run in `home` as a learner takes it, without an account, to Create mode on
 * Strudel; the window is then closed, so the engine's store is written and the next start
 * opens in Create.
 */
export async function firstRunInCreate(home) {
  const run = new AppRun(home);
  try {
    await run.start();
    await (await run.button('Get Started')).click();
    await (await run.element('button[data-daw=strudel]')).click();
    await (await run.button('Continue without account')).click();
    await (await run.button('Create')).click();
    await run.element('[data-testid=layout]');
    await closeWindow(run);
  } catch (e) {
    await run.stop().catch(() => {});
    throw e;
  }
}

/**
 * The chat's drawn messages, and whether one holding `text` is in view (run in the page);
 * `toTop` scrolls the chat to its top first.
 */
export function drawnMessages(text, toTop = false) {
  if (toTop) document.querySelector('.area').scrollTop = 0;
  const drawn = [...document.querySelectorAll('.list > .user, .list > .assistant')];
  const held = text ? drawn.find((m) => m.textContent.includes(text)) : null;
  const box = held?.getBoundingClientRect();
  const inView = Boolean(box && box.height > 0 && box.bottom > 0 && box.top < window.innerHeight);
  return { count: drawn.length, inView };
}

/**
 * Starts measuring the page's main-thread tasks (run in the page): a timer that asks to run
 * again at once sees each task as the delay before its next turn. Returns the page's clock,
 * so that the caller can tell how long the page took to run this at all.
 */
export function startTaskProbe() {
  const probe = { longest: 0, timer: 0, last: performance.now() };
  const turn = () => {
    const now = performance.now();
    probe.longest = Math.max(probe.longest, now - probe.last);
    probe.last = now;
    probe.timer = setTimeout(turn, 0);
  };
  clearTimeout(window.__taskProbe?.timer);
  window.__taskProbe = probe;
  probe.timer = setTimeout(turn, 0);
  return Date.now();
}

/** The longest task since `startTaskProbe`, in ms (run in the page); `stop` ends the probe. */
export function readTaskProbe(stop = false) {
  const probe = window.__taskProbe;
  if (!probe) return null;
  const longest = Math.max(probe.longest, performance.now() - probe.last);
  if (stop) {
    clearTimeout(probe.timer);
    window.__taskProbe = undefined;
  }
  return longest;
}

/**
 * Runs the probe from the layout on: also counts the wait for the page to run it at all,
 * which a task already running when the layout showed makes long. Returns `read()`, the
 * longest task so far in ms.
 */
export async function probeTasks(run) {
  const asked = Date.now();
  const started = await run.exec(startTaskProbe);
  const waited = Math.max(0, started - asked);
  return {
    waited,
    read: async (stop = false) => Math.max(waited, await run.exec(readTaskProbe, stop)),
  };
}

let clockTicks = 0;

/** The processor time `pid` has used so far, in seconds (user and system). */
export function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  clockTicks ||= Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
  return (Number(fields[11]) + Number(fields[12])) / clockTicks;
}

/** The share of one core the web processes of `run` used over the next `ms`, in percent. */
export async function webCpuShare(run, ms) {
  const pids = webProcesses(run);
  if (pids.length === 0) throw new Error('no web process to measure');
  const used = () => pids.reduce((sum, pid) => sum + cpuSeconds(pid), 0);
  const before = used();
  const started = performance.now();
  await new Promise((r) => setTimeout(r, ms));
  return ((used() - before) * 100000) / (performance.now() - started);
}

/** The resident memory of the web processes of `run`, in MiB. */
export function webMemoryMiB(run) {
  return webProcesses(run).reduce((sum, pid) => {
    const line = readFileSync(`/proc/${pid}/status`, 'utf8')
      .split('\n')
      .find((l) => l.startsWith('VmRSS:'));
    return sum + (line ? Number(line.split(/\s+/)[1]) / 1024 : 0);
  }, 0);
}

/**
 * A first run in `run`'s window that signs in (the fake cloud answers the model's calls) and
 * chooses Create on Strudel; the window stays open at the layout.
 */
export async function signedInCreate(run) {
  await (await run.button('Get Started')).click();
  await (await run.element('button[data-daw=strudel]')).click();
  await (await run.button('Already have an account? Sign in')).click();
  await (await run.element('input[type=email]')).sendKeys('me@example.com');
  await (await run.element('input[type=password]')).sendKeys('password1');
  await (await run.button('Sign In')).click();
  await (await run.button('Create')).click();
  await run.element('[data-testid=layout]');
}

const CHAT_GAP_MS = 2200;

/** Sends `text` from the composer and waits for `answer`; a send refused for coming too soon is repeated. */
export async function chatTurn(run, text, answer) {
  // The engine admits one chat every 2 s; a snippet's press or the turn before sent one just
  // now. Refusals are still retried below.
  await new Promise((r) => setTimeout(r, CHAT_GAP_MS));
  const busy = 'Too many requests';
  const said = (a, b) => ({
    answered: document.body.innerText.includes(a),
    refused: document.body.innerText.split(b).length,
  });
  await waitFor(
    async () => {
      const before = await run.exec(said, answer, busy);
      const input = await run.element('textarea[aria-label="Message input"]');
      await input.click();
      await input.sendKeys(text);
      await (await run.xpath("//button[normalize-space()='Send']")).click();
      return waitFor(
        async () => {
          const now = await run.exec(said, answer, busy);
          return now.answered ? 'answered' : now.refused > before.refused ? 'refused' : null;
        },
        { what: `the answer "${answer}"`, timeoutMs: 30000, intervalMs: 100 },
      ).then((r) => r === 'answered');
    },
    // The engine admits one chat every 2 s, a refused one included: the next try comes later.
    { what: `an answered "${text}"`, timeoutMs: 60000, intervalMs: 2500 },
  ).catch(async (e) => {
    const shown = await run.exec(() => document.querySelector('.list')?.innerText ?? '').catch(() => '');
    throw new Error(`${e.message}; the chat's end: ${shown.slice(-400)}`);
  });
}

/** Stops what the Strudel frame plays, as the page's Strudel store stops it. */
export function hushFrame(run) {
  return run.exec((selector) => {
    const frame = document.querySelector(selector);
    frame.contentWindow.postMessage({ channel: 'velarion-strudel', op: 'hush' }, '*');
  }, FRAME);
}

/** The snippets of Try a Snippet that play from the local sounds. */
export const LOCAL_SNIPPETS = [
  'House Beat',
  'Synthwave Pad',
  'Acid Bass',
  'Lo-Fi Drums',
  'FM Bell',
  'DJ Filter Sweep',
  'Cascading Arp',
  'Polyrhythm',
  'Organic Drift',
];

/**
 * One round of a session's use in Create: a snippet from the Tools tab, a chat beat (a
 * turn whose reply plays a pattern) and a plain chat turn, each waited for.
 */
export async function useRound(run, cloud, round, { textReply, toolReply }, parts = ['snippets', 'beats', 'turns']) {
  if (parts.includes('snippets')) {
    await (await run.xpath("//*[@role='tab' and normalize-space()='Tools']")).click();
    const name = LOCAL_SNIPPETS[round % LOCAL_SNIPPETS.length];
    await (await run.xpath(`//button[@aria-label=${JSON.stringify(name)}]`)).click();
  }
  if (parts.includes('beats')) await chatBeat(run, cloud, round, { textReply, toolReply });
  if (!parts.includes('turns')) return;
  await chatIdle(run);
  cloud.queueChat(textReply(`Round ${round}: `, 'try a lower cutoff on the bass.'));
  await chatTurn(run, `what next ${round}`, `Round ${round}: try a lower cutoff`);
}

/**
 * Waits until no reply runs: a snippet's press starts a turn of its own, which would take
 * the replies queued for the next one.
 */
function chatIdle(run) {
  return run.waitScript(
    () => !document.querySelector('button[aria-label="Stop generating"]'),
    'the chat to be idle',
    60000,
  );
}

/** A chat turn whose reply plays a pattern. */
async function chatBeat(run, cloud, round, { textReply, toolReply }) {
  await chatIdle(run);
  const beat = ['s("bd hh sd hh")', 'note("c2 eb2 g2").s("sawtooth").lpf(800)'][round % 2];
  cloud.queueChat(
    toolReply([`Beat ${round} coming.`], `toolu_soak_${round}`, 'eval_pattern', JSON.stringify({ code: beat })),
    textReply(`Beat ${round} is playing.`),
  );
  await chatTurn(run, `play beat ${round}`, `Beat ${round} is playing.`);
}
