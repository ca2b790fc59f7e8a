// When the engine's output bus starts afresh. Effects that a pattern applies to the whole
// bus (the DJ filter sits between the bus and the output and keeps its last value) would
// otherwise stay on every pattern played after it, until the application restarts.

/** Effects that stay on the output bus once a pattern has set them. */
const BUS_EFFECT = /\.\s*djf\s*\(|\bdjf\s*:/;

/** The share of the longer text that a common start and end must cover for an edit. */
const EDIT_SHARE = 0.5;

/**
 * Whether `next` is the playing `previous` edited in place: the texts keep most of their
 * start and end (a changed number, an added method, the analyser line the visualiser adds).
 */
export function isLiveEdit(previous: string, next: string): boolean {
  const longest = Math.max(previous.length, next.length);
  if (longest === 0) return true;
  const shortest = Math.min(previous.length, next.length);
  let head = 0;
  while (head < shortest && previous[head] === next[head]) head++;
  let tail = 0;
  while (tail < shortest - head && previous[previous.length - 1 - tail] === next[next.length - 1 - tail]) tail++;
  return (head + tail) / longest >= EDIT_SHARE;
}

/**
 * Whether an evaluation of `next` starts with a fresh output bus: always when nothing plays
 * (`previous` is null), and when it replaces a different pattern; a live edit keeps the bus,
 * so the sound does not drop out, unless the edit took off an effect the bus would keep.
 */
export function needsFreshBus(previous: string | null, next: string): boolean {
  if (previous === null) return true;
  if (!isLiveEdit(previous, next)) return true;
  return BUS_EFFECT.test(previous) && !BUS_EFFECT.test(next);
}
