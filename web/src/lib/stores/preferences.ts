// The interface's own preferences, kept in local storage and written back on every change.
import { derived, writable } from 'svelte/store';

export type TextSpeed = 'instant' | 'fast' | 'normal' | 'relaxed';
export type LessonTheme = 'gold' | 'moss' | 'lavender' | 'peach' | 'rose';
export type VoiceMode = 'click' | 'hold';
export type VoiceTranscription = 'browser' | 'enhanced';
export type TTSProvider = 'browser' | 'elevenlabs';

export interface Preferences {
  showToolCalls: boolean;
  devMode: boolean;
  provider: 'ollama' | 'proxy' | '';
  ollamaModel: string;
  ollamaUrl: string;
  textSpeed: TextSpeed;
  lessonTheme: LessonTheme;
  voiceEnabled: boolean;
  voiceMode: VoiceMode;
  voiceLanguage: string;
  voiceAutoSend: boolean;
  voiceTranscription: VoiceTranscription;
  ttsEnabled: boolean;
  ttsAutoPlay: boolean;
  ttsProvider: TTSProvider;
  ttsVoice: string;
  ttsRate: number;
  [other: string]: unknown;
}

export const PREFERENCES_KEY = 'velarion_preferences';

export function defaultPreferences(): Preferences {
  return {
    showToolCalls: false,
    devMode: false,
    provider: '',
    ollamaModel: '',
    ollamaUrl: 'http://127.0.0.1:11434',
    textSpeed: 'instant',
    lessonTheme: 'moss',
    voiceEnabled: false,
    voiceMode: 'click',
    voiceLanguage: 'en-US',
    voiceAutoSend: true,
    voiceTranscription: 'browser',
    ttsEnabled: false,
    ttsAutoPlay: true,
    ttsProvider: 'browser',
    ttsVoice: '',
    ttsRate: 1.0,
  };
}

/** Stored fields over the defaults; stored fields the record does not know are kept. */
export function readPreferences(storage: Pick<Storage, 'getItem'> | null): Preferences {
  try {
    const text = storage?.getItem(PREFERENCES_KEY);
    if (text == null) return defaultPreferences();
    const stored: unknown = JSON.parse(text);
    if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return defaultPreferences();
    return { ...defaultPreferences(), ...(stored as Record<string, unknown>) } as Preferences;
  } catch {
    return defaultPreferences();
  }
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function createPreferences(store: Storage | null = storage()) {
  const prefs = writable<Preferences>(readPreferences(store));
  prefs.subscribe((value) => {
    try {
      store?.setItem(PREFERENCES_KEY, JSON.stringify(value));
    } catch {
      // Unwritable storage: the change lasts for this page only.
    }
  });
  return prefs;
}

export const preferences = createPreferences();
export const devMode = derived(preferences, (p) => p.devMode === true);
export const showToolCalls = derived(preferences, (p) => p.devMode === true && p.showToolCalls === true);
export const lessonTheme = derived(preferences, (p) => p.lessonTheme ?? 'moss');
