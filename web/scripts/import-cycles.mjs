#!/usr/bin/env node
// Fails when the modules under the given folders import each other in a circle. Ready-made
// graph tools read only .ts/.js and miss the imports inside .svelte components, which are
// half of the interface, so this one reads both: every `import`, `export ... from` and
// `import()` of the scripts, type-only imports included, since a reader follows those too.
//
//   node scripts/import-cycles.mjs src [more folders]
//
// Exit status: 0 no circle, 1 circles (each printed with its members), 2 a bad import.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// The build swaps these names for one module or another (vite.config.ts, tsconfig.json);
// each possible target is an edge, so neither build can hide a circle.
const ALIASES = {
  '$shell-backend': ['src/lib/shell/nativeBackend.ts', 'src/lib/shell/testBackend.ts'],
  '$test-hooks': ['src/lib/noTestHooks.ts', 'src/lib/testHooks.ts'],
  '$strudel-frame-hooks': ['src/lib/strudel/noFrameHooks.ts', 'src/lib/strudel/frameHooks.ts'],
};

const SOURCE = /\.(ts|js|mjs|svelte)$/;

function listSources(dir, out) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) listSources(path, out);
    else if (SOURCE.test(name) && !name.endsWith('.d.ts')) out.push(path);
  }
  return out;
}

/** The script text of a module: a component's `<script>` blocks, or the whole file. */
function scriptOf(path) {
  const text = readFileSync(path, 'utf8');
  if (!path.endsWith('.svelte')) return text;
  const blocks = [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  return blocks.join('\n');
}

function specifiersOf(path) {
  const source = ts.createSourceFile(path, scriptOf(path), ts.ScriptTarget.Latest, false, ts.ScriptKind.TS);
  const found = [];
  const visit = (node) => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier) {
      if (ts.isStringLiteral(node.moduleSpecifier)) found.push(node.moduleSpecifier.text);
    } else if (
      ts.isCallExpression(node) &&
      node.expression.kind === ts.SyntaxKind.ImportKeyword &&
      node.arguments.length > 0 &&
      ts.isStringLiteralLike(node.arguments[0])
    ) {
      found.push(node.arguments[0].text);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

function existingFile(path) {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

/** The files a specifier names; none for a package. */
function resolveSpecifier(from, target) {
  if (target in ALIASES) return ALIASES[target].map((p) => join(root, p));
  if (target.startsWith('$')) throw new Error(`${relative(root, from)}: unknown alias ${target}`);
  if (!target.startsWith('.') && !target.startsWith('/')) return [];
  const base = resolve(dirname(from), target.replace(/\?.*$/, ''));
  const tries = [base, `${base}.ts`, `${base}.js`, join(base, 'index.ts'), join(base, 'index.js')];
  if (extname(base) === '.js') tries.push(base.replace(/\.js$/, '.ts'));
  const hit = tries.find(existingFile);
  if (!hit) throw new Error(`${relative(root, from)}: cannot resolve ${target}`);
  return [hit];
}

/** Strongly connected groups of more than one module (or a module importing itself). */
function circles(graph) {
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const groups = [];
  const connect = (v) => {
    index.set(v, counter);
    low.set(v, counter);
    counter++;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        connect(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) !== index.get(v)) return;
    const group = [];
    let w;
    do {
      w = stack.pop();
      onStack.delete(w);
      group.push(w);
    } while (w !== v);
    if (group.length > 1 || (graph.get(v) ?? new Set()).has(v)) groups.push(group);
  };
  for (const v of graph.keys()) if (!index.has(v)) connect(v);
  return groups;
}

/** One closed path through a group, shortest from its first member back to itself. */
function pathThrough(graph, group) {
  const members = new Set(group);
  const start = [...members].sort()[0];
  const previous = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const v = queue.shift();
    for (const w of graph.get(v) ?? []) {
      if (!members.has(w)) continue;
      if (w === start) {
        const path = [v];
        for (let p = previous.get(v); p !== null; p = previous.get(p)) path.unshift(p);
        return [...path, start];
      }
      if (!previous.has(w)) {
        previous.set(w, v);
        queue.push(w);
      }
    }
  }
  return [start, start];
}

/**
 * The circles among the modules under `folders`: each with its members and one closed path
 * through it, relative to the web folder. Throws on an import it cannot resolve.
 */
export function findCircles(folders) {
  const files = folders.flatMap((f) => listSources(resolve(f), []));
  const graph = new Map();
  for (const file of files) {
    graph.set(file, new Set(specifiersOf(file).flatMap((target) => resolveSpecifier(file, target))));
  }
  const found = circles(graph).map((group) => ({
    members: group.map((p) => relative(root, p)).sort(),
    path: pathThrough(graph, group).map((p) => relative(root, p)),
  }));
  return { modules: files.length, circles: found };
}

function main(folders) {
  if (folders.length === 0) {
    console.error('usage: import-cycles.mjs FOLDER...');
    return 2;
  }
  let result;
  try {
    result = findCircles(folders);
  } catch (e) {
    console.error(`import-cycles: ${e.message}`);
    return 2;
  }
  if (result.circles.length === 0) {
    console.log(`import-cycles: ${result.modules} modules, no circle`);
    return 0;
  }
  for (const { members, path } of result.circles) {
    console.error(`import circle of ${members.length} module(s): ${path.join(' -> ')}`);
    for (const member of members) console.error(`  ${member}`);
  }
  console.error(`import-cycles: ${result.circles.length} circle(s)`);
  return 1;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
