// WebKitGTK reports `maxChannelCount` 0 for an output whose channels it cannot query, and
// then refuses every channel count, though the destination plays its default two. Strudel
// sets the destination's channel count to that maximum ("Channel count cannot be 0") and
// plays nothing. Where the maximum reads 0 it reads as the count the destination has, and
// setting that same count is taken as done; everywhere else nothing changes.

interface Prototypes {
  /** AudioDestinationNode.prototype */
  destination: object;
  /** AudioNode.prototype, which holds `channelCount` */
  node: object;
}

type Getter = (this: unknown) => number;
type Setter = (this: unknown, value: number) => void;

/** Installs the mend on the given prototypes; returns false where they are not as expected. */
export function mendUnknownChannelCount(p: Prototypes): boolean {
  const max = Object.getOwnPropertyDescriptor(p.destination, 'maxChannelCount');
  const count = Object.getOwnPropertyDescriptor(p.node, 'channelCount');
  if (!max?.get || !count?.get || !count.set) return false;
  const readMax = max.get as Getter;
  const readCount = count.get as Getter;
  const writeCount = count.set as Setter;
  Object.defineProperty(p.destination, 'maxChannelCount', {
    configurable: true,
    enumerable: true,
    get(this: unknown) {
      const n = readMax.call(this);
      return n > 0 ? n : readCount.call(this);
    },
  });
  Object.defineProperty(p.destination, 'channelCount', {
    configurable: true,
    enumerable: true,
    get(this: unknown) {
      return readCount.call(this);
    },
    set(this: unknown, value: number) {
      if (readMax.call(this) === 0 && value === readCount.call(this)) return;
      writeCount.call(this, value);
    },
  });
  return true;
}

/** The mend on this window's Web Audio classes, when it has them. */
export function mendAudioOutput(): void {
  if (typeof AudioDestinationNode === 'undefined' || typeof AudioNode === 'undefined') return;
  mendUnknownChannelCount({ destination: AudioDestinationNode.prototype, node: AudioNode.prototype });
}
