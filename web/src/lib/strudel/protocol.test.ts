import { describe, expect, it } from 'vitest';
import { CHANNEL, MAX_CODE, parseFrameMessage, parseHostOp } from './protocol';

const c = CHANNEL;
const state = { channel: c, op: 'state', ready: true, playing: false, code: 's("bd")', error: '', vizMode: 'scope' };

describe('operations the frame accepts from the page', () => {
  it.each([
    [{ channel: c, op: 'evaluate', code: 's("bd")' }, true],
    [{ channel: c, op: 'hush' }, true],
    [{ channel: c, op: 'play' }, true],
    [{ channel: c, op: 'resume' }, true],
    [{ channel: c, op: 'resume', code: 'x' }, false],
    [{ channel: c, op: 'tempo', bpm: 90 }, true],
    [{ channel: c, op: 'vizMode', mode: 'spectrum' }, true],
    [{ channel: c, op: 'evaluate', code: 42 }, false],
    [{ channel: c, op: 'evaluate', code: 'x'.repeat(MAX_CODE + 1) }, false],
    [{ channel: c, op: 'evaluate', code: 'x', extra: 1 }, false],
    [{ channel: c, op: 'tempo', bpm: Number.NaN }, false],
    [{ channel: c, op: 'vizMode', mode: 'radar' }, false],
    [{ channel: c, op: 'hush', code: 'x' }, false],
    [{ channel: 'other', op: 'hush' }, false],
    [{ channel: c, op: 'state' }, false],
    ['hush', false],
    [null, false],
    [[c, 'hush'], false],
  ])('%j: %s', (data, ok) => {
    expect(parseHostOp(data) !== null).toBe(ok);
  });
});

describe('messages the page accepts from the frame', () => {
  it.each([
    [{ channel: c, op: 'loaded' }, true],
    [state, true],
    [{ ...state, ready: 'yes' }, false],
    [{ ...state, vizMode: 'radar' }, false],
    [{ ...state, error: 7 }, false],
    [{ ...state, token: 'x' }, false],
    [{ channel: c, op: 'loaded', code: 'x' }, false],
    [{ channel: c, op: 'evaluate', code: 'x' }, false],
    [{ ...state, channel: 'x' }, false],
  ])('%j: %s', (data, ok) => {
    expect(parseFrameMessage(data) !== null).toBe(ok);
  });
});
