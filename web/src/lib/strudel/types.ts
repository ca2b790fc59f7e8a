// Types shared by the page's Strudel store and the Strudel frame.

export type VizMode = 'pianoroll' | 'scope' | 'spectrum';

export interface PatternInfo {
  id: string;
  index: number;
  code: string;
  muted: boolean;
}

/** An event of a queried pattern, as far as the visualiser reads it. */
export interface PatternEvent {
  hasOnset(): boolean;
}

export interface QueryablePattern {
  queryArc(begin: number, end: number): PatternEvent[];
}

/** The part of an audio analyser the visualiser reads. */
export interface AnalyserLike {
  frequencyBinCount: number;
  getFloatTimeDomainData(into: Float32Array): void;
  getFloatFrequencyData(into: Float32Array): void;
}

/**
 * One live-coding engine instance as the frame uses it: evaluation that rejects on failure,
 * the scheduler's clock and pattern, the piano-roll routine and the numbered analysers.
 */
export interface StrudelInstance {
  evaluate(code: string): Promise<void>;
  stop(): void;
  setCps(cps: number): void;
  /** Tempo in cycles per second. */
  cps(): number;
  /** The scheduler's position in cycles. */
  now(): number;
  pattern(): QueryablePattern | null;
  pianoroll(options: Record<string, unknown>): void;
  analyser(id: number): AnalyserLike | null;
}
