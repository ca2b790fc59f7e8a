// The e2e build's handle inside the Strudel frame, for browser tests to read the engine.
import { frameState, getRepl } from './frameStore';

export function installFrameHooks(): void {
  (window as unknown as Record<string, unknown>).__velarionTestStrudel = {
    state: frameState,
    cps: () => getRepl()?.cps() ?? null,
    now: () => getRepl()?.now() ?? null,
  };
}
