import { describe, expect, it } from 'vitest';
import {
  KEPT_PROCESSORS,
  USE_PARAM,
  keptProcessorsModule,
  keptProcessorsUrl,
  reuseEffectNodes,
  type ParamLike,
} from './effectNodes';

// ---- the worklet side, run in a scope of its own with the module's real text ----

type Block = Float32Array[];
interface Descriptor {
  name: string;
  defaultValue: number;
  automationRate?: string;
}
interface ProcessorClass {
  new (options?: unknown): { process(i: Block[], o: Block[], p: Record<string, Float32Array>): boolean };
  parameterDescriptors?: Descriptor[];
}

/** A worklet scope: the module runs in it, then `define` registers processors as Strudel's module does. */
function workletScope() {
  const registered = new Map<string, ProcessorClass>();
  class AudioWorkletProcessor {}
  const scope: Record<string, unknown> = {
    AudioWorkletProcessor,
    registerProcessor(name: string, cls: ProcessorClass) {
      if (registered.has(name)) throw new Error(`NotSupportedError: ${name} is registered already`);
      registered.set(name, cls);
    },
  };
  // The module reads `globalThis`: the scope stands in for it.
  new Function('globalThis', keptProcessorsModule())(scope);
  const register = scope.registerProcessor as (name: string, cls: unknown) => void;
  return { registered, AudioWorkletProcessor, register };
}

/**
 * A processor shaped as Strudel's effects are: it ends (returns false) once its input goes
 * after it had one, and carries a filter state across blocks.
 */
function effectClass(Base: new () => object) {
  return class Effect extends Base {
    started = false;
    state = [0, 0];
    gain: number;
    static get parameterDescriptors(): Descriptor[] {
      return [{ name: 'amount', defaultValue: 1 }];
    }
    constructor(options?: { processorOptions?: { gain?: number } }) {
      super();
      this.gain = options?.processorOptions?.gain ?? 1;
    }
    process(inputs: Block[], outputs: Block[], parameters: Record<string, Float32Array>): boolean {
      const input = inputs[0];
      const hasInput = input[0] !== undefined;
      if (this.started && !hasInput) return false;
      this.started = hasInput;
      for (let c = 0; c < input.length; c++) {
        for (let n = 0; n < input[c].length; n++) {
          this.state[c] += input[c][n];
          outputs[0][c][n] = this.state[c] * this.gain * parameters.amount[0];
        }
      }
      return true;
    }
  };
}

const block = (v: number) => [new Float32Array(4).fill(v), new Float32Array(4).fill(v)];
const out = () => [[new Float32Array(4), new Float32Array(4)]];
const params = (use: number) => ({ amount: new Float32Array([1]), [USE_PARAM]: new Float32Array([use]) });

describe('the kept processors in the worklet', () => {
  it('never end: where Strudel would end one, it goes silent and back to its fresh state', () => {
    const { registered, AudioWorkletProcessor, register } = workletScope();
    register('crush-processor', effectClass(AudioWorkletProcessor));
    const Kept = registered.get('crush-processor')!;
    const p = new Kept({ processorOptions: { gain: 2 } }) as unknown as Record<string, unknown> & {
      process: ProcessorClass['prototype']['process'];
    };
    let o = out();
    expect(p.process([block(1)], o, params(0))).toBe(true);
    expect(Array.from(o[0][0])).toEqual([2, 4, 6, 8]);
    // The note's input has gone: Strudel's processor would end here.
    o = out();
    o[0][0].fill(5);
    expect(p.process([[]], o, params(0))).toBe(true);
    expect(Array.from(o[0][0])).toEqual([0, 0, 0, 0]);
    expect(p.started).toBe(false);
    expect(p.state).toEqual([0, 0]);
    // What the constructor set from its options stays.
    expect(p.gain).toBe(2);
    // A next note starts afresh.
    o = out();
    expect(p.process([block(1)], o, params(0))).toBe(true);
    expect(Array.from(o[0][1])).toEqual([2, 4, 6, 8]);
  });

  it('a new use starts from the fresh state even when the note before was cut off mid-sound', () => {
    const { registered, AudioWorkletProcessor, register } = workletScope();
    register('ladder-processor', effectClass(AudioWorkletProcessor));
    const p = new (registered.get('ladder-processor')!)() as unknown as Record<string, unknown> & {
      process: ProcessorClass['prototype']['process'];
    };
    p.process([block(1)], out(), params(0));
    p.extra = 'set during the note';
    const o = out();
    p.process([block(1)], o, params(1));
    expect(Array.from(o[0][0])).toEqual([1, 2, 3, 4]);
    expect('extra' in p).toBe(false);
    // The same use again carries its state on.
    const next = out();
    p.process([block(1)], next, params(1));
    expect(next[0][0][0]).toBe(5);
  });

  it('adds the use parameter to the processor own, and leaves other processors as they are', () => {
    const { registered, AudioWorkletProcessor, register } = workletScope();
    for (const name of [...KEPT_PROCESSORS, 'supersaw-oscillator']) register(name, effectClass(AudioWorkletProcessor));
    for (const name of KEPT_PROCESSORS) {
      expect(registered.get(name)!.parameterDescriptors!.map((d) => d.name)).toEqual(['amount', USE_PARAM]);
    }
    const plain = registered.get('supersaw-oscillator')!;
    expect(plain.parameterDescriptors!.map((d) => d.name)).toEqual(['amount']);
    const p = new plain();
    p.process([block(1)], out(), { amount: new Float32Array([1]) });
    expect(p.process([[]], out(), { amount: new Float32Array([1]) })).toBe(false);
    // The platform still refuses a name registered twice.
    expect(() => register('crush-processor', effectClass(AudioWorkletProcessor))).toThrow(/registered already/);
  });

  it('is served as a data URL holding the same module', () => {
    const url = keptProcessorsUrl();
    expect(url.startsWith('data:text/javascript;base64,')).toBe(true);
    const text = new TextDecoder().decode(
      Uint8Array.from(atob(url.slice(url.indexOf(',') + 1)), (c) => c.charCodeAt(0)),
    );
    expect(text).toBe(keptProcessorsModule());
  });
});

// ---- the frame side, with a stand-in for the platform's node ----

class Param implements ParamLike {
  value: number;
  cancelled: number[] = [];
  constructor(readonly defaultValue: number) {
    this.value = defaultValue;
  }
  cancelScheduledValues(time: number) {
    this.cancelled.push(time);
  }
}

class FakeNode {
  static made = 0;
  readonly parameters: Map<string, Param>;
  connections = 1;
  readonly id = ++FakeNode.made;
  constructor(
    readonly context: object,
    readonly name: string,
    readonly options?: { wrapped?: boolean; processorOptions?: unknown },
  ) {
    if (name === 'missing-processor') throw new Error('InvalidStateError: no such processor');
    const wrapped = options?.wrapped ?? true;
    this.parameters = new Map([['crush', new Param(8)]]);
    if (wrapped) this.parameters.set(USE_PARAM, new Param(0));
  }
  disconnect(...args: unknown[]) {
    this.connections = args.length === 0 ? 0 : this.connections - 1;
  }
}

function frameScope() {
  const scope: { AudioWorkletNode?: unknown } = { AudioWorkletNode: FakeNode };
  const counts = reuseEffectNodes(scope)!;
  const Node = scope.AudioWorkletNode as new (c: object, n: string, o?: unknown) => FakeNode;
  return { counts, Node };
}

describe('reuseEffectNodes', () => {
  it("hands a finished note's node to the next note, its parameters back at rest and its use counted", () => {
    const { counts, Node } = frameScope();
    const context = {};
    const first = new Node(context, 'crush-processor');
    first.parameters.get('crush')!.value = 4;
    first.disconnect();
    const again = new Node(context, 'crush-processor');
    expect(again).toBe(first);
    expect(again.parameters.get('crush')!.value).toBe(8);
    expect(again.parameters.get('crush')!.cancelled).toEqual([0]);
    expect(again.parameters.get(USE_PARAM)!.value).toBe(1);
    again.disconnect();
    expect(new Node(context, 'crush-processor').parameters.get(USE_PARAM)!.value).toBe(2);
    expect(counts).toEqual({ made: 1, reused: 2, idle: 0 });
  });

  // Each case: what became of the first node, and how the next one is asked for.
  const cases: [string, (Node: new (c: object, n: string, o?: unknown) => FakeNode, first: FakeNode) => FakeNode][] = [
    ['still in use', (Node, first) => new Node(first.context, 'crush-processor')],
    [
      'only rerouted',
      (Node, first) => {
        first.disconnect({});
        return new Node(first.context, 'crush-processor');
      },
    ],
    [
      'asked with other options',
      (Node, first) => {
        first.disconnect();
        return new Node(first.context, 'crush-processor', { processorOptions: { algorithm: 2 } });
      },
    ],
    [
      'asked in another context',
      (Node, first) => {
        first.disconnect();
        return new Node({}, 'crush-processor');
      },
    ],
    [
      'another processor asked',
      (Node, first) => {
        first.disconnect();
        return new Node(first.context, 'shape-processor');
      },
    ],
    [
      'given back twice',
      (Node, first) => {
        first.disconnect();
        first.disconnect();
        const one = new Node(first.context, 'crush-processor');
        expect(one).toBe(first);
        return new Node(first.context, 'crush-processor');
      },
    ],
  ];
  it.each(cases)('does not hand out a node %s', (_, ask) => {
    const { Node } = frameScope();
    const first = new Node({}, 'crush-processor');
    expect(ask(Node, first)).not.toBe(first);
  });

  it('never keeps a node whose processor is not wrapped, nor those of other processors', () => {
    const { counts, Node } = frameScope();
    const context = {};
    const unwrapped = new Node(context, 'crush-processor', { wrapped: false });
    unwrapped.disconnect();
    expect(new Node(context, 'crush-processor', { wrapped: false })).not.toBe(unwrapped);
    const saw = new Node(context, 'supersaw-oscillator');
    saw.disconnect();
    expect(new Node(context, 'supersaw-oscillator')).not.toBe(saw);
    expect(Object.prototype.hasOwnProperty.call(saw, 'disconnect')).toBe(false);
    expect(counts.reused).toBe(0);
  });

  it('keeps the platform constructor for instanceof, subclasses and errors', () => {
    const { Node } = frameScope();
    const node = new Node({}, 'crush-processor');
    expect(node).toBeInstanceOf(Node);
    expect(node).toBeInstanceOf(FakeNode);
    class Custom extends Node {}
    const custom = new Custom({}, 'crush-processor');
    expect(custom).toBeInstanceOf(Custom);
    custom.disconnect();
    expect(new Custom({}, 'crush-processor')).not.toBe(custom);
    expect(() => new Node({}, 'missing-processor')).toThrow(/no such processor/);
    expect(() => (Node as unknown as () => void)()).toThrow(TypeError);
  });

  it('leaves a scope without AudioWorkletNode alone', () => {
    const scope: { AudioWorkletNode?: unknown } = {};
    expect(reuseEffectNodes(scope)).toBeNull();
    expect(scope).toEqual({});
  });
});
