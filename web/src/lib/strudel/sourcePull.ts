// WebKit advances an audio source only while the output pulls it, and Strudel takes a note's
// nodes down when the note's source ends. A source nothing pulls never ends, so it and the
// note's nodes stayed for the frame's life: a note a stop or a pattern change cut off the
// output (its gates closed), or one Strudel started and then dropped for coming too late
// ("skip hap: still loading", under load). Every source the frame starts is therefore also
// connected to a muted input of the output, which pulls it to its end; Strudel's own cleanup
// disconnects it from there with the rest of the note.

/** The part of an audio source the pull uses. */
export interface PulledSource {
  readonly context: object;
  connect(target: never): unknown;
}

/** `AudioScheduledSourceNode.prototype`, or a stand-in with the same `start`. */
export interface SourcePrototype {
  start(...args: unknown[]): unknown;
}

/**
 * Wraps `proto.start` so that a source, once started, is also connected to `sinkFor(its
 * context)`. The start itself is unchanged; a source that cannot be connected plays as before.
 * Returns false where `proto` has no `start` to wrap.
 */
export function pullStartedSources(proto: SourcePrototype, sinkFor: (context: object) => object): boolean {
  const start = proto.start as ((this: PulledSource, ...args: unknown[]) => unknown) | undefined;
  if (typeof start !== 'function') return false;
  proto.start = function (this: PulledSource, ...args: unknown[]) {
    const result = start.apply(this, args);
    try {
      this.connect(sinkFor(this.context) as never);
    } catch (e) {
      console.warn('[strudel] A source could not be kept pulled to its end', e);
    }
    return result;
  };
  return true;
}

const sinks = new WeakMap<BaseAudioContext, GainNode>();

/** A muted node into `context`'s output, one per context. */
function mutedSink(context: BaseAudioContext): GainNode {
  let sink = sinks.get(context);
  if (!sink) {
    sink = new GainNode(context, { gain: 0 });
    sink.connect(context.destination);
    sinks.set(context, sink);
  }
  return sink;
}

/**
 * The pull on this window's Web Audio sources, when it has them: a sample's source has a
 * `start` of its own (with an offset and a duration), the other sources share their base's.
 */
export function pullSourcesToTheirEnd(): void {
  if (typeof AudioScheduledSourceNode === 'undefined' || typeof GainNode === 'undefined') return;
  const sinkFor = (context: object) => mutedSink(context as BaseAudioContext);
  const prototypes: object[] = [AudioScheduledSourceNode.prototype];
  if (typeof AudioBufferSourceNode !== 'undefined') prototypes.push(AudioBufferSourceNode.prototype);
  for (const proto of prototypes) {
    if (Object.prototype.hasOwnProperty.call(proto, 'start')) pullStartedSources(proto as SourcePrototype, sinkFor);
  }
}
