import { describe, expect, it } from 'vitest';
import { DAW_KEYS, DAWS, abletonInstallOf, dawOf, isDawKey } from './daws';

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

describe('the Live installation of a saved Remote Scripts folder', () => {
  it.each([
    ['/w/Live 12 Suite/Resources/MIDI Remote Scripts', '/w/Live 12 Suite'],
    ['/w/Live 12 Suite/Resources/MIDI Remote Scripts/', '/w/Live 12 Suite'],
    ['/w/Live 12 Suite', null],
    ['/Resources/MIDI Remote Scripts', null],
    ['/w/Live/Resources/MIDI Remote Scripts/Velarion_Controller', null],
    ['', null],
    [null, null],
    [undefined, null],
  ])('%j is %j', (saved, install) => {
    expect(abletonInstallOf(saved)).toBe(install);
  });
});
