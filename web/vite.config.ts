import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { readdirSync, readFileSync } from 'node:fs';
import { cloudBaseProblem, normaliseCloudBase } from './src/lib/cloudBase.ts';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };
const src = (p: string) => fileURLToPath(new URL(`./src/${p}`, import.meta.url));
const e2ePages = fileURLToPath(new URL('./e2e/pages/', import.meta.url));

/** The e2e build also carries every page of e2e/pages, each mounting a few screens on its own. */
function e2eInputs(): Record<string, string> {
  const inputs: Record<string, string> = { main: fileURLToPath(new URL('./index.html', import.meta.url)) };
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
  return {
    plugins: [svelte()],
    define: { __VELARION_SETTINGS__: JSON.stringify(settings) },
    resolve: {
      // Unit tests mount components in jsdom, which needs Svelte's browser build.
      conditions: process.env.VITEST ? ['browser'] : undefined,
      alias: {
        // The test back end and the test hooks exist only in the e2e build.
        '$shell-backend': src(e2e ? 'lib/shell/testBackend.ts' : 'lib/shell/nativeBackend.ts'),
        '$test-hooks': src(e2e ? 'lib/testHooks.ts' : 'lib/noTestHooks.ts'),
      },
    },
    build: {
      outDir: e2e ? 'dist-e2e' : 'dist',
      sourcemap: false,
      rollupOptions: e2e ? { input: e2eInputs() } : undefined,
    },
    test: {
      environment: 'jsdom',
      include: ['src/**/*.test.ts'],
    },
  };
});
