import { derived, writable } from 'svelte/store';

export type Platform = 'windows' | 'macos' | 'linux' | 'unknown';

export const platform = writable<Platform>('unknown');
export const isMacOS = derived(platform, (p) => p === 'macos');
export const isWindows = derived(platform, (p) => p === 'windows');

export function platformOf(userAgent: string): Platform {
  const ua = userAgent.toLowerCase();
  if (ua.includes('macintosh') || ua.includes('mac os')) return 'macos';
  if (ua.includes('windows')) return 'windows';
  if (ua.includes('linux')) return 'linux';
  return 'unknown';
}

export function detectPlatform(): void {
  platform.set(platformOf(typeof navigator === 'undefined' ? '' : navigator.userAgent));
}

/**
 * FL Studio runs natively on Windows and macOS and under Wine everywhere else, so every
 * host but macOS gets the Windows set-up: the loopback port names and the bridge plug-in.
 */
export const isFlHostWindowsLike = derived(platform, (p) => p !== 'macos');
