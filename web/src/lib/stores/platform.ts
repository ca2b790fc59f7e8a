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
