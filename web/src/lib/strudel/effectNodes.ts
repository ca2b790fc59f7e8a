// WebKit keeps every AudioWorkletNode for as long as its audio context is open, whatever its
// processor does, and the frame keeps one context for its life. Strudel makes a worklet node
// per note for its crush, coarse, shape and distort effects and its ladder filter, and those
// processors end with their note; so "Lo-Fi Drums" alone left some 400 dead nodes a minute
// in the web process (about 14 KB each) for good.
//
// Those nodes are therefore used again, note after note:
// - in the worklet, their processors are registered through a wrapper that never lets one end:
//   where Strudel's processor would end, the wrapper silences its output and puts its state
//   back as it was when constructed. The wrapper adds a k-rate parameter, `velarionUse`,
//   whose change starts a new use with that fresh state;
// - in the frame, `new AudioWorkletNode` for those processors hands out a node a finished
//   note gave back (Strudel's cleanup disconnects each node of a note at its end), its
//   parameters back at their defaults and its use counted, or makes one.
// A node whose processor is not wrapped (the wrapper could not load first) is never kept, so
// nothing is used again that has ended.

/** The processors whose nodes are used again: each ends with its note's input. */
export const KEPT_PROCESSORS: readonly string[] = [
  'coarse-processor',
  'crush-processor',
  'shape-processor',
  'distort-processor',
  'ladder-processor',
];

/** The parameter the wrapper adds: a new value starts a new use of the node. */
export const USE_PARAM = 'velarionUse';

/**
 * The worklet module that wraps the kept processors. It must run in the worklet's scope
 * before Strudel's own module registers them.
 */
export function keptProcessorsModule(): string {
  return `(() => {
  const kept = new Set(${JSON.stringify(KEPT_PROCESSORS)});
  const useParam = ${JSON.stringify(USE_PARAM)};
  const register = globalThis.registerProcessor;
  const fresh = Symbol('fresh');
  const use = Symbol('use');
  const copy = (v) => (Array.isArray(v) || ArrayBuffer.isView(v) ? v.slice() : v);
  function restore(processor) {
    const start = processor[fresh];
    for (const key of Object.keys(processor)) if (!Object.hasOwn(start, key)) delete processor[key];
    for (const key of Object.keys(start)) processor[key] = copy(start[key]);
  }
  globalThis.registerProcessor = function (name, Processor) {
    if (!kept.has(name) || typeof Processor !== 'function') return register.call(globalThis, name, Processor);
    class Kept extends Processor {
      static get parameterDescriptors() {
        const own = Processor.parameterDescriptors;
        return [...(own ? Array.from(own) : []), { name: useParam, defaultValue: 0, automationRate: 'k-rate' }];
      }
      constructor(options) {
        super(options);
        const start = {};
        for (const key of Object.keys(this)) start[key] = copy(this[key]);
        this[fresh] = start;
        this[use] = 0;
      }
      process(inputs, outputs, parameters) {
        const n = parameters[useParam] ? parameters[useParam][0] : 0;
        if (n !== this[use]) {
          restore(this);
          this[use] = n;
        }
        if (super.process(inputs, outputs, parameters)) return true;
        restore(this);
        for (const output of outputs) for (const channel of output) channel.fill(0);
        return true;
      }
    }
    return register.call(globalThis, name, Kept);
  };
})();
`;
}

/** The module (plain ASCII) as a URL `addModule` takes in the frame, whose origin is opaque. */
export function keptProcessorsUrl(): string {
  return `data:text/javascript;base64,${btoa(keptProcessorsModule())}`;
}

/** The part of an AudioParam the reuse touches. */
export interface ParamLike {
  value: number;
  readonly defaultValue: number;
  cancelScheduledValues(time: number): unknown;
}

/** The part of an AudioWorkletNode the reuse touches. */
export interface WorkletNodeLike {
  readonly parameters: {
    get(name: string): ParamLike | undefined;
    has(name: string): boolean;
    forEach(callback: (param: ParamLike, name: string) => void): void;
  };
  disconnect(...args: unknown[]): unknown;
}

type WorkletNodeClass = new (context: object, name: string, options?: unknown) => WorkletNodeLike;

/** What the reuse has done so far, for the frame's test hooks. */
export interface KeptNodeCounts {
  made: number;
  reused: number;
  idle: number;
}

// Counts wrap well below where a float parameter stops telling whole numbers apart.
const USE_WRAP = 1 << 20;

/**
 * Replaces `scope.AudioWorkletNode` with a constructor that hands out the kept processors'
 * nodes again once a note gave them back. Every other node, and a subclass's, is made as
 * before. Returns the counts, or null where `scope` has no AudioWorkletNode.
 */
export function reuseEffectNodes(scope: { AudioWorkletNode?: unknown }): KeptNodeCounts | null {
  const Base = scope.AudioWorkletNode as WorkletNodeClass | undefined;
  if (typeof Base !== 'function') return null;
  const counts: KeptNodeCounts = { made: 0, reused: 0, idle: 0 };
  const kept = new Set(KEPT_PROCESSORS);
  // Per context, the nodes given back, by processor and options.
  const idle = new WeakMap<object, Map<string, WorkletNodeLike[]>>();
  const inUse = new WeakSet<WorkletNodeLike>();
  const uses = new WeakMap<WorkletNodeLike, number>();

  const idleFor = (context: object, key: string): WorkletNodeLike[] => {
    let byKey = idle.get(context);
    if (!byKey) idle.set(context, (byKey = new Map()));
    let list = byKey.get(key);
    if (!list) byKey.set(key, (list = []));
    return list;
  };

  const giveBack = (node: WorkletNodeLike, context: object, key: string) => {
    if (!inUse.has(node)) return;
    inUse.delete(node);
    idleFor(context, key).push(node);
    counts.idle += 1;
  };

  const takeAgain = (node: WorkletNodeLike) => {
    node.parameters.forEach((param) => {
      param.cancelScheduledValues(0);
      param.value = param.defaultValue;
    });
    const n = ((uses.get(node) ?? 0) % USE_WRAP) + 1;
    uses.set(node, n);
    node.parameters.get(USE_PARAM)!.value = n;
    inUse.add(node);
    counts.idle -= 1;
    counts.reused += 1;
    return node;
  };

  const keep = (node: WorkletNodeLike, context: object, key: string) => {
    // Only a wrapped processor outlives its note.
    if (!node.parameters.has(USE_PARAM)) return;
    const disconnect = node.disconnect;
    Object.defineProperty(node, 'disconnect', {
      configurable: true,
      writable: true,
      value(this: WorkletNodeLike, ...args: unknown[]) {
        const result = disconnect.apply(this, args);
        // A note's cleanup takes the node off everything; a narrower disconnect is a reroute.
        if (args.length === 0) giveBack(this, context, key);
        return result;
      },
    });
    inUse.add(node);
  };

  function AudioWorkletNode(this: unknown, ...args: unknown[]) {
    if (!new.target) throw new TypeError("Constructor AudioWorkletNode requires 'new'");
    if (new.target !== AudioWorkletNode) return Reflect.construct(Base!, args, new.target);
    const [context, name, options] = args as [object, string, unknown];
    let key: string | null = null;
    if (kept.has(name) && context !== null && typeof context === 'object') {
      try {
        key = `${name}\u0000${JSON.stringify(options ?? null)}`;
      } catch {
        key = null;
      }
    }
    if (key !== null) {
      const again = idle.get(context)?.get(key)?.pop();
      if (again) return takeAgain(again);
    }
    const node = Reflect.construct(Base!, args, Base!) as WorkletNodeLike;
    if (key !== null) {
      counts.made += 1;
      keep(node, context, key);
    }
    return node;
  }
  // `instanceof AudioWorkletNode` and subclasses see the platform's prototype.
  AudioWorkletNode.prototype = Base.prototype;
  Object.setPrototypeOf(AudioWorkletNode, Object.getPrototypeOf(Base));
  scope.AudioWorkletNode = AudioWorkletNode;
  return counts;
}
