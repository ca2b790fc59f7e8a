import { describe, expect, it } from 'vitest';
import { needsFreshBus } from './outputBus';

const houseBeat =
  'stack(\n  s("bd*4").gain(0.9),\n  s("~ hh ~ hh").bank("RolandTR909"),\n  note("c2 eb2").s("sawtooth").lpf(600)\n)';
const sweep = 'stack(\n  s("bd*4"),\n  note("c3 e3 g3").s("square")\n).djf(sine.range(0.1, 0.9).slow(8))';

describe('needsFreshBus', () => {
  it.each([
    ['nothing plays', null, houseBeat, true],
    ['nothing plays after a stop, same text', null, sweep, true],
    ['a different pattern replaces the playing one', sweep, houseBeat, true],
    ['a pattern ending in a DJ filter is replaced', 's("bd sd").s("sawtooth").note("c2").djf(0.1)', houseBeat, true],
    ['a number changed in the playing pattern', houseBeat, houseBeat.replace('0.9', '0.7'), false],
    ['the visualiser adds its analyser line', houseBeat, houseBeat + '\n.analyze(1)', false],
    ['an edit that keeps the DJ filter', sweep, sweep.replace('slow(8)', 'slow(4)'), false],
    ['an edit that takes the DJ filter off', sweep, sweep.replace(/\.djf\(.*\)$/, ''), true],
  ])('%s', (_name, previous, next, fresh) => {
    expect(needsFreshBus(previous, next)).toBe(fresh);
  });
});
