// A WebSocket stand-in for unit tests: records what is sent and lets a test open, feed
// and close each socket the link creates.
type Listener = (e: unknown) => void;

export class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  static all: FakeSocket[] = [];

  readyState = FakeSocket.CONNECTING;
  sent: string[] = [];
  private listeners = new Map<string, Listener[]>();

  constructor(public url: string) {
    FakeSocket.all.push(this);
  }

  static reset(): void {
    FakeSocket.all = [];
  }

  static last(): FakeSocket {
    return FakeSocket.all[FakeSocket.all.length - 1];
  }

  static live(): FakeSocket[] {
    return FakeSocket.all.filter((s) => s.readyState === FakeSocket.CONNECTING || s.readyState === FakeSocket.OPEN);
  }

  addEventListener(type: string, l: Listener): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), l]);
  }

  private fire(type: string, e: unknown = {}): void {
    for (const l of this.listeners.get(type) ?? []) l(e);
  }

  send(text: string): void {
    if (this.readyState !== FakeSocket.OPEN) throw new Error('send on a socket that is not open');
    this.sent.push(text);
  }

  /** Closing is asynchronous in browsers; tests deliver the close event with finishClose. */
  close(): void {
    if (this.readyState === FakeSocket.CLOSED || this.readyState === FakeSocket.CLOSING) return;
    this.readyState = FakeSocket.CLOSING;
  }

  open(): void {
    this.readyState = FakeSocket.OPEN;
    this.fire('open');
  }

  receive(data: string): void {
    this.fire('message', { data });
  }

  receiveJson(obj: unknown): void {
    this.receive(JSON.stringify(obj));
  }

  finishClose(): void {
    this.readyState = FakeSocket.CLOSED;
    this.fire('close', { code: 1006 });
  }

  /** A refused connection: error, then close. */
  refuse(): void {
    this.fire('error');
    this.finishClose();
  }

  sentJson(): unknown[] {
    return this.sent.map((t) => JSON.parse(t));
  }
}
