import { describe, expect, it } from 'vitest';
import { CHANNEL, MAX_CODE, MAX_KEPT, parseFrameMessage, parseHostOp } from './protocol';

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
    [{ channel: c, op: 'kept', codes: [] }, true],
    [{ channel: c, op: 'kept', codes: Array(MAX_KEPT).fill('s("bd")') }, true],
    [{ channel: c, op: 'kept', codes: Array(MAX_KEPT + 1).fill('s("bd")') }, false],
    [{ channel: c, op: 'kept', codes: ['a', 7] }, false],
    [{ channel: c, op: 'kept', codes: ['a', 'x'.repeat(MAX_CODE + 1)] }, false],
    [{ channel: c, op: 'kept', codes: 'a' }, false],
    [{ channel: c, op: 'kept', codes: ['a'], draft: 'b' }, false],
    [{ channel: c, op: 'restore', draft: '', code: 'n("0 2")', wasPlaying: true }, true],
    [{ channel: c, op: 'restore', draft: 'mine', code: '', wasPlaying: false }, true],
    [{ channel: c, op: 'restore', draft: 'mine', code: '' }, false],
    [{ channel: c, op: 'restore', draft: 'mine', code: '', wasPlaying: 'yes' }, false],
    [{ channel: c, op: 'restore', draft: 'mine', wasPlaying: false }, false],
    [{ channel: c, op: 'restore', draft: null, code: '', wasPlaying: false }, false],
    [{ channel: c, op: 'restore', draft: 'x'.repeat(MAX_CODE + 1), code: '', wasPlaying: false }, false],
    [{ channel: c, op: 'restore', draft: '', code: '', wasPlaying: false, kept: [] }, false],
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
    [{ channel: c, op: 'keep', code: 's("bd")', draft: true }, true],
    [{ channel: c, op: 'keep', code: '', draft: true }, true],
    [{ channel: c, op: 'keep', code: 's("bd")', draft: false }, true],
    [{ channel: c, op: 'keep', code: 's("bd")', draft: 'false' }, false],
    [{ channel: c, op: 'keep', code: 's("bd")' }, false],
    [{ channel: c, op: 'keep', code: 'x'.repeat(MAX_CODE + 1), draft: false }, false],
    [{ channel: c, op: 'keep', code: 's("bd")', draft: false, token: 'x' }, false],
  ])('%j: %s', (data, ok) => {
    expect(parseFrameMessage(data) !== null).toBe(ok);
  });
});
