import { describe, expect, it, vi } from 'vitest';
import { pullStartedSources, type SourcePrototype } from './sourcePull';

/** A source class whose prototype is wrapped afresh per test; it records its starts and connections. */
function sourceClass() {
  class Source {
    starts: unknown[][] = [];
    targets: unknown[] = [];
    constructor(
      readonly context: object,
      private readonly refuseConnect = false,
    ) {}
    start(...args: unknown[]): string {
      if (this.starts.length > 0) throw new Error('InvalidStateError: start called twice');
      this.starts.push(args);
      return 'started';
    }
    connect(target: unknown): unknown {
      if (this.refuseConnect) throw new Error('cannot connect');
      this.targets.push(target);
      return target;
    }
  }
  const sinks = new Map<object, { sink: object }>();
  const sinkFor = (context: object) => {
    if (!sinks.has(context)) sinks.set(context, { sink: context });
    return sinks.get(context)!;
  };
  expect(pullStartedSources(Source.prototype as unknown as SourcePrototype, sinkFor)).toBe(true);
  return { Source, sinkFor };
}

describe('pullStartedSources', () => {
  it("connects every started source to its own context's sink, the start itself unchanged", () => {
    const { Source, sinkFor } = sourceClass();
    const a = {};
    const b = {};
    const one = new Source(a);
    const other = new Source(b);
    expect(one.start(1.5, 0.25)).toBe('started');
    other.start();
    expect(one.starts).toEqual([[1.5, 0.25]]);
    expect(one.targets).toEqual([sinkFor(a)]);
    expect(other.targets).toEqual([sinkFor(b)]);
    // Not started, not pulled.
    expect(new Source(a).targets).toEqual([]);
  });

  it('a start that fails connects nothing and fails as before', () => {
    const { Source } = sourceClass();
    const source = new Source({});
    source.start(0);
    expect(() => source.start(1)).toThrow(/start called twice/);
    expect(source.targets).toHaveLength(1);
  });

  it('a source that cannot be connected still starts', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { Source } = sourceClass();
    const source = new Source({}, true);
    expect(source.start(0)).toBe('started');
    expect(source.starts).toEqual([[0]]);
    expect(warn).toHaveBeenCalledOnce();
    warn.mockRestore();
  });

  it('leaves a prototype without a start alone', () => {
    expect(pullStartedSources({} as SourcePrototype, () => ({}))).toBe(false);
  });
});
