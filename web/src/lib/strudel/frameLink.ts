// The frame's side of the link to the page: operations come only from the parent window and
// only in the known shapes; the frame's state goes back after every change.
import { get } from 'svelte/store';
import { CHANNEL, parseHostOp, type FrameMessage, type HostOp } from './protocol';
import {
  evaluate,
  frameState,
  getRepl,
  hush,
  setTempo,
  setVizMode,
  strudelCode,
  strudelError,
  strudelPlaying,
  strudelReady,
  strudelVizMode,
} from './frameStore';
import { heldBeforeReady, restore, setKeepReporter, setKept } from './editor';

let playHandler: (() => void) | null = null;
let resumeHandler: (() => void) | null = null;

/** The editor's play action, run when the page forwards the play shortcut. */
export function setPlayHandler(fn: (() => void) | null): void {
  playHandler = fn;
}

/** Starts the audio output; WebKit keeps it suspended until a press allows it. */
export function setResumeHandler(fn: (() => void) | null): void {
  resumeHandler = fn;
}

export function applyHostOp(op: HostOp): void {
  switch (op.op) {
    case 'evaluate':
      // Before the engine has started nothing can play: the code is shown, stopped.
      if (getRepl() === null) return heldBeforeReady(op.code);
      void evaluate(op.code);
      return;
    case 'hush':
      return hush();
    case 'tempo':
      return setTempo(op.bpm);
    case 'vizMode':
      return setVizMode(op.mode);
    case 'play':
      playHandler?.();
      return;
    case 'resume':
      resumeHandler?.();
      return;
    case 'kept':
      return setKept(op.codes);
    case 'restore':
      return restore(op.draft, op.code, get(strudelPlaying), op.wasPlaying);
  }
}

/** Starts listening to the parent window and reporting state to it; returns the undo. */
export function connectToPage(win: Window = window): () => void {
  const parent = win.parent;
  // The frame's origin is opaque, so the page cannot be named as the target; the state
  // it carries holds nothing the page does not show.
  const post = (m: FrameMessage) => parent.postMessage(m, '*');
  const onMessage = (e: MessageEvent) => {
    if (e.source !== parent || parent === win) return;
    const op = parseHostOp(e.data);
    if (op) applyHostOp(op);
  };
  win.addEventListener('message', onMessage);
  // A press inside the frame starts the audio output as one in the page does.
  const onPress = () => resumeHandler?.();
  win.addEventListener('pointerdown', onPress, true);
  setKeepReporter((code, draft) => post({ channel: CHANNEL, op: 'keep', code, draft }));

  let queued = false;
  const report = () => {
    if (queued) return;
    queued = true;
    queueMicrotask(() => {
      queued = false;
      post({ channel: CHANNEL, op: 'state', ...frameState() });
    });
  };
  const stores = [strudelReady, strudelPlaying, strudelCode, strudelError, strudelVizMode];
  const unsubscribe = stores.map((s) => s.subscribe(report));
  post({ channel: CHANNEL, op: 'loaded' });
  return () => {
    win.removeEventListener('message', onMessage);
    win.removeEventListener('pointerdown', onPress, true);
    setKeepReporter(null);
    unsubscribe.forEach((u) => u());
  };
}
