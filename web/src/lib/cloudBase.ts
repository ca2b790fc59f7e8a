// The cloud API base decides where the sign-in token travels (the engine's chat proxy,
// sharing, the account routes), so a build only accepts an address that keeps it safe:
// https anywhere, plain http only to this machine.

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

/** Returns why `base` may not carry the token, or null when it may. An empty base is allowed (none configured). */
export function cloudBaseProblem(base: string): string | null {
  if (base === '') return null;
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    return `cloud API base is not a URL: ${base}`;
  }
  if (url.protocol === 'https:') return null;
  if (url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname)) return null;
  return `cloud API base must use https, or http on loopback: ${base}`;
}

/** The base without trailing slashes, so routes can be appended with one "/". */
export function normaliseCloudBase(base: string): string {
  return base.replace(/\/+$/, '');
}
