// Builds the release and e2e bundles, checks that the release bundle carries no test
// hooks, then runs the browser tests. Every file binds the same fixed ports, so each runs in
// a network namespace of its own (unshare, with only loopback up), half as many at once as
// there are cores; where no namespace can be made, the files run one at a time. Each file has
// a time limit (VELARION_E2E_FILE_SECONDS, 600 by default).
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WEB_DIR } from './harness.mjs';
import { runFiles } from './processes.mjs';

function run(args, env = {}) {
  const r = spawnSync(process.execPath, args, { cwd: WEB_DIR, stdio: 'inherit', env: { ...process.env, ...env } });
  if (r.status !== 0) process.exit(r.status ?? 1);
}

const vite = path.join(WEB_DIR, 'node_modules/vite/bin/vite.js');

// A cloud base that would carry the token in clear to another machine fails the build.
const refused = spawnSync(process.execPath, [vite, 'build', '--outDir', 'dist-refused'], {
  cwd: WEB_DIR,
  encoding: 'utf8',
  env: { ...process.env, VELARION_CLOUD_API_BASE: 'http://api.example.com/api' },
});
if (
  refused.status === 0 ||
  !`${refused.stdout}${refused.stderr}`.includes('cloud API base must use https, or http on loopback')
) {
  console.error('a build with an http cloud base off loopback was not refused');
  process.exit(1);
}
console.log('build refuses an http cloud base off loopback');

run([vite, 'build', '--logLevel', 'warn']);
run(
  [vite, 'build', '--mode', 'e2e', '--logLevel', 'warn'],
  process.env.VELARION_E2E_CLOUD_PORT
    ? { VELARION_CLOUD_API_BASE: `http://127.0.0.1:${process.env.VELARION_E2E_CLOUD_PORT}/api` }
    : {},
);

// Markers only the test back end and the test hooks contain.
const markers = ['__velarionTest', '__velarionShellScript', '__velarionShellCalls', 'velarion-test-events', '/__test/'];
const assets = path.join(WEB_DIR, 'dist/assets');
const found = [];
for (const f of readdirSync(assets).filter((n) => n.endsWith('.js'))) {
  const text = readFileSync(path.join(assets, f), 'utf8');
  for (const m of markers) if (text.includes(m)) found.push(`${f}: ${m}`);
}
if (found.length > 0) {
  console.error(`release bundle carries test code:\n  ${found.join('\n  ')}`);
  process.exit(1);
}
console.log('release bundle: no test back end, no __velarionTest');

const files = process.argv.slice(2);
const tests =
  files.length > 0
    ? files
    : readdirSync(path.join(WEB_DIR, 'e2e/tests'))
        .filter((n) => n.endsWith('.test.mjs'))
        .map((n) => `e2e/tests/${n}`);
const testArgs = ['--test', '--test-concurrency=1', '--test-reporter=spec'];

// A namespace of its own for one file: a fresh loopback, so the fixed ports never meet.
const ISOLATE = ['--net', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"'];
function canIsolate() {
  if (process.env.VELARION_E2E_SERIAL === '1') return false;
  const r = spawnSync('unshare', [...ISOLATE, 'true'], { stdio: 'ignore' });
  return r.status === 0;
}

const width = Math.min(tests.length, Math.max(1, Math.floor(os.availableParallelism() / 2)));
// Each file's limit: the longest file takes under 4 minutes on two loaded cores, and one that
// hangs (a server that never answers, a wait with no end) must fail with its name rather
// than run CI past its own limit.
const limitMs = Number(process.env.VELARION_E2E_FILE_SECONDS || 600) * 1000;
// Even one at a time, a namespace keeps the files' ports apart from whatever else runs.
const isolate = canIsolate();
console.log(
  isolate
    ? `browser tests: ${width} file(s) at a time, each in a network namespace of its own`
    : 'browser tests: one file at a time',
);
process.exit(await runAll(tests, isolate ? width : 1, isolate));

// Runs the files, the largest first so that a long file does not start last. A file's output
// is printed whole when it ends, so the files' lines do not interleave. Resolves to the exit
// status: 0 when every file passed.
async function runAll(files, width, isolate) {
  const started = Date.now();
  const failed = await runFiles(
    [...files].sort((a, b) => statSync(path.join(WEB_DIR, b)).size - statSync(path.join(WEB_DIR, a)).size),
    {
      width,
      limitMs,
      cwd: WEB_DIR,
      command: (file) => [...(isolate ? ['unshare', ...ISOLATE] : []), process.execPath, ...testArgs, file],
      report: (file, verdict, output) => process.stdout.write(`\n=== ${file}: ${verdict}\n${output}`),
    },
  );
  const total = ((Date.now() - started) / 1000).toFixed(1);
  if (failed.length > 0) {
    console.error(
      `\nbrowser tests: ${failed.length} of ${files.length} files failed in ${total} s:\n  ${failed.join('\n  ')}`,
    );
    return 1;
  }
  console.log(`\nbrowser tests: all ${files.length} files passed in ${total} s`);
  return 0;
}
