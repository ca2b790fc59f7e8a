// The harness one describe block of the browser tests shares: started before its tests and
// stopped after them, with the pages each test opened closed after it.
import { after, afterEach, before } from 'node:test';
import { startHarness } from './harness.mjs';

/**
 * Registers the block's hooks and returns its harness: an object that holds, once the block
 * starts, what `startHarness(options)` gives (`browser`, `cloud`, `engine`), and `open`, the
 * pages a test pushes there to have them closed after it. `resetCloud` also resets the fake
 * cloud's script after each test.
 */
export function suiteHarness(options = {}, { resetCloud = false } = {}) {
  const h = { open: [] };
  let started = null;
  before(async () => {
    started = await startHarness(options);
    Object.assign(h, started);
  });
  afterEach(async () => {
    while (h.open.length > 0) await h.open.pop().close();
    if (resetCloud) h.cloud.reset();
  });
  after(async () => {
    await started?.stop();
  });
  return h;
}
