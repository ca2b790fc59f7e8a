// Figures as the settings screens show them.

/** Models below this size (decimal bytes) often fail at tool calling. */
export const RECOMMENDED_MODEL_BYTES = 4_000_000_000;

export function formatSize(bytes: number): string {
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
  if (bytes >= 1_000_000) return `${Math.floor(bytes / 1_000_000)} MB`;
  return `${bytes} B`;
}

/** A size of 0 means unknown, which is not counted as too small. */
export function isTooSmall(bytes: number): boolean {
  return bytes > 0 && bytes < RECOMMENDED_MODEL_BYTES;
}
