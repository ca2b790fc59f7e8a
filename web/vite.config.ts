import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { readdirSync, readFileSync } from 'node:fs';
import { cloudBaseProblem, normaliseCloudBase } from './src/lib/cloudBase.ts';
import { thirdPartyNotices } from './src/build/thirdParty.ts';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };
const src = (p: string) => fileURLToPath(new URL(`./src/${p}`, import.meta.url));
const e2ePages = fileURLToPath(new URL('./e2e/pages/', import.meta.url));

/** The e2e build also carries every page of e2e/pages, each mounting a few screens on its own. */
function e2eInputs(): Record<string, string> {
  const inputs: Record<string, string> = {};
  for (const name of readdirSync(e2ePages).filter((n) => n.endsWith('.html'))) {
    inputs[name.replace(/\.html$/, '')] = `${e2ePages}${name}`;
  }
  return inputs;
}

// Build-time settings. A release build has no cloud address unless one is given, so the
// engine's own setting decides; development, test and e2e builds talk to the local fake.
export default defineConfig(({ mode }) => {
  const release = mode === 'production';
  const cloudApiBase = normaliseCloudBase(
    process.env.VELARION_CLOUD_API_BASE ?? (release ? '' : 'http://127.0.0.1:8888/api'),
  );
  const problem = cloudBaseProblem(cloudApiBase);
  if (problem) throw new Error(problem);
  const settings = {
    engineUrl: process.env.VELARION_ENGINE_URL ?? 'ws://127.0.0.1:9876',
    cloudApiBase,
    appVersion: pkg.version,
    errorTrackingKey: process.env.VELARION_ERROR_TRACKING_KEY ?? '',
  };
  const e2e = mode === 'e2e';
  // The public Dirt-Samples map for the Strudel frame. The e2e build points it at a closed
  // loopback port, so browser tests see the offline path and nothing leaves the machine.
  const dirtSamples =
    process.env.VELARION_STRUDEL_DIRT_SAMPLES ??
    (e2e ? 'http://127.0.0.1:9/strudel.json' : 'github:tidalcycles/dirt-samples');
  const page = (name: string) => fileURLToPath(new URL(`./${name}`, import.meta.url));
  // The Strudel frame has an opaque origin: its scripts, fonts and samples are fetched
  // across origins and need this header.
  const headers = { 'Access-Control-Allow-Origin': '*' };
  return {
    // The unit tests bundle nothing, so only builds write the licence notice.
    plugins: [svelte(), ...(process.env.VITEST ? [] : thirdPartyNotices(fileURLToPath(new URL('.', import.meta.url))))],
    define: {
      __VELARION_SETTINGS__: JSON.stringify(settings),
      __VELARION_DIRT_SAMPLES__: JSON.stringify(dirtSamples),
    },
    server: { headers },
    preview: { headers },
    resolve: {
      // Unit tests mount components in jsdom, which needs Svelte's browser build.
      conditions: process.env.VITEST ? ['browser'] : undefined,
      alias: {
        // The test back end and the test hooks exist only in the e2e build.
        '$shell-backend': src(e2e ? 'lib/shell/testBackend.ts' : 'lib/shell/nativeBackend.ts'),
        '$test-hooks': src(e2e ? 'lib/testHooks.ts' : 'lib/noTestHooks.ts'),
        '$strudel-frame-hooks': src(e2e ? 'lib/strudel/frameHooks.ts' : 'lib/strudel/noFrameHooks.ts'),
      },
    },
    build: {
      outDir: e2e ? 'dist-e2e' : 'dist',
      sourcemap: false,
      // Strudel's engine is one large chunk of its own, loaded only by the Strudel frame.
      chunkSizeWarningLimit: 1500,
      rollupOptions: {
        onwarn(warning, warn) {
          // @strudel/web re-exports two packages that both export a logger; the one it
          // ignores is never used here.
          if (warning.code === 'NAMESPACE_CONFLICT' && warning.message.includes('@strudel/web')) return;
          warn(warning);
        },
        // Licence comments of the bundled packages stay in the minified chunks.
        output: { comments: { legal: true } },
        input: {
          main: page('index.html'),
          strudel: page('strudel-frame.html'),
          // Pages that mount a few screens on their own, for browser tests.
          ...(e2e ? { strudelHost: page('strudel-host-e2e.html'), ...e2eInputs() } : {}),
        },
      },
    },
    test: {
      environment: 'jsdom',
      include: ['src/**/*.test.ts'],
    },
  };
});
