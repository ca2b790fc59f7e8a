// The parts of Strudel's untyped packages that the frame uses.
declare module '@strudel/web/web.mjs' {
  export function initStrudel(options?: { prebake?: () => Promise<void> }): Promise<unknown>;
  export function samples(map: string | Record<string, unknown>, base?: string): Promise<void>;
  export const analysers: Record<number, unknown>;
  export function getAudioContext(): { state: string; currentTime: number; resume(): Promise<void> };
  export function loadWorklets(): Promise<void>;
  export function resetGlobalEffects(): void;
  /** The output bus: an orbit per number, with the DJ filter once a pattern used one. */
  export function getSuperdoughAudioController(): {
    nodes: Record<string, { djfNode?: { parameters: Map<string, AudioParam> } }>;
  };
  export function getAnalyserById(id: number, fftSize?: number): unknown;
}

declare module '@strudel/draw' {
  export function __pianoroll(options: Record<string, unknown>): void;
}
