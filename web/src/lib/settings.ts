// Build-time settings, fixed by vite.config.ts for each build mode.

export interface BuildSettings {
  /** The engine's WebSocket address. */
  engineUrl: string;
  /** The cloud API base without a trailing slash; empty when none is configured. */
  cloudApiBase: string;
  appVersion: string;
  errorTrackingKey: string;
}

declare const __VELARION_SETTINGS__: BuildSettings;

export const settings: BuildSettings = __VELARION_SETTINGS__;

/** The cloud chat route handed to the engine; empty without a cloud base, so the engine's own setting decides. */
export function proxyUrl(): string {
  return settings.cloudApiBase === '' ? '' : `${settings.cloudApiBase}/v1/chat/stream`;
}
