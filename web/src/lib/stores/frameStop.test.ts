// A stop made in the Strudel frame reaches the engine's transport; one the engine asked for
// is not echoed back, and the engine's reply never shows in the chat.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../../test/fakeSocket';
import { resetAll } from '../../test/reset';
import { connectWebSocket, resetLinkState } from '../engine/link';
import * as chat from './chat';
import { applyFrameState, attachStrudelFrame, destroyStrudel, evaluate } from './strudel';
import type { FrameState, HostOp } from '../strudel/protocol';

const HUSH = '{"type":"tool_call","tool":"hush","arguments":{}}';
const frame = (playing: boolean): FrameState => ({
  ready: true,
  playing,
  code: 's("bd*4")',
  error: '',
  vizMode: 'scope',
});

let ws: FakeSocket;
// What the frame was asked to do, the starting mode left out.
let ops: string[];
beforeEach(() => {
  vi.useFakeTimers();
  resetAll({ selected_daw: 'strudel', app_mode: 'create' });
  destroyStrudel();
  ops = [];
  attachStrudelFrame((op: HostOp) => {
    if (op.op !== 'vizMode') ops.push(op.op);
  });
  connectWebSocket();
  ws = FakeSocket.last();
  ws.open();
  ws.sent = [];
});
afterEach(() => {
  destroyStrudel();
  resetLinkState();
  vi.useRealTimers();
});

describe('stopping in the Strudel frame', () => {
  it('tells the engine once, and its reply and broadcast leave the chat alone', () => {
    applyFrameState(frame(true));
    applyFrameState(frame(false));
    applyFrameState(frame(false));
    expect(ws.sent).toEqual([HUSH]);
    ws.receiveJson({ type: 'strudel_hush', data: {} });
    ws.receiveJson({ type: 'tool_result', tool: 'hush', result: { status: 'ok', content: 'All patterns silenced' } });
    expect(get(chat.messages)).toEqual([]);
    // A later session snapshot from the engine then says stopped; the page asks nothing more.
    expect(ws.sent).toEqual([HUSH]);
  });

  it.each([
    ['the engine hushes', { type: 'strudel_hush', data: {} }],
    ['the engine removes the last pattern', { type: 'strudel_remove', data: { id: 'drums' } }],
  ])('is not reported when %s', (_name, message) => {
    ws.receiveJson({ type: 'strudel_pattern', data: { id: 'drums', code: 's("bd*4")' } });
    applyFrameState(frame(true));
    ws.receiveJson(message);
    applyFrameState(frame(false));
    expect(ws.sent).toEqual([]);
    // The next stop in the frame is the user's again.
    applyFrameState(frame(true));
    applyFrameState(frame(false));
    expect(ws.sent).toEqual([HUSH]);
  });

  it("a second stop within the engine's tool-call gap is sent after it, once", () => {
    applyFrameState(frame(true));
    applyFrameState(frame(false));
    applyFrameState(frame(true));
    applyFrameState(frame(false));
    expect(ws.sent).toEqual([HUSH]);
    vi.runOnlyPendingTimers();
    expect(ws.sent).toEqual([HUSH, HUSH]);
  });

  it('a pattern started after the stop goes on playing when the report comes back', () => {
    applyFrameState(frame(true));
    applyFrameState(frame(false));
    expect(ws.sent).toEqual([HUSH]);
    // A snippet pressed before the engine answered the report.
    evaluate('s("hh*8")');
    ws.receiveJson({ type: 'strudel_hush', data: {} });
    ws.receiveJson({ type: 'tool_result', tool: 'hush', result: { status: 'ok' } });
    expect(ops).toEqual(['evaluate']);
    // The engine's own stops still reach the frame.
    applyFrameState(frame(true));
    ws.receiveJson({ type: 'strudel_hush', data: {} });
    expect(ops).toEqual(['evaluate', 'hush']);
    expect(ws.sent).toEqual([HUSH]);
  });

  it('a stop waiting out the gap is not reported once something plays again', () => {
    applyFrameState(frame(true));
    applyFrameState(frame(false));
    applyFrameState(frame(true));
    applyFrameState(frame(false));
    // Pressed before the frame says it plays.
    evaluate('s("hh*8")');
    vi.runOnlyPendingTimers();
    expect(ws.sent).toEqual([HUSH]);
  });

  it('a tool result of a model turn still shows', () => {
    applyFrameState(frame(true));
    applyFrameState(frame(false));
    ws.receiveJson({ type: 'tool_use_start', tool: 'hush', tool_use_id: 'tu1' });
    ws.receiveJson({ type: 'tool_result', tool: 'hush', tool_use_id: 'tu1', result: { status: 'ok' } });
    expect(get(chat.messages).map((m) => m.role)).toEqual(['tool_use', 'tool_result']);
  });
});
