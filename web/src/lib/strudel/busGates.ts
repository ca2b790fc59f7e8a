// Where the notes of the running pattern join Strudel's output bus. Strudel looks up a note's
// orbit as it schedules the note, and routes the note into it once its sound is ready (the
// dry sound into the orbit's sum, sends into the orbit's reverb and delay, a DJ filter value
// for the orbit). Here each note gets its orbit through a pass of the running pattern's own,
// whose gates a stop or a different pattern closes: whatever the pattern before had already
// scheduled is cut, however late its sound gets ready, while the orbits live on with their
// reverbs and DJ filters. Strudel's own way to cut them, building the whole bus anew
// (`resetGlobalEffects`), leaves what it drops in the web process: WebKit does not count an
// audio node's memory towards collecting it, and the reverbs alone kept several MB a pattern.

/** The part of a Web Audio node the gates use. */
export interface BusNode {
  connect(target: BusNode): unknown;
  disconnect(): void;
}

/** Strudel's reverb: a convolver whose impulse response is made once per orbit. */
export interface ReverbLike extends BusNode {
  buffer: unknown;
}

/** Strudel's delay: a delay line with its feedback and its wet output as gains of their own. */
export interface DelayLike extends BusNode {
  feedbackGain: BusNode;
  delayGain: BusNode;
}

/** The DJ filter's one parameter, as much of an AudioParam as the gates use. */
export interface ParamLike {
  cancelScheduledValues(time: number): unknown;
  setValueAtTime(value: number, time: number): unknown;
}

/** One orbit of Strudel's output bus (`Orbit`), as a note uses it. */
export interface OrbitLike {
  summingNode: BusNode;
  reverbNode?: ReverbLike;
  delayNode?: DelayLike;
  /** The DJ filter, once a pattern used one: it sits between the sum and the output. */
  djfNode?: { parameters: { get(name: string): ParamLike | undefined } };
  getDjf(value: number, t?: number): unknown;
  getReverb(...args: unknown[]): unknown;
  getDelay(...args: unknown[]): unknown;
  sendReverb(node: BusNode, amount: number): BusNode;
  sendDelay(node: BusNode, amount: number): BusNode;
  connectToOutput(node: BusNode): void;
}

/** The way a note goes into its orbit (what Strudel's `getOrbit` hands the note). */
export type OrbitPass = Pick<
  OrbitLike,
  'getDjf' | 'getReverb' | 'getDelay' | 'sendReverb' | 'sendDelay' | 'connectToOutput'
>;

/** Strudel's output bus (`SuperdoughAudioController`), whose `getOrbit` a note calls. */
export interface BusLike {
  getOrbit(orbit: number, channels?: number[]): unknown;
}

/** The DJ filter's value at which it passes the sound through untouched. */
export const DJF_THROUGH = 0.5;

type Path = 'dry' | 'reverb' | 'delay';

class Pass implements OrbitPass {
  /** False once a stop or a different pattern closed it: its notes go nowhere. */
  open = true;
  /** False once the DJ filter was released: its notes no longer set the filter. */
  setsFilter = true;
  private gates: Partial<Record<Path, { node: BusNode; target: BusNode }>> = {};

  constructor(
    private readonly orbit: OrbitLike,
    private readonly gain: (value: number) => BusNode,
  ) {}

  getDjf(value: number, t?: number): unknown {
    if (this.setsFilter) return this.orbit.getDjf(value, t);
    return this.orbit.djfNode ?? this.orbit.getDjf(DJF_THROUGH, 0);
  }

  // A closed pass's note leaves the effects as the running pattern set them.
  getReverb(...args: unknown[]): unknown {
    return (!this.open && this.orbit.reverbNode) || this.orbit.getReverb(...args);
  }

  getDelay(...args: unknown[]): unknown {
    return (!this.open && this.orbit.delayNode) || this.orbit.getDelay(...args);
  }

  sendReverb(node: BusNode, amount: number): BusNode {
    return this.send(node, 'reverb', this.orbit.reverbNode, amount);
  }

  sendDelay(node: BusNode, amount: number): BusNode {
    return this.send(node, 'delay', this.orbit.delayNode, amount);
  }

  connectToOutput(node: BusNode): void {
    const gate = this.gate('dry', this.orbit.summingNode);
    if (gate) node.connect(gate);
  }

  close(): void {
    this.open = false;
    this.setsFilter = false;
    for (const gate of Object.values(this.gates)) gate?.node.disconnect();
    this.gates = {};
  }

  /** A send as Strudel makes it (`effectSend`): a gain of `amount` from `node` into the effect's gate. */
  private send(node: BusNode, path: Path, effect: BusNode | undefined, amount: number): BusNode {
    const send = this.gain(amount);
    node.connect(send);
    const gate = effect && this.gate(path, effect);
    if (gate) send.connect(gate);
    return send;
  }

  private gate(path: Path, target: BusNode): BusNode | null {
    if (!this.open) return null;
    let gate = this.gates[path];
    if (gate?.target !== target) {
      // The effect was made anew (a cut took the delay off): the notes go into the new one.
      gate?.node.disconnect();
      gate = { node: this.gain(1), target };
      gate.node.connect(target);
      this.gates[path] = gate;
    }
    return gate.node;
  }
}

export class BusGates {
  /** The running pattern's pass into each orbit. */
  private current = new Map<OrbitLike, Pass>();
  /** Every pass still open: those of the running pattern, from before a release too. */
  private live: Pass[] = [];
  /** Every orbit a note went into: Strudel keeps them for the frame's life. */
  private orbits = new Set<OrbitLike>();
  private buses = new Set<BusLike>();

  /** `gain` makes a gain node of the bus's audio context. */
  constructor(private readonly gain: (value: number) => BusNode) {}

  /** Whether notes get their orbits through the passes. */
  get installed(): boolean {
    return this.buses.size > 0;
  }

  /**
   * Hands every note its orbit through the running pattern's pass: `bus` is the bus's
   * prototype, so that a bus Strudel makes later goes through them too.
   */
  install(bus: BusLike): void {
    if (this.buses.has(bus)) return;
    this.buses.add(bus);
    const getOrbit = bus.getOrbit;
    const pass = (orbit: unknown) => this.pass(orbit as OrbitLike);
    bus.getOrbit = function (this: unknown, orbit: number, channels?: number[]) {
      return pass(getOrbit.call(this, orbit, channels));
    };
  }

  /** The running pattern's way into `orbit`. */
  pass(orbit: OrbitLike): OrbitPass {
    let pass = this.current.get(orbit);
    if (!pass) {
      pass = new Pass(orbit, this.gain);
      this.current.set(orbit, pass);
      this.live.push(pass);
      this.orbits.add(orbit);
    }
    return pass;
  }

  /**
   * Closes every gate: nothing the running pattern scheduled reaches the output any more.
   * The effects' own tails go too: a reverb starts again from silence, and a delay line,
   * whose echoes cannot be emptied, is taken off its orbit for Strudel to make a new one.
   */
  cut(now: number): void {
    for (const pass of this.live) pass.close();
    this.live = [];
    this.current.clear();
    for (const orbit of this.orbits) {
      const reverb = orbit.reverbNode;
      // Setting the impulse response again clears what the convolver still holds.
      const impulse = reverb?.buffer;
      if (reverb && impulse) reverb.buffer = impulse;
      const delay = orbit.delayNode;
      if (delay) {
        delay.delayGain.disconnect();
        delay.feedbackGain.disconnect();
        delay.disconnect();
        orbit.delayNode = undefined;
      }
    }
    this.release(now);
  }

  /**
   * Takes off the bus what a pattern left on it: the DJ filter keeps its last value for
   * every pattern after, so each orbit's filter goes back to letting the sound through,
   * its pending changes dropped, and notes scheduled before no longer set it.
   */
  release(now: number): void {
    for (const pass of this.current.values()) pass.setsFilter = false;
    this.current.clear();
    for (const orbit of this.orbits) {
      const value = orbit.djfNode?.parameters.get('value');
      if (!value) continue;
      value.cancelScheduledValues(0);
      value.setValueAtTime(DJF_THROUGH, now);
    }
  }
}
