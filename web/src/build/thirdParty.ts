// The licences of the packages bundled into the interface. The build writes one notice with
// each bundled package, its version, licence and licence text; every chunk starts with a
// legal comment naming its packages; and the copyleft packages (AGPL, GPL, LGPL) ship their
// published source beside the notice, so the application that embeds the build carries it.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import license from 'rollup-plugin-license';
import type { Plugin } from 'vite';

export const NOTICE_FILE = 'third-party-notices.txt';
export const SOURCE_DIR = 'third-party-source';

export interface BundledPackage {
  name: string;
  version: string;
  license: string;
  licenseText: string | null;
  noticeText: string | null;
  /** Where the lock file says the published package came from, and its checksum. */
  resolved: string | null;
  integrity: string | null;
}

export interface LockEntry {
  resolved?: string;
  integrity?: string;
}

/** AGPL, GPL and LGPL: the licences whose source must travel with the program. */
export function isCopyleft(licence: string): boolean {
  return /GPL/i.test(licence);
}

/** The file name `npm pack` gives a package: "@scope/name" 1.0.0 -> "scope-name-1.0.0.tgz". */
export function sourceArchiveName(name: string, version: string): string {
  return `${name.replace(/^@/, '').replace(/\//g, '-')}-${version}.tgz`;
}

function licenceFamily(licence: string): string {
  if (/AGPL/i.test(licence)) return 'GNU Affero General Public License';
  if (/LGPL/i.test(licence)) return 'GNU Lesser General Public License';
  return 'GNU General Public License';
}

/** The package a bundled module belongs to, from the last node_modules folder in its path. */
export function packageOfModule(id: string): { name: string; dir: string } | null {
  const clean = id.replace(/^\0/, '').replace(/\?.*$/, '').replace(/\\/g, '/');
  const at = clean.lastIndexOf('/node_modules/');
  if (at < 0) return null;
  const rest = clean.slice(at + '/node_modules/'.length).split('/');
  const parts = rest[0]?.startsWith('@') ? rest.slice(0, 2) : rest.slice(0, 1);
  if (parts.length === 0 || parts.some((p) => p === '')) return null;
  const name = parts.join('/');
  return { name, dir: clean.slice(0, at + '/node_modules/'.length) + name };
}

const RULE = '='.repeat(78);

/** The notice text: every package with its version, licence and licence text. */
export function renderNotice(packages: BundledPackage[]): string {
  const sorted = [...packages].sort((a, b) => a.name.localeCompare(b.name) || a.version.localeCompare(b.version));
  const out: string[] = [
    'Third-party software in Velarion',
    '',
    'The Velarion interface bundles the packages below. Each is listed with its version,',
    'its licence and the licence text it is published with.',
    '',
  ];
  const copyleft = sorted.filter((p) => isCopyleft(p.license));
  if (copyleft.length > 0) {
    out.push(
      'Source of the packages under the GNU licences (AGPL, GPL, LGPL): their complete source is',
      'the published package archive at the version named here, as pinned by the lock file of',
      'the Velarion interface. Velarion ships each archive beside this notice, in the folder',
      `${SOURCE_DIR}/, and it is also published at the address given with each package.`,
      '',
    );
  }
  for (const p of sorted) {
    out.push(RULE, `${p.name} ${p.version}`, `Licence: ${p.license}`);
    if (isCopyleft(p.license)) {
      out.push(
        `Source: ${SOURCE_DIR}/${sourceArchiveName(p.name, p.version)}`,
        p.resolved
          ? `Published at: ${p.resolved}`
          : `Published as: ${p.name}@${p.version} on the npm registry (\`npm pack ${p.name}@${p.version}\` fetches it)`,
        ...(p.integrity ? [`Integrity: ${p.integrity}`] : []),
      );
    }
    out.push('');
    out.push(p.licenseText?.trim() || `(The package carries no licence file; its licence is ${p.license}.)`);
    if (p.noticeText) out.push('', p.noticeText.trim());
    out.push('');
  }
  return out.join('\n');
}

/** The legal comment a chunk starts with: its packages, and the terms of the copyleft ones. */
export function chunkBanner(packages: Pick<BundledPackage, 'name' | 'version' | 'license'>[]): string {
  if (packages.length === 0) return '';
  const sorted = [...packages].sort((a, b) => a.name.localeCompare(b.name));
  const lines = [
    '@license',
    `Bundled third-party packages; their licence texts are in ${NOTICE_FILE}.`,
    ...sorted.map((p) => `${p.name} ${p.version} (${p.license})`),
  ];
  const families = [...new Set(sorted.filter((p) => isCopyleft(p.license)).map((p) => licenceFamily(p.license)))];
  for (const family of families) {
    lines.push(
      '',
      `The packages above under the ${family} are free software: you can redistribute`,
      `them and/or modify them under the terms of the ${family} as published by`,
      'the Free Software Foundation, version 3 or (at your option) any later version where',
      'their licence says so. They are distributed WITHOUT ANY WARRANTY; see the licence.',
      `Their complete source ships beside this file, in ${SOURCE_DIR}/.`,
    );
  }
  return `/*!\n${lines.map((l) => (l ? ` * ${l}` : ' *')).join('\n')}\n */\n`;
}

interface PackageJson {
  name?: string;
  version?: string;
  license?: string | { type?: string };
  licenses?: { type?: string }[];
}

function licenceOf(pkg: PackageJson): string {
  if (typeof pkg.license === 'string') return pkg.license;
  if (pkg.license?.type) return pkg.license.type;
  const types = (pkg.licenses ?? []).map((l) => l.type).filter(Boolean);
  return types.length > 0 ? types.join(' OR ') : 'UNKNOWN';
}

function readNamed(dir: string, pattern: RegExp): string | null {
  const file = existsSync(dir) ? readdirSync(dir).find((f) => pattern.test(f)) : undefined;
  return file ? readFileSync(path.join(dir, file), 'utf8') : null;
}

/** Lock file entries by "name@version". */
function readLock(root: string): Map<string, LockEntry> {
  const lock = JSON.parse(readFileSync(path.join(root, 'package-lock.json'), 'utf8')) as {
    packages?: Record<string, LockEntry & { version?: string }>;
  };
  const byKey = new Map<string, LockEntry>();
  for (const [where, entry] of Object.entries(lock.packages ?? {})) {
    const found = packageOfModule(`/${where}/x`);
    if (found && entry.version) byKey.set(`${found.name}@${entry.version}`, entry);
  }
  return byKey;
}

/**
 * The build's licence plugins: rollup-plugin-license finds what each chunk bundles and reads
 * the licence files; ours writes the banners, the notice and the source archives, and fails
 * the build when a bundled package has no licence or a copyleft one cannot be packed.
 */
export function thirdPartyNotices(root: string): Plugin[] {
  const lock = readLock(root);
  const packages = new Map<string, BundledPackage>();
  const manifests = new Map<string, PackageJson | null>();
  // Every package a chunk names, with its folder: the scanner skips modules that render no
  // code (a font package's stylesheet), whose files are bundled all the same.
  const seen = new Map<string, Pick<BundledPackage, 'name' | 'version' | 'license'> & { dir: string }>();
  let outDir = path.join(root, 'dist');

  const manifest = (dir: string): PackageJson | null => {
    if (!manifests.has(dir)) {
      const file = path.join(dir, 'package.json');
      manifests.set(dir, existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')) as PackageJson) : null);
    }
    return manifests.get(dir) ?? null;
  };

  const scanner = license({
    sourcemap: false,
    thirdParty: {
      includePrivate: false,
      multipleVersions: true,
      output: (deps) => {
        for (const d of deps) {
          if (!d.name) continue;
          const version = d.version ?? '';
          const entry = lock.get(`${d.name}@${version}`);
          packages.set(`${d.name}@${version}`, {
            name: d.name,
            version,
            license: d.license ?? 'UNKNOWN',
            licenseText: d.licenseText,
            noticeText: d.noticeText,
            resolved: entry?.resolved ?? null,
            integrity: entry?.integrity ?? null,
          });
        }
      },
    },
  }) as unknown as Plugin;

  const own: Plugin = {
    name: 'velarion-third-party',
    apply: 'build',
    configResolved(config) {
      outDir = path.resolve(config.root, config.build.outDir);
    },
    renderChunk(code, chunk) {
      const inChunk = new Map<string, Pick<BundledPackage, 'name' | 'version' | 'license'>>();
      for (const id of Object.keys(chunk.modules)) {
        const found = packageOfModule(id);
        if (!found) continue;
        const pkg = manifest(found.dir);
        if (!pkg?.name || !pkg.version) continue;
        const entry = { name: pkg.name, version: pkg.version, license: licenceOf(pkg) };
        inChunk.set(`${pkg.name}@${pkg.version}`, entry);
        seen.set(`${pkg.name}@${pkg.version}`, { ...entry, dir: found.dir });
      }
      const banner = chunkBanner([...inChunk.values()]);
      return banner ? { code: banner + code, map: null } : null;
    },
    generateBundle() {
      for (const [key, p] of seen) {
        if (packages.has(key)) continue;
        const entry = lock.get(key);
        packages.set(key, {
          name: p.name,
          version: p.version,
          license: p.license,
          licenseText: readNamed(p.dir, /^licen[cs]e/i),
          noticeText: readNamed(p.dir, /^notice/i),
          resolved: entry?.resolved ?? null,
          integrity: entry?.integrity ?? null,
        });
      }
      const list = [...packages.values()];
      const unlicensed = list.filter((p) => p.license === 'UNKNOWN' || p.license === '');
      if (unlicensed.length > 0) {
        this.error(`bundled packages without a licence: ${unlicensed.map((p) => p.name).join(', ')}`);
      }
      this.emitFile({ type: 'asset', fileName: NOTICE_FILE, source: renderNotice(list) });
    },
    writeBundle() {
      const copyleft = [...packages.values()].filter((p) => isCopyleft(p.license));
      if (copyleft.length === 0) return;
      const target = path.join(outDir, SOURCE_DIR);
      mkdirSync(target, { recursive: true });
      // Packed from the installed copies, which hold exactly the published files of the
      // version the lock file pins; scripts never run.
      const dirs = copyleft.map(
        (p) => seen.get(`${p.name}@${p.version}`)?.dir ?? path.join(root, 'node_modules', p.name),
      );
      const args = ['pack', '--ignore-scripts', '--silent', '--pack-destination', target, ...dirs];
      // The npm that runs this build, where there is one; else the one on the path.
      const npmCli = process.env.npm_execpath;
      const [command, commandArgs] =
        npmCli && /npm-cli\.c?js$/.test(npmCli) ? [process.execPath, [npmCli, ...args]] : ['npm', args];
      execFileSync(command, commandArgs, { cwd: root, stdio: ['ignore', 'ignore', 'inherit'] });
      const made = new Set(readdirSync(target));
      const missing = copyleft.filter((p) => !made.has(sourceArchiveName(p.name, p.version)));
      if (missing.length > 0) this.error(`source archives not made for: ${missing.map((p) => p.name).join(', ')}`);
    },
  };
  return [scanner, own];
}
