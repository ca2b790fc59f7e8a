// A learner with a lesson active asks in Create and glances at Learn while the model still
// thinks: back in Create, the reply is there. The glance resumes the lesson, and the engine's
// answer to that came while the Create reply had no word yet.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { textReply } from '../harness.mjs';
import { faults, signedInCreate } from './harness.mjs';
import { windowSuite } from './suite.mjs';

const THINK_MS = 2500;

describe('a Create reply and a glance at Learn in the window', () => {
  const app = windowSuite();
  const radio = (name) => app.run.xpath(`//button[@role='radio' and normalize-space()='${name}']`);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  it('a lesson active, Learn clicked 50, 150 or 1,000 ms after a Create send and back: the reply shows in Create', async () => {
    const { run, cloud } = app;
    await signedInCreate(run);
    await (await radio('Learn')).click();
    await (await run.xpath("//*[@role='tab' and normalize-space()='Learn']")).click();
    await (await run.element('[data-course=mvp]', 30000)).click();
    await (
      await run.xpath("(//*[contains(@class,'roadmap')]/li)[1]//button[normalize-space()='Start Lesson']")
    ).click();
    // The first step taught and waiting: a resume builds nothing and asks the model nothing.
    await run.element('#lesson-step-1 button[aria-label="Continue to next step"]', 30000);
    await (await radio('Create')).click();

    for (const glanceMs of [50, 150, 1000]) {
      const reply = `The answer after ${glanceMs} ms of Learn.`;
      cloud.queueChat({ ...textReply(reply), thinkMs: THINK_MS });
      const input = await run.element('textarea[aria-label="Message input"]');
      await input.click();
      await input.sendKeys(`a question, then Learn at ${glanceMs} ms`);
      const send = await run.xpath("//button[normalize-space()='Send']");
      const learn = await radio('Learn');
      await send.click();
      const sent = Date.now();
      await sleep(Math.max(0, glanceMs - (Date.now() - sent)));
      await learn.click();
      await run.waitScript(() => Boolean(document.querySelector('#lesson-step-1')), "the lesson's chat");
      await (await radio('Create')).click();
      await run
        .waitScript(
          (text) => document.querySelector('.list')?.innerText.includes(text),
          `"${reply}" in Create`,
          30000,
          reply,
        )
        .catch(async (e) => {
          const shown = await run.exec(() => document.querySelector('.list')?.innerText ?? '').catch(() => '');
          throw new Error(`${e.message}; Create shows: ${shown.slice(-400)}`);
        });
      // The next send comes after the engine's 2 s between chats, the model's think included.
      await run.waitScript(
        () => !document.querySelector('button[aria-label="Stop generating"]'),
        'the reply to end',
        30000,
      );
    }
    assert.doesNotMatch(await run.exec(() => document.body.innerText), /Too many requests/);
    assert.deepEqual(faults(run.consoleLines()), []);
  });
});
