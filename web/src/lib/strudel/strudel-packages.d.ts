// The parts of Strudel's untyped packages that the frame uses.
declare module '@strudel/web/web.mjs' {
  export function initStrudel(options?: { prebake?: () => Promise<void> }): Promise<unknown>;
  export function samples(map: string | Record<string, unknown>, base?: string): Promise<void>;
  export const analysers: Record<number, unknown>;
  export function getAudioContext(): {
    state: string;
    currentTime: number;
    resume(): Promise<void>;
    suspend(): Promise<void>;
    audioWorklet: { addModule(url: string): Promise<void> };
  };
  export function loadWorklets(): Promise<void>;
  export function resetGlobalEffects(): void;
  /** The output bus, made at the first call: every note asks it for its orbit. */
  export function getSuperdoughAudioController(): import('./busGates').BusLike;
  export function getAnalyserById(id: number, fftSize?: number): unknown;
}

declare module '@strudel/draw' {
  export function __pianoroll(options: Record<string, unknown>): void;
}
