// @vitest-environment node
// Every snippet of the Create drawer plays sounds the page can load: names of the local
// sample map or Strudel's built-in synthesizers. Only the two snippets written for the
// public Dirt-Samples collection ("amen", "oh") need the remote map.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { SNIPPETS } from './catalogue';

const localMap = JSON.parse(
  readFileSync(new URL('../../../public/samples/strudel.json', import.meta.url), 'utf8'),
) as Record<string, unknown>;
const local = new Set(Object.keys(localMap).filter((name) => !name.startsWith('_')));
const synths = new Set(['sine', 'triangle', 'square', 'sawtooth', 'supersaw', 'pulse']);

/** The sound names of every s("...") or .s("...") in the code, from its mini-notation. */
function soundNames(code: string): string[] {
  const names: string[] = [];
  for (const [, mini] of code.matchAll(/\bs\("([^"]*)"\)/g)) {
    for (const [token] of mini.matchAll(/[a-z][a-z0-9_]*/g)) names.push(token);
  }
  return names;
}

describe('snippet sounds', () => {
  it('are in the local map or built in, but for the remote-map pair', () => {
    const remote = new Set<string>();
    for (const snippet of SNIPPETS) {
      const names = soundNames(snippet.code);
      for (const name of names) {
        if (!local.has(name) && !synths.has(name)) remote.add(name);
      }
    }
    expect([...remote].sort()).toEqual(['amen', 'oh']);
  });

  it('reads the names the way the snippets write them', () => {
    expect(soundNames('stack(s("bd*2, cp*3"), s("~ ~ oh ~")).s("x")')).toEqual(['bd', 'cp', 'oh', 'x']);
  });
});
