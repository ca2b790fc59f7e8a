// A new Strudel learner in the application's real window: without an account the microphone
// says what it needs and leads to the sign-in, and the lesson screens, run by the real
// engine, give axe no serious or critical finding, the drawer and the Leave dialog included.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { WEB_DIR } from '../harness.mjs';
import { faults, waitFor } from './harness.mjs';
import { windowSuite } from './suite.mjs';

const AXE = readFileSync(path.join(WEB_DIR, 'node_modules/axe-core/axe.min.js'), 'utf8');

/** Runs in the page: axe's serious and critical findings, one line each, once animations rest. */
function axeRun(done) {
  const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
  Promise.all(finite.map((a) => a.finished.catch(() => {})))
    .then(() => window.axe.run(document, { resultTypes: ['violations'] }))
    .then(
      (result) =>
        done(
          result.violations
            .filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(' | ')}`),
        ),
      (e) => done([`axe failed: ${e}`]),
    );
}

describe('a Strudel learner in the window', () => {
  const app = windowSuite();

  async function tab(name) {
    await (await app.run.xpath(`//*[@role='tab' and normalize-space()='${name}']`)).click();
  }

  async function assertAccessible(screen) {
    await app.run.exec((source) => {
      if (!window.axe) (0, eval)(source);
      return true;
    }, AXE);
    const found = await app.run.driver.executeAsyncScript(axeRun);
    assert.deepEqual(found, [], `${screen}:\n  ${found.join('\n  ')}`);
  }

  /** Clicks until `shown` (a CSS selector) is displayed: a press just after the Strudel frame drew can land in it. */
  async function clickUntil(css, shown, what) {
    await waitFor(
      async () => {
        const els = await app.run.driver.findElements({ css: shown });
        if (els.length > 0 && (await els[0].isDisplayed().catch(() => false))) return true;
        const target = (await app.run.driver.findElements({ css }))[0];
        // WebKit's driver refuses a click on a control another layer overlaps for a moment
        // (a card still settling): the control's own click then stands in for the pointer's.
        if (target) await target.click().catch(() => app.run.driver.executeScript('arguments[0].click()', target));
        return false;
      },
      { what, timeoutMs: 20000, intervalMs: 300 },
    );
  }

  it('signed out, the microphone shows that speaking needs an account and leads to the sign-in', async () => {
    await (await app.run.button('Get Started')).click();
    await (await app.run.element('button[data-daw=strudel]')).click();
    await (await app.run.button('Continue without account')).click();
    await (await app.run.button('Learn')).click();
    await app.run.element('[data-testid=layout]');
    await tab('Settings');
    await tab('Audio');
    await (await app.run.element('button[role=switch][aria-label="Voice input"]')).click();
    await tab('Chat');
    await (await app.run.element('button[aria-label="Start voice recording"]')).click();
    const notice = await app.run.element('[data-testid=mic-needs-account]');
    assert.equal(await notice.isDisplayed(), true);
    assert.match(await notice.getText(), /Voice input needs an account/);
    await (await app.run.xpath("//*[@data-testid='mic-needs-account']//button[normalize-space()='Sign in']")).click();
    // Settings opens at Account, where the learner signs in.
    await (await app.run.button('Sign In')).click();
    await (await app.run.element('input[type=email]')).sendKeys('me@example.com');
    await (await app.run.element('input[type=password]')).sendKeys('password1');
    await (await app.run.xpath("//button[@type='submit' and normalize-space()='Sign In']")).click();
    await app.run.button('Log Out');
    assert.deepEqual(faults(app.run.consoleLines()), []);
  });

  it('a lesson from the engine at step 2, its drawer and the Leave dialog have no serious finding', async () => {
    await tab('Learn');
    await (await app.run.element('[data-course=mvp]', 30000)).click();
    await (
      await app.run.xpath("(//*[contains(@class,'roadmap')]/li)[1]//button[normalize-space()='Start Lesson']")
    ).click();
    // The first step's card takes its button while the step's recipe still runs: click it
    // once it can be clicked.
    await app.run.element('#lesson-step-1 button[aria-label="Continue to next step"]', 30000);
    await clickUntil(
      '#lesson-step-1 button[aria-label="Continue to next step"]',
      '#lesson-step-2 .footer button',
      'step 2',
    );
    await assertAccessible('Strudel Learn with a lesson running');

    await clickUntil('button.lesson-float', 'dialog[aria-label="Lesson progress"]', 'the lesson drawer');
    await assertAccessible('the lesson drawer');
    const stepButtons = await app.run.exec(() =>
      [...document.querySelectorAll('dialog[aria-label="Lesson progress"] ol button')].map((b) =>
        b.getAttribute('aria-label'),
      ),
    );
    assert.deepEqual(stepButtons, [stepButtons[0]]);
    assert.match(stepButtons[0], /^Go back to /);
    await (await app.run.element('button[aria-label="Close drawer"]')).click();

    await clickUntil(
      'button[aria-label="Leave lesson"]',
      '[aria-label="Leave lesson confirmation"]',
      'the Leave dialog',
    );
    await assertAccessible('the Leave dialog');
    assert.deepEqual(faults(app.run.consoleLines()), []);
  });
});
