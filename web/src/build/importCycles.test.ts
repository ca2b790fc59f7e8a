// @vitest-environment node
// The import-circle check of `npm run check`, run on small module trees of its own.
import { describe, expect, it } from 'vitest';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { findCircles } from '../../scripts/import-cycles.mjs';

function tree(files: Record<string, string>): string {
  const dir = mkdtempSync(join(tmpdir(), 'import-cycles-'));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  return dir;
}

const component = (script: string) => `<script lang="ts">\n${script}\n</script>\n<p>x</p>\n`;
const names = (paths: string[]) => paths.map((p) => p.replace(/^.*[/\\]/, ''));

describe('import circles', () => {
  it.each([
    ['a tree', { 'a.ts': "import { b } from './b';", 'b.ts': "import 'svelte';\nexport const b = 1;" }, []],
    [
      'a module and a component',
      { 'a.ts': "import B from './B.svelte';", 'B.svelte': component("import './a';") },
      ['B.svelte', 'a.ts'],
    ],
    [
      'a type-only import',
      { 'a.ts': "import type { B } from './b';", 'b.ts': "export type { A } from './a';" },
      ['a.ts', 'b.ts'],
    ],
    [
      'a component module script',
      { 'a.ts': "import './B.svelte';", 'B.svelte': "<script module>import './a';</script>" },
      ['B.svelte', 'a.ts'],
    ],
    ['a lazy import', { 'a.ts': "void import('./b');", 'b.ts': "import './a.ts';" }, ['a.ts', 'b.ts']],
    ['through a folder index', { 'a.ts': "import './d';", 'd/index.ts': "import '../a';" }, ['a.ts', 'index.ts']],
    ['a module importing itself', { 'a.ts': "export * from './a';" }, ['a.ts']],
  ])('%s', (_, files, members) => {
    const found = findCircles([tree(files)]).circles;
    expect(found.map((c) => names(c.members))).toEqual(members.length === 0 ? [] : [members]);
  });

  it('gives a closed path through the circle and leaves out modules that only lead into it', () => {
    const found = findCircles([
      tree({ 'x.ts': "import './y';", 'y.ts': "import './z';", 'z.ts': "import './x';", 'free.ts': "import './x';" }),
    ]).circles;
    expect(found.map((c) => [names(c.members), names(c.path)])).toEqual([
      [
        ['x.ts', 'y.ts', 'z.ts'],
        ['x.ts', 'y.ts', 'z.ts', 'x.ts'],
      ],
    ]);
  });

  it('an import it cannot resolve is an error, not a silent gap in the graph', () => {
    expect(() => findCircles([tree({ 'a.ts': "import './gone';" })])).toThrow(/cannot resolve \.\/gone/);
    expect(() => findCircles([tree({ 'a.ts': "import '$unknown';" })])).toThrow(/unknown alias/);
  });

  it('the command fails on a circle and passes on the interface itself', () => {
    const script = fileURLToPath(new URL('../../scripts/import-cycles.mjs', import.meta.url));
    const bad = spawnSync(process.execPath, [script, tree({ 'a.ts': "import './a';" })], { encoding: 'utf8' });
    expect(bad.status).toBe(1);
    expect(bad.stderr).toMatch(/import circle of 1 module\(s\): .*a\.ts -> .*a\.ts/);
    const src = fileURLToPath(new URL('..', import.meta.url));
    const good = spawnSync(process.execPath, [script, src], { encoding: 'utf8' });
    expect(good.stderr).toBe('');
    expect(good.status).toBe(0);
  }, 60000);
});
