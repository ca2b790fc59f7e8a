// A page that stops answering: its web process stopped with SIGSTOP, as a script that never
// ends leaves it, neither crashed nor ended, and nobody touching the page. The window says
// so after about 10 s and offers Wait or Reload, answered with keys pressed on the X display
// as a user presses them; Enter reloads and the page comes back with its chat.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { textReply } from '../harness.mjs';
import { chatTurn, faults, signedInCreate, waitFor, webProcesses } from './harness.mjs';
import { windowSuite } from './suite.mjs';

const OFFER = 'Velarion: the window is not responding';

/** The ids of the X windows whose title matches `pattern` (a regular expression). */
function xWindows(pattern) {
  try {
    return execFileSync('xdotool', ['search', '--name', pattern], { encoding: 'utf8', stdio: 'pipe' })
      .split('\n')
      .filter(Boolean);
  } catch (e) {
    // xdotool exits with 1 when nothing matches.
    if (e.status === 1) return [];
    throw e;
  }
}

/** The offer's X window, once it shows. */
async function offerWindow(timeoutMs = 60000) {
  const [id] = await waitFor(() => (xWindows(`^${OFFER}$`).length ? xWindows(`^${OFFER}$`) : null), {
    what: 'the offer to wait or reload',
    timeoutMs,
    intervalMs: 200,
  });
  return id;
}

/** Presses `key` in X window `id`: the window takes the keyboard focus first (no window manager runs). */
function press(id, key) {
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  execFileSync('xdotool', ['key', '--clearmodifiers', key]);
}

/** Resumes `pid` if it is still stopped, so a failed test leaves nothing frozen behind. */
function resume(pid) {
  try {
    process.kill(pid, 'SIGCONT');
  } catch {
    // Gone already.
  }
}

describe('a page that stops answering, in the window', () => {
  const app = windowSuite();
  const said = (line, timeoutMs = 20000) =>
    waitFor(() => line.test(app.run.output), { what: `the application to say ${line}`, timeoutMs });
  const count = (line) => app.run.output.split('\n').filter((l) => line.test(l)).length;
  const OFFERED = /\[window\] main: the page has not answered for about 10 s; offering a reload/;

  it('Wait asks again later while the page stays silent, and the offer goes when the page answers again', async () => {
    const { run, cloud } = app;
    await signedInCreate(run);
    cloud.queueChat(textReply('An answer to keep.'));
    await chatTurn(run, 'a question to keep', 'An answer to keep.');
    await run.exec(() => (window.__sameDocument = true));
    const [web, ...more] = webProcesses(run);
    assert.deepEqual(more, [], 'one web process');

    process.kill(web, 'SIGSTOP');
    try {
      const first = await offerWindow();
      await said(OFFERED);
      press(first, 'Escape');
      await said(/\[window\] main: wait chosen/);
      await waitFor(() => xWindows(`^${OFFER}$`).length === 0, { what: 'the offer to close on Escape' });
      // Still silent: the same patience again, then the same offer.
      await offerWindow();
      await waitFor(() => count(OFFERED) === 2, { what: 'the second offer in the log' });
    } finally {
      resume(web);
    }
    await waitFor(() => xWindows(`^${OFFER}$`).length === 0, {
      what: 'the offer to go once the page answers',
      timeoutMs: 30000,
    });
    await said(/\[window\] main: the page answers again/);
    // The same page in the same process: nothing was reloaded.
    assert.deepEqual(webProcesses(run), [web]);
    assert.equal(await run.exec(() => window.__sameDocument === true), true);
    assert.ok((await run.exec(() => document.body.innerText)).includes('An answer to keep.'));
    assert.deepEqual(faults(run.consoleLines()), []);
  });

  it('Enter on the offer ends the silent web process and the page is back with its chat', async () => {
    const { run } = app;
    const [web, ...more] = webProcesses(run);
    assert.deepEqual(more, [], 'one web process');
    const offers = count(OFFERED);
    process.kill(web, 'SIGSTOP');
    try {
      const offer = await offerWindow();
      await waitFor(() => count(OFFERED) === offers + 1, { what: 'the offer in the log' });
      press(offer, 'Return');
      await said(/\[window\] main: reload chosen/);
      // The session ends with its page; a new one attaches to the same window.
      await run.sessionEnded(30000);
    } finally {
      resume(web);
    }
    await run.reattach();
    await waitFor(
      async () =>
        run
          .exec(() => ({
            connected: Boolean(document.querySelector('[role=status][aria-label="Server: connected"]')),
            chat: document.body.innerText.includes('An answer to keep.'),
          }))
          .then(
            (s) => s.connected && s.chat,
            () => false,
          ),
      { what: 'the page back, connected, with its chat', timeoutMs: 60000, intervalMs: 200 },
    );
    await said(/\[window\] main: the web process was ended by the application; reloading the interface/);
    assert.equal(xWindows(`^${OFFER}$`).length, 0);
    // A reload the user chose is no crash: no message about the window having stopped working.
    assert.equal(xWindows('^Velarion: the window stopped working$').length, 0);
    assert.equal(webProcesses(run).includes(web), false, 'the silent process has ended');
  });
});
