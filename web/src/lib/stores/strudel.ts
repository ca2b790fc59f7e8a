// The Strudel host's observable values. Playing patterns comes with the host itself.
import { writable } from 'svelte/store';

export type VizMode = 'pianoroll' | 'scope' | 'spectrum';

export interface PatternInfo {
  id: string;
  index: number;
  code: string;
  muted: boolean;
}

export interface StrudelEvent {
  type: string;
  data: unknown;
}

export const strudelReady = writable(false);
export const strudelPlaying = writable(false);
export const strudelTempo = writable(120);
export const strudelPatterns = writable<PatternInfo[]>([]);
export const strudelCode = writable('');
export const strudelError = writable('');
export const strudelVizMode = writable<VizMode>('pianoroll');

/** Engine `strudel_*` messages, in arrival order. */
export function handleStrudelMessage(_event: StrudelEvent): void {}
