// The frame's side of the link to the page: operations come only from the parent window and
// only in the known shapes; the frame's state goes back after every change.
import { CHANNEL, parseHostOp, type FrameMessage, type HostOp } from './protocol';
import {
  evaluate,
  frameState,
  hush,
  setTempo,
  setVizMode,
  strudelCode,
  strudelError,
  strudelPlaying,
  strudelReady,
  strudelVizMode,
} from './frameStore';

let playHandler: (() => void) | null = null;

/** The editor's play action, run when the page forwards the play shortcut. */
export function setPlayHandler(fn: (() => void) | null): void {
  playHandler = fn;
}

export function applyHostOp(op: HostOp): void {
  switch (op.op) {
    case 'evaluate':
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
    unsubscribe.forEach((u) => u());
  };
}
