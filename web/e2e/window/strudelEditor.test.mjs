// The Strudel editor across reloads in the application's real window, with the real engine:
// a lesson step's pattern is back in the editor after a reload (not playing, and the page
// says the music stopped), and code the learner typed is back after the web process is
// killed, with the step's pattern one press away (nothing played then: no word of music
// stopping).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import WebSocket from 'ws';
import { AppRun, ENGINE_PORT, FRAME, closeWindow, faults, waitFor, webProcesses } from './harness.mjs';
import { windowSuite } from './suite.mjs';

// What step 3 of the Strudel Getting Started lesson plays.
const STEP_PATTERN = 'note("c4 e4 g4 c5").s("triangle")';
const TYPED = '.room(0.4)';

/** Installed in the page: records what the Strudel frame posts to it. */
function watchFrame() {
  window.__frameMessages = [];
  window.addEventListener('message', (e) => {
    if (e.data && e.data.channel === 'velarion-strudel') window.__frameMessages.push(e.data);
  });
  return true;
}

/** Run in the frame: the editor's text, the status bar's words and the state shown. */
function frameEditor() {
  const bar = document.querySelector('[data-testid=strudel-status-bar]');
  return {
    text: document.querySelector('textarea')?.value ?? null,
    bar: bar ? bar.textContent.replace(/\s+/g, ' ').trim() : '',
    state: document.querySelector('[data-testid=strudel-state]')?.textContent.trim() ?? '',
  };
}

/** What the engine would bring back to a page connecting now (its `strudel_restore`). */
function engineRestore() {
  const ws = new WebSocket(`ws://127.0.0.1:${ENGINE_PORT}/`);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no strudel_restore from the engine')), 10000);
    ws.once('error', reject);
    ws.on('message', (data) => {
      const m = JSON.parse(String(data));
      if (m.type !== 'strudel_restore') return;
      clearTimeout(timer);
      resolve(m.data);
    });
  }).finally(() => ws.close());
}

/** A tool call straight to the engine, as the chat's model makes one: its result. */
function engineToolCall(tool, args) {
  const ws = new WebSocket(`ws://127.0.0.1:${ENGINE_PORT}/`);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no result of ${tool} from the engine`)), 10000);
    ws.once('error', reject);
    ws.once('open', () => ws.send(JSON.stringify({ type: 'tool_call', tool, arguments: args })));
    ws.on('message', (data) => {
      const m = JSON.parse(String(data));
      if (m.type !== 'tool_result') return;
      clearTimeout(timer);
      resolve(m.result);
    });
  }).finally(() => ws.close());
}

describe('the Strudel editor across reloads', () => {
  const app = windowSuite();

  async function tab(name) {
    await (await app.run.xpath(`//*[@role='tab' and normalize-space()='${name}']`)).click();
  }

  /** Clicks until `shown` (a CSS selector) is displayed: a press just after the Strudel frame drew can land in it. */
  async function clickUntil(css, shown, what) {
    await waitFor(
      async () => {
        const els = await app.run.driver.findElements({ css: shown });
        if (els.length > 0 && (await els[0].isDisplayed().catch(() => false))) return true;
        const target = (await app.run.driver.findElements({ css }))[0];
        if (target) await target.click().catch(() => app.run.driver.executeScript('arguments[0].click()', target));
        return false;
      },
      { what, timeoutMs: 30000, intervalMs: 300 },
    );
  }

  /** Runs `fn` in the Strudel frame once; null while there is no frame to run it in (a page loading). */
  async function inFrame(fn) {
    try {
      const frame = (await app.run.driver.findElements({ css: FRAME }))[0];
      if (!frame) return null;
      await app.run.driver.switchTo().frame(frame);
      try {
        return await app.run.exec(fn);
      } finally {
        await app.run.driver.switchTo().defaultContent();
      }
    } catch {
      return null;
    }
  }

  /** Waits until the frame's editor shows `text`; returns what the frame shows then. */
  async function editorShows(text, what) {
    let last = null;
    try {
      return await waitFor(
        async () => {
          last = (await inFrame(frameEditor)) ?? last;
          return last?.text === text ? last : null;
        },
        { what, timeoutMs: 60000, intervalMs: 300 },
      );
    } catch (e) {
      throw new Error(`${e.message}; the frame showed ${JSON.stringify(last)}`);
    }
  }

  it("a lesson step's pattern is back in the editor after a reload, not playing", async () => {
    const { run } = app;
    await (await run.button('Get Started')).click();
    await (await run.element('button[data-daw=strudel]')).click();
    await (await run.button('Continue without account')).click();
    await (await run.button('Learn')).click();
    await run.element('[data-testid=layout]');
    await run.exec(watchFrame);
    await tab('Learn');
    await (await run.element('[data-course=mvp]', 30000)).click();
    await (
      await run.xpath("(//*[contains(@class,'roadmap')]/li)[1]//button[normalize-space()='Start Lesson']")
    ).click();
    await run.element('#lesson-step-1 button[aria-label="Continue to next step"]', 30000);
    await clickUntil(
      '#lesson-step-1 button[aria-label="Continue to next step"]',
      '#lesson-step-2 .footer button',
      'step 2',
    );
    await run.element('#lesson-step-2 button[aria-label="Continue to next step"]', 30000);
    await clickUntil(
      '#lesson-step-2 button[aria-label="Continue to next step"]',
      '#lesson-step-3 .footer button',
      'step 3',
    );
    await run.waitScript(
      (code) => window.__frameMessages.some((m) => m.op === 'state' && m.playing && m.code === code),
      "the step's pattern to play",
      30000,
      STEP_PATTERN,
    );
    await editorShows(STEP_PATTERN, "the step's pattern in the editor");

    await run.driver.navigate().refresh();
    await run.element('[data-testid=layout]', 30000);
    const shown = await editorShows(STEP_PATTERN, "the step's pattern in the editor after the reload");
    assert.equal(shown.state, 'Stopped');
    assert.match(shown.bar, /Reloaded: the music stopped/);
    assert.doesNotMatch(shown.bar, /Lesson code/);
    assert.deepEqual(faults(run.consoleLines()), []);
  });

  it("after a quit and reopen mid-lesson the step's pattern is back in the editor, at the tempo set last", async () => {
    // The learner's own tempo, set after the lesson's (the chat's set_tempo does the same).
    const set = await engineToolCall('set_tempo', { bpm: 101 });
    assert.equal(set.status, 'ok', JSON.stringify(set));
    await closeWindow(app.run);
    app.run = new AppRun(app.home);
    await app.run.start();
    const { run } = app;
    await run.element('[data-testid=layout]', 30000);
    // The reopened page picks the lesson up by itself; the restarted engine evaluates the
    // step's pattern again, which may reach the page before its Strudel frame is ready.
    const shown = await editorShows(STEP_PATTERN, "the step's pattern in the editor after the reopen");
    assert.match(shown.state, /Stopped|Playing/);
    const restore = await engineRestore();
    assert.equal(restore.tempo, 101, 'the tempo the restarted engine brings back');
    assert.deepEqual(restore.patterns, [{ id: 'main', code: STEP_PATTERN }]);
    assert.deepEqual(faults(run.consoleLines()), []);
  });

  it('code the learner typed is back after the web process is killed, the step pattern one press away', async () => {
    const { run } = app;
    await run.exec(watchFrame);
    const frame = await run.element(FRAME);
    await run.driver.switchTo().frame(frame);
    try {
      // Typed at the end of the step's pattern: the learner's own text from then on.
      const editor = await run.element('textarea[aria-label="Strudel code editor"]');
      await waitFor(() => editor.isDisplayed(), { what: 'the editor shown' });
      await editor.click();
      await run.driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys(TYPED).perform();
    } finally {
      await run.driver.switchTo().defaultContent();
    }
    const mine = STEP_PATTERN + TYPED;
    await run
      .waitScript(
        (code) => window.__frameMessages.some((m) => m.op === 'keep' && m.draft && m.code === code),
        'the typed text handed to the engine',
        20000,
        mine,
      )
      .catch(async (e) => {
        const keeps = await run.exec(() => window.__frameMessages.filter((m) => m.op === 'keep')).catch(() => null);
        throw new Error(`${e.message}; the frame handed over ${JSON.stringify(keeps)}`);
      });
    await waitFor(async () => (await engineRestore()).draft === mine, { what: 'the engine to hold the draft' });

    const [web, ...more] = webProcesses(run);
    assert.deepEqual(more, [], 'one web process');
    process.kill(web, 'SIGKILL');
    await run.sessionEnded();
    await run.reattach();
    const shown = await editorShows(mine, 'the typed code after the kill');
    assert.equal(shown.state, 'Stopped');
    assert.doesNotMatch(shown.bar, /Reloaded/);
    assert.match(shown.bar, /My code|Lesson code/);

    // The step's pattern, one press away; the typed code goes to My code.
    await run.driver.switchTo().frame(await run.element(FRAME));
    try {
      await (await run.xpath("//button[normalize-space()='Lesson code']")).click();
    } finally {
      await run.driver.switchTo().defaultContent();
    }
    const back = await editorShows(STEP_PATTERN, "the step's pattern after Lesson code");
    assert.equal(back.state, 'Stopped');
    assert.match(back.bar, /My code/);
    assert.deepEqual(faults(run.consoleLines()), []);
  });
});
