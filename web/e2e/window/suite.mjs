// The window one describe block of the window tests drives, from a home folder of its own.
import { after, before } from 'node:test';
import { AppRun, makeHome, startCloud } from './harness.mjs';

/**
 * Registers the block's hooks: before its tests a home folder, the fake cloud and the
 * application in its window (after `prepare(home)`, which may run the application once
 * first); after them, all of it ends. Returns the object that then holds `home`, `cloud`
 * and `run`.
 */
export function windowSuite({ prepare } = {}) {
  const app = { home: null, cloud: null, run: null };
  before(async () => {
    app.home = await makeHome();
    app.cloud = await startCloud();
    if (prepare) await prepare(app.home);
    app.run = new AppRun(app.home);
    await app.run.start();
  });
  after(async () => {
    if (app.run) await app.run.stop();
    await app.cloud?.close();
    await app.home?.remove();
  });
  return app;
}
