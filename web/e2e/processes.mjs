// The child processes of the browser and window suites: a server that must come up on a
// port, and the test files, each with a time limit. A server that does not come up, and a
// file that runs past its limit, are stopped with everything they started and fail with
// their name, so a run never hangs on a child it can no longer reach.
import { spawn } from 'node:child_process';
import net from 'node:net';

/** Resolves when `check` returns a truthy value; fails after `timeoutMs`. */
export async function waitFor(check, { timeoutMs = 10000, intervalMs = 25, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

export function portAnswers(port, timeoutMs = 300) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    const done = (ok) => {
      sock.destroy();
      resolve(ok);
    };
    sock.setTimeout(timeoutMs, () => done(false));
    sock.once('connect', () => done(true));
    sock.once('error', () => done(false));
  });
}

const exited = (child) => child.exitCode !== null || child.signalCode !== null;

/**
 * Ends `child`, SIGTERM and then SIGKILL after `graceMs`, with its whole process group when
 * it leads one (spawned detached): then what is left of the group after the grace gets the
 * SIGKILL even when the child itself ended on the SIGTERM. Resolves once it has exited (and,
 * for a group, the grace is over).
 */
export async function stopChild(child, { graceMs = 3000, group = false } = {}) {
  if (exited(child) && !group) return;
  const gone = exited(child) ? Promise.resolve() : new Promise((r) => child.once('exit', r));
  const signal = (name) => {
    try {
      if (group) process.kill(-child.pid, name);
      else child.kill(name);
    } catch {
      // Gone already; the exit event still comes.
    }
  };
  signal('SIGTERM');
  const timer = setTimeout(() => signal('SIGKILL'), graceMs);
  await gone;
  if (group) {
    await new Promise((r) => setTimeout(r, graceMs));
    signal('SIGKILL');
  }
  clearTimeout(timer);
}

/**
 * Starts `command args` and resolves once it listens on `port`, with `stop()` to end it. When
 * it exits first, or does not listen within `timeoutMs`, it is stopped before the returned
 * promise rejects with what it printed. It stays in the caller's process group, so a test
 * file stopped after its limit takes it along.
 */
export async function startListening(command, args, { cwd, port, what, timeoutMs = 10000, env = process.env }) {
  const child = spawn(command, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const spawned = new Promise((resolve) => {
    child.once('spawn', () => resolve(null));
    child.once('error', (e) => resolve(e));
  });
  const failure = await spawned;
  if (failure) throw new Error(`${what} could not start: ${failure.message}`);
  try {
    await waitFor(async () => exited(child) || (await portAnswers(port)), { timeoutMs, what });
  } catch {
    await stopChild(child);
    throw new Error(`${what} did not listen on port ${port} within ${timeoutMs / 1000} s; stopped it:\n${log}`);
  }
  if (exited(child)) throw new Error(`${what} failed:\n${log}`);
  return { child, stop: () => stopChild(child) };
}

/**
 * Runs each test file as `command(file)` (an argument list), `width` at once, the largest
 * first, each with `limitMs` to finish: a file past its limit is stopped with every process
 * it started and counts as failed, naming the limit. `report(file, verdict, output)` gets
 * each file's output whole when it ends. Resolves to the list of failed files.
 */
export async function runFiles(files, { width, limitMs, command, cwd, env = process.env, report }) {
  const queue = [...files];
  const failed = [];
  // Each file leads a process group of its own, which a stop of this runner's group does not
  // reach: a runner told to stop stops the files it started first.
  const running = new Set();
  const stopAll = (name) => {
    queue.length = 0;
    Promise.all([...running].map((child) => stopChild(child, { group: true }))).then(() =>
      process.kill(process.pid, name),
    );
  };
  const onSignal = { SIGTERM: () => stopAll('SIGTERM'), SIGINT: () => stopAll('SIGINT') };
  for (const [name, handler] of Object.entries(onSignal)) process.once(name, handler);
  const one = (file) =>
    new Promise((resolve) => {
      const began = Date.now();
      const [program, ...args] = command(file);
      const child = spawn(program, args, { cwd, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
      running.add(child);
      child.once('exit', () => running.delete(child));
      const out = [];
      let timedOut = false;
      let stopping = Promise.resolve();
      const timer = setTimeout(() => {
        timedOut = true;
        out.push(Buffer.from(`\n${file}: stopped after its limit of ${limitMs / 1000} s\n`));
        stopping = stopChild(child, { group: true });
      }, limitMs);
      child.stdout.on('data', (d) => out.push(d));
      child.stderr.on('data', (d) => out.push(d));
      const finish = async (code, signal) => {
        clearTimeout(timer);
        await stopping; // what the file started is gone too
        const seconds = ((Date.now() - began) / 1000).toFixed(1);
        const why = timedOut ? `timed out after ${limitMs / 1000} s` : (signal ?? `exit ${code}`);
        const verdict = code === 0 && !timedOut ? `passed in ${seconds} s` : `FAILED (${why}) in ${seconds} s`;
        if (code !== 0 || timedOut) failed.push(file);
        report(file, verdict, Buffer.concat(out).toString());
        resolve();
      };
      child.once('error', (e) => {
        out.push(Buffer.from(`${file}: could not start: ${e.message}\n`));
        finish(null, 'could not start');
      });
      child.once('close', finish);
    });
  const worker = async () => {
    for (let file = queue.shift(); file; file = queue.shift()) await one(file);
  };
  await Promise.all(Array.from({ length: Math.max(1, width) }, worker));
  for (const [name, handler] of Object.entries(onSignal)) process.off(name, handler);
  return failed;
}
