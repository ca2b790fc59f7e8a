import { describe, expect, it } from 'vitest';
import { mendUnknownChannelCount } from './audioOutput';

/** Stand-ins for AudioNode and AudioDestinationNode with the checks WebKit makes. */
function classes(max: number) {
  class Node {
    count = 2;
    get channelCount() {
      return this.count;
    }
    set channelCount(v: number) {
      if (v === 0) throw new Error('Channel count cannot be 0');
      if (v > (this as unknown as Destination).maxChannelCount) throw new Error('IndexSizeError');
      this.count = v;
    }
  }
  class Destination extends Node {
    get maxChannelCount() {
      return max;
    }
  }
  return { Node, Destination };
}

describe('mendUnknownChannelCount', () => {
  it.each([
    // [reported maximum, count set, count after, maximum read]
    [0, 'max', 2, 2],
    [2, 'max', 2, 2],
    [6, 'max', 6, 6],
    [6, 1, 1, 6],
  ] as const)('maximum %i: setting %s leaves %i, the maximum reads %i', (max, set, after, read) => {
    const { Node, Destination } = classes(max);
    expect(mendUnknownChannelCount({ destination: Destination.prototype, node: Node.prototype })).toBe(true);
    const d = new Destination();
    // As Strudel does: the count follows the maximum.
    d.channelCount = set === 'max' ? d.maxChannelCount : set;
    expect(d.channelCount).toBe(after);
    expect(d.maxChannelCount).toBe(read);
  });

  it('still refuses a count the unknown output does not have', () => {
    const { Node, Destination } = classes(0);
    mendUnknownChannelCount({ destination: Destination.prototype, node: Node.prototype });
    const d = new Destination();
    expect(() => (d.channelCount = 4)).toThrow('IndexSizeError');
    expect(d.channelCount).toBe(2);
  });

  it('leaves prototypes without the properties alone', () => {
    expect(mendUnknownChannelCount({ destination: {}, node: {} })).toBe(false);
  });
});
