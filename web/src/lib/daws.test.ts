import { describe, expect, it } from 'vitest';
import { DAW_KEYS, DAWS, dawOf, isDawKey } from './daws';

describe('the DAW table', () => {
  it('keys, names and short names as the engine and the screens use them', () => {
    expect(DAW_KEYS.map((k) => [DAWS[k].key, DAWS[k].name, DAWS[k].shortName])).toEqual([
      ['ableton', 'Ableton Live', 'Ableton'],
      ['flstudio', 'FL Studio', 'FL Studio'],
      ['reaper', 'REAPER', 'REAPER'],
      ['strudel', 'Strudel', 'Strudel'],
    ]);
    expect(DAW_KEYS.filter((k) => DAWS[k].inPage)).toEqual(['strudel']);
  });

  it.each([
    ['reaper', 'reaper', true],
    ['strudel', 'strudel', true],
    ['Strudel', 'ableton', false],
    ['', 'ableton', false],
    [null, 'ableton', false],
    [undefined, 'ableton', false],
    [7, 'ableton', false],
    ['constructor', 'ableton', false],
  ])('key %j is %s (known: %s)', (key, expected, known) => {
    expect(dawOf(key).key).toBe(expected);
    expect(isDawKey(key)).toBe(known);
  });
});
