// What a shell back end provides: the desktop application's bridge in the app, a scripted
// stand-in in the e2e build. Only the shell module talks to a back end.

export type EventHandler = (payload: unknown) => void;

export interface ShellBackend {
  /** Runs a desktop command; resolves with its result or rejects with its error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Delivers window events named `event` to `handler` until the returned function is called. */
  listen(event: string, handler: EventHandler): () => void;
}
