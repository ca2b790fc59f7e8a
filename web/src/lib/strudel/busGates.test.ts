import { describe, expect, it } from 'vitest';
import { BusGates, DJF_THROUGH, type BusNode, type OrbitLike } from './busGates';

/** A node that records where it is connected; `reaches` follows the connections. */
class Node implements BusNode {
  out = new Set<Node>();
  constructor(readonly name: string) {}
  connect(target: BusNode): void {
    this.out.add(target as Node);
  }
  disconnect(): void {
    this.out.clear();
  }
  reaches(target: Node): boolean {
    return this === target || [...this.out].some((n) => n.reaches(target));
  }
}

/** The DJ filter's parameter: the values set and when, cleared by a cancel. */
class Param {
  events: [number, number][] = [];
  cancelScheduledValues(): void {
    this.events = [];
  }
  setValueAtTime(value: number, time: number): void {
    this.events.push([value, time]);
  }
}

/** An orbit wired as Strudel wires one: the sum, the effects made on first use, into `output`. */
function orbit(output: Node): OrbitLike & { djf: Param } {
  const summing = new Node('sum');
  summing.connect(output);
  const djf = new Param();
  const o = {
    summingNode: summing,
    djf,
    djfNode: undefined as OrbitLike['djfNode'],
    reverbNode: undefined as OrbitLike['reverbNode'],
    delayNode: undefined as OrbitLike['delayNode'],
    getDjf(value: number, t = 0) {
      o.djfNode ??= { parameters: new Map([['value', djf]]) };
      djf.setValueAtTime(value, t);
      return o.djfNode;
    },
    getReverb() {
      if (!o.reverbNode) {
        const reverb = Object.assign(new Node('reverb'), { buffer: 'ir' as unknown });
        reverb.connect(summing);
        o.reverbNode = reverb;
      }
      return o.reverbNode;
    },
    getDelay() {
      if (!o.delayNode) {
        const delay = Object.assign(new Node('delay'), {
          feedbackGain: new Node('feedback'),
          delayGain: new Node('wet'),
        });
        delay.connect(delay.feedbackGain);
        delay.delayGain.connect(summing);
        o.delayNode = delay;
      }
      return o.delayNode;
    },
    sendReverb(node: BusNode) {
      node.connect(o.reverbNode!);
      return node;
    },
    sendDelay(node: BusNode) {
      node.connect(o.delayNode!);
      return node;
    },
    connectToOutput(node: BusNode) {
      node.connect(summing);
    },
  };
  return o;
}

/** A bus whose `getOrbit` hands out one orbit, with gates installed on it. */
function gatedBus() {
  const output = new Node('output');
  const o = orbit(output);
  const bus = { getOrbit: (_n: number) => o as unknown };
  const gates = new BusGates(() => new Node('gain'));
  gates.install(bus);
  const getOrbit = () => bus.getOrbit(0) as OrbitLike;
  return { output, o, gates, getOrbit };
}

/** A note routed as Strudel routes it: dry, with a reverb and a delay send. */
function note(pass: OrbitLike, name: string): Node {
  const n = new Node(name);
  pass.getReverb();
  pass.sendReverb(n, 0.5);
  pass.getDelay();
  pass.sendDelay(n, 0.3);
  pass.connectToOutput(n);
  return n;
}

describe('BusGates', () => {
  it('a cut silences every path of the notes scheduled before it, and only those', () => {
    const { output, o, gates, getOrbit } = gatedBus();
    const before = note(getOrbit(), 'before');
    expect(before.reaches(output)).toBe(true);
    const reverb = o.reverbNode;
    gates.cut(1);
    expect(before.reaches(output)).toBe(false);
    const after = note(getOrbit(), 'after');
    expect(after.reaches(output)).toBe(true);
    // The orbit and its reverb live on.
    expect(o.reverbNode).toBe(reverb);
    expect((o.summingNode as Node).out.size).toBeGreaterThan(0);
  });

  it('a note that got its orbit before a cut is not let through after it', () => {
    const { output, gates, getOrbit } = gatedBus();
    const stale = getOrbit();
    gates.cut(1);
    const fresh = getOrbit();
    const late = note(stale, 'late');
    const now = note(fresh, 'now');
    expect(late.reaches(output)).toBe(false);
    expect(now.reaches(output)).toBe(true);
  });

  it('a cut takes the delay line off, so its echoes end, and the next delay is made anew', () => {
    const { output, o, gates, getOrbit } = gatedBus();
    note(getOrbit(), 'before');
    const delay = o.delayNode as unknown as Node & { delayGain: Node };
    gates.cut(1);
    expect(o.delayNode).toBeUndefined();
    expect(delay.delayGain.reaches(output)).toBe(false);
    const after = note(getOrbit(), 'after');
    expect(o.delayNode).not.toBe(delay);
    expect(after.reaches(o.delayNode as unknown as Node)).toBe(true);
  });

  it('a cut clears the reverb by setting its impulse response again', () => {
    const { o, gates, getOrbit } = gatedBus();
    note(getOrbit(), 'before');
    let sets = 0;
    const reverb = o.reverbNode!;
    let buffer = reverb.buffer;
    Object.defineProperty(reverb, 'buffer', {
      get: () => buffer,
      set: (b) => {
        sets += 1;
        buffer = b;
      },
    });
    gates.cut(1);
    expect(sets).toBe(1);
    expect(buffer).toBe('ir');
  });

  it.each([
    ['a cut', (g: BusGates) => g.cut(5)],
    ['a release (an edit that took the filter off)', (g: BusGates) => g.release(5)],
  ])('after %s the DJ filter passes the sound, and notes scheduled before no longer set it', (_name, end) => {
    const { o, gates, getOrbit } = gatedBus();
    const stale = getOrbit();
    stale.getDjf(0.1, 4.9);
    stale.getDjf(0.1, 5.1);
    end(gates);
    expect(o.djf.events).toEqual([[DJF_THROUGH, 5]]);
    stale.getDjf(0.1, 5.2);
    expect(o.djf.events).toEqual([[DJF_THROUGH, 5]]);
    getOrbit().getDjf(0.2, 6);
    expect(o.djf.events).toEqual([
      [DJF_THROUGH, 5],
      [0.2, 6],
    ]);
  });

  it('a release keeps the notes playing: an edit does not cut the sound', () => {
    const { output, gates, getOrbit } = gatedBus();
    const before = note(getOrbit(), 'before');
    gates.release(1);
    expect(before.reaches(output)).toBe(true);
    gates.cut(2);
    expect(before.reaches(output)).toBe(false);
  });
});
