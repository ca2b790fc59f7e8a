// @vitest-environment node
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  NOTICE_FILE,
  SOURCE_DIR,
  chunkBanner,
  isCopyleft,
  packageOfModule,
  renderNotice,
  sourceArchiveName,
} from './thirdParty';

const AGPL = { name: '@strudel/core', version: '1.2.6', license: 'AGPL-3.0-or-later' };
const MIT = { name: 'marked', version: '18.4.1', license: 'MIT' };

describe('third-party notice pieces', () => {
  it.each([
    ['/w/node_modules/marked/lib/marked.esm.js', 'marked', '/w/node_modules/marked'],
    ['/w/node_modules/@strudel/core/dist/index.mjs', '@strudel/core', '/w/node_modules/@strudel/core'],
    ['\0/w/node_modules/a/node_modules/@s/b/x.js?commonjs-proxy', '@s/b', '/w/node_modules/a/node_modules/@s/b'],
    ['C:\\w\\node_modules\\svelte\\src\\index.js', 'svelte', 'C:/w/node_modules/svelte'],
  ])('finds the package of %s', (id, name, dir) => {
    expect(packageOfModule(id)).toEqual({ name, dir });
  });

  it.each(['/w/src/main.ts', '\0vite/preload-helper', '/w/node_modules/'])('finds no package in %s', (id) => {
    expect(packageOfModule(id)).toBeNull();
  });

  it.each([
    ['AGPL-3.0-or-later', true],
    ['GPL-2.0', true],
    ['LGPL-3.0-only', true],
    ['MIT', false],
    ['(MPL-2.0 OR Apache-2.0)', false],
    ['OFL-1.1', false],
  ])('%s is copyleft: %s', (licence, copyleft) => {
    expect(isCopyleft(licence)).toBe(copyleft);
  });

  it('names source archives as npm pack does', () => {
    expect(sourceArchiveName('@strudel/core', '1.2.6')).toBe('strudel-core-1.2.6.tgz');
    expect(sourceArchiveName('superdough', '1.3.0')).toBe('superdough-1.3.0.tgz');
  });

  it('gives copyleft packages their source and terms, and others only their licence', () => {
    const notice = renderNotice([
      { ...MIT, licenseText: 'MIT text', noticeText: null, resolved: null, integrity: 'sha512-m' },
      {
        ...AGPL,
        licenseText: 'GNU AFFERO GENERAL PUBLIC LICENSE ...',
        noticeText: 'N',
        resolved: null,
        integrity: 'sha512-a',
      },
    ]);
    const strudel = notice.slice(notice.indexOf('@strudel/core 1.2.6'), notice.indexOf('marked 18.4.1'));
    expect(strudel).toContain(`Source: ${SOURCE_DIR}/strudel-core-1.2.6.tgz`);
    expect(strudel).toContain('npm pack @strudel/core@1.2.6');
    expect(strudel).toContain('Integrity: sha512-a');
    expect(strudel).toContain('GNU AFFERO GENERAL PUBLIC LICENSE');
    const marked = notice.slice(notice.indexOf('marked 18.4.1'));
    expect(marked).toContain('MIT text');
    expect(marked).not.toContain('Source:');

    expect(chunkBanner([MIT])).not.toContain('GNU');
    const banner = chunkBanner([MIT, AGPL]);
    expect(banner.startsWith('/*!')).toBe(true);
    expect(banner).toContain('@license');
    expect(banner).toContain('GNU Affero General Public License');
    expect(banner).toContain('@strudel/core 1.2.6 (AGPL-3.0-or-later)');
    expect(chunkBanner([])).toBe('');
  });
});

// The real production build, run as the release does, into a folder of its own.
describe('the production build', () => {
  const web = fileURLToPath(new URL('../..', import.meta.url));
  let out = '';
  let notice = '';

  beforeAll(async () => {
    out = mkdtempSync(path.join(tmpdir(), 'velarion-notice-'));
    const env = { ...process.env };
    delete env.VITEST;
    delete env.VITEST_MODE;
    delete env.NODE_ENV;
    await new Promise<void>((resolve, reject) => {
      execFile(
        process.execPath,
        [
          path.join(web, 'node_modules/vite/bin/vite.js'),
          'build',
          '--outDir',
          out,
          '--emptyOutDir',
          '--logLevel',
          'error',
        ],
        { cwd: web, env, maxBuffer: 16 * 1024 * 1024 },
        (err, _stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve()),
      );
    });
    notice = readFileSync(path.join(out, NOTICE_FILE), 'utf8');
  }, 180_000);

  afterAll(() => {
    if (out) rmSync(out, { recursive: true, force: true });
  });

  /** Every "name version (licence)" line of the legal comments the chunks start with. */
  function bannerPackages(): Map<string, string> {
    const found = new Map<string, string>();
    const assets = path.join(out, 'assets');
    for (const file of readdirSync(assets).filter((f) => f.endsWith('.js'))) {
      const code = readFileSync(path.join(assets, file), 'utf8');
      const banner = code.slice(0, code.indexOf('*/'));
      for (const m of banner.matchAll(/^\s*\* (\S+) (\S+) \((.+)\)$/gm)) found.set(`${m[1]} ${m[2]}`, m[3]);
    }
    return found;
  }

  it('lists every bundled package with its licence and licence text', () => {
    const bundled = bannerPackages();
    for (const name of [
      '@strudel/core',
      '@strudel/web',
      'superdough',
      'svelte',
      'marked',
      'dompurify',
      '@sentry/core',
    ]) {
      expect(
        [...bundled.keys()].some((k) => k.startsWith(`${name} `)),
        name,
      ).toBe(true);
    }
    const listed = [...notice.matchAll(/^={78}\n(\S+ \S+)\nLicence: (.+)$/gm)];
    expect(new Map(listed.map((m) => [m[1], m[2]]))).toEqual(bundled);
    for (const [, licence] of listed) expect(licence).not.toBe('UNKNOWN');
    const strudel = notice.slice(notice.indexOf('@strudel/core '));
    expect(strudel.slice(0, 2000)).toMatch(/GNU AFFERO GENERAL PUBLIC LICENSE/);
  });

  it('keeps the Strudel terms in the Strudel chunk and ships the copyleft sources', () => {
    const assets = readdirSync(path.join(out, 'assets'));
    const chunk = assets.find((f) => /^strudel-.*\.js$/.test(f));
    expect(chunk).toBeDefined();
    expect(readFileSync(path.join(out, 'assets', chunk!), 'utf8')).toContain('GNU Affero General Public License');

    const copyleft = [...bannerPackages()].filter(([, licence]) => isCopyleft(licence)).map(([k]) => k.split(' '));
    expect(copyleft.length).toBeGreaterThan(0);
    for (const [name, version] of copyleft) {
      const archive = path.join(out, SOURCE_DIR, sourceArchiveName(name, version));
      expect(statSync(archive).size, archive).toBeGreaterThan(0);
      // The archive holds the package at the pinned version, as published.
      const tar = gunzipSync(readFileSync(archive)).toString('latin1');
      expect(tar).toContain('package/package.json');
      expect(tar).toMatch(new RegExp(`"name":\\s*"${name.replace('/', '\\/')}"`));
      expect(tar).toMatch(new RegExp(`"version":\\s*"${version.replace(/\./g, '\\.')}"`));
    }
  });
});
