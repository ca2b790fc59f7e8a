// Builds the release and e2e bundles, checks that the release bundle carries no test
// hooks, then runs the browser tests one file at a time (they share fixed ports).
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { WEB_DIR } from './harness.mjs';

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
run(['--test', '--test-concurrency=1', '--test-reporter=spec', ...tests]);
