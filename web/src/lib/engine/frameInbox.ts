// The engine's frames, handed on in arrival order. A small frame is parsed where it
// arrives; a large one (a long session's history, megabytes) in a worker, or where no
// worker runs in a task of its own, so that its parse and what the page then does with
// it never make one long task. Frames and a close that arrive meanwhile wait behind it.

/** Frames of this many characters or more are parsed aside. */
export const LARGE_FRAME = 256 * 1024;

type Frame = Record<string, unknown>;
type Parsed = { ok: true; value: unknown } | { ok: false };
type Entry = { done: boolean; value: Frame | null; closed: boolean };

/** Where the frames and closes go, in order. */
export interface InboxTargets {
  message(m: Frame): void;
  closed(): void;
}

let waiting: Entry[] = [];
let generation = 0;
let worker: Worker | null | undefined;
let nextId = 0;
const asked = new Map<number, { text: string; answer: (p: Parsed) => void }>();

function parse(text: string): Parsed {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

/** The frame object in `p`, or null (with a warning for text that is not JSON). */
function frameOf(p: Parsed): Frame | null {
  if (!p.ok) {
    console.warn('[ws] Dropped a frame that is not JSON');
    return null;
  }
  const v = p.value;
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Frame) : null;
}

function parseHereLater(text: string, answer: (p: Parsed) => void): void {
  setTimeout(() => answer(parse(text)), 0);
}

function theWorker(): Worker | null {
  if (worker !== undefined) return worker;
  worker = null;
  if (typeof Worker === 'undefined') return null;
  try {
    const w = new Worker(new URL('./frameParser.worker.ts', import.meta.url), { type: 'module' });
    w.onmessage = (e: MessageEvent<{ id: number; value?: unknown; failed?: boolean }>) => {
      const job = asked.get(e.data.id);
      asked.delete(e.data.id);
      job?.answer(e.data.failed ? { ok: false } : { ok: true, value: e.data.value });
    };
    // A worker that cannot load or dies: what it held, and all after, is parsed here.
    w.onerror = () => {
      w.terminate();
      worker = null;
      const left = [...asked.values()];
      asked.clear();
      for (const job of left) parseHereLater(job.text, job.answer);
    };
    worker = w;
  } catch {
    worker = null;
  }
  return worker;
}

/** Parses `text` off the main thread where it can; answers in a later task either way. */
function parseAside(text: string, answer: (p: Parsed) => void): void {
  const w = theWorker();
  if (w === null) {
    parseHereLater(text, answer);
    return;
  }
  const id = ++nextId;
  asked.set(id, { text, answer });
  w.postMessage({ id, text });
}

function drain(to: InboxTargets): void {
  while (waiting.length > 0 && waiting[0].done) {
    const entry = waiting.shift() as Entry;
    try {
      if (entry.closed) to.closed();
      else if (entry.value !== null) to.message(entry.value);
    } catch (e) {
      // One frame's fault must not hold back the ones behind it.
      console.error('[ws] A frame failed:', e);
    }
  }
}

/** One frame's text as it arrived; handed on now, or after those still being parsed. */
export function receiveFrame(text: string, to: InboxTargets): void {
  if (waiting.length === 0 && text.length < LARGE_FRAME) {
    const value = frameOf(parse(text));
    if (value !== null) to.message(value);
    return;
  }
  const entry: Entry = { done: false, value: null, closed: false };
  waiting.push(entry);
  if (text.length < LARGE_FRAME) {
    entry.value = frameOf(parse(text));
    entry.done = true;
    return;
  }
  const mine = generation;
  parseAside(text, (p) => {
    if (mine !== generation) return;
    entry.value = frameOf(p);
    entry.done = true;
    drain(to);
  });
}

/** The socket closed: told now, or once the frames before the close are handed on. */
export function receiveClose(to: InboxTargets): void {
  if (waiting.length === 0) to.closed();
  else waiting.push({ done: true, value: null, closed: true });
}

/** Drops what still waits and the worker (the page back to its load state, in unit tests). */
export function resetInbox(): void {
  generation++;
  waiting = [];
  asked.clear();
  worker?.terminate();
  worker = undefined;
}
