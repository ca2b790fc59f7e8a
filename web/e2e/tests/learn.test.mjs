// Lessons against the real engine (Strudel) and the fake model: the Learn screen shows the
// engine's catalogue, and the first lesson of a course runs to its first Continue.
import { after, afterEach, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { WEB_DIR, openPage, startHarness, textReply, waitFor } from '../harness.mjs';
import { suiteHarness } from '../suite.mjs';

const USER = { id: 7, name: 'Saved User', email: 'saved@example.com', beta_lessons: false };
const SCRIPT = {
  config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'learn' },
  auth: { token: 'saved-tok', user: JSON.stringify(USER) },
};

// The application as a user sees it, on the Learn tab once the engine's education state is in.
async function openLearnPanel(h) {
  const p = await openPage(h.browser, SCRIPT, { app: true });
  h.open.push(p);
  await p.page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
  await p.page.getByRole('tab', { name: 'Learn' }).click();
  await waitFor(async () => (await p.get('education')).available === true, { what: 'the education state' });
  return p;
}

describe('lessons with the engine', () => {
  const h = suiteHarness({}, { resetCloud: true });
  const learnPanel = () => openLearnPanel(h);

  it("the Learn panel shows the engine's courses", async () => {
    const p = await learnPanel();
    const learn = p.page.locator('[data-testid=learn]');
    assert.equal(await learn.locator('h1').textContent(), 'Learn');
    await learn.getByText('Guided lessons to level up your production skills').waitFor();
    const want = (await p.get('education')).courses.filter((c) => c.lessons_total > 0).map((c) => c.title);
    assert.ok(want.length > 0);
    await waitFor(async () => (await learn.locator('.course-title').count()) === want.length, {
      what: 'the course cards',
    });
    assert.deepEqual(await learn.locator('.course-title').allTextContents(), want);
    const sent = p.frames.map((f) => f.text);
    assert.ok(sent.includes('{"type":"sound_check"}'), sent.join('\n'));
  });

  it('the Strudel roadmap speaks of Strudel: no DAW skill name, no faders', async () => {
    const p = await learnPanel();
    const { page } = p;
    await page.locator('[data-course=mvp]').click();
    const rows = page.locator('.roadmap > li');
    await rows.nth(3).waitFor({ timeout: 10000 });
    assert.deepEqual(await rows.first().locator('.skill').allTextContents(), ['Strudel Orientation']);
    const text = await page.locator('.roadmap').innerText();
    assert.match(text, /Your First Mix/);
    assert.doesNotMatch(text, /DAW|fader/i);
  });

  it('the first lesson of course "mvp" runs to its first Continue', async () => {
    const p = await learnPanel();
    const { page } = p;
    await page.locator('[data-course=mvp]').click();
    const first = page.locator('.roadmap > li').first();
    await first.getByRole('button', { name: 'Start Lesson' }).click({ timeout: 10000 });
    const card = page.locator('#lesson-step-1');
    await card.getByRole('button', { name: 'Continue to next step' }).waitFor({ timeout: 30000 });
    assert.equal(await card.getByRole('button', { name: 'Continue to next step' }).textContent(), 'Continue');
    const list = await p.get('messages');
    assert.deepEqual(
      list.filter((m) => m.content.startsWith('Error:')).map((m) => m.content),
      [],
    );
    assert.equal((await p.get('education')).active_lesson.phase, 'waiting');
  });
});

// Its own engine: the lesson's step is built and taught in this test, not resumed from another.
describe('a lesson chat reloaded with the engine', () => {
  const h = suiteHarness({}, { resetCloud: true });

  it("a reloaded lesson chat shows its step's teaching text and the learner's question", async () => {
    h.cloud.queueChat(textReply('The kick ', 'is the heartbeat.'), textReply('It marks every beat.'));
    const p = await openLearnPanel(h);
    const { page } = p;
    await page.locator('[data-course=mvp]').click();
    await page.locator('.roadmap > li').first().getByRole('button', { name: 'Start Lesson' }).click({ timeout: 10000 });
    const card = page.locator('#lesson-step-1');
    await card.getByRole('button', { name: 'Continue to next step' }).waitFor({ timeout: 30000 });
    const input = page.getByLabel('Message input');
    await input.fill('Why the kick?');
    await input.press('Enter');
    await card.getByText('It marks every beat.').waitFor({ timeout: 15000 });

    await page.reload();
    await page.waitForFunction(() => window.__velarionTest !== undefined);
    const again = page.locator('#lesson-step-1');
    await again.getByText('The kick is the heartbeat.').waitFor({ timeout: 15000 });
    await again.getByText('Why the kick?').waitFor();
    await again.getByText('It marks every beat.').waitFor();
    assert.equal(
      h.cloud.requests.filter((r) => r.path === '/api/v1/chat/stream').length,
      2,
      'the reload asked the model',
    );
  });
});

describe('a lesson completed with the engine', () => {
  let h;
  const open = [];
  before(async () => {
    h = await startHarness({ engineArgs: ['-lessons', path.join(WEB_DIR, 'e2e/fixtures/lessons')] });
  });
  afterEach(async () => {
    while (open.length > 0) await open.pop().close();
  });
  after(async () => {
    await h?.stop();
  });

  it('the celebration lists the skills the engine reports after a completion that names none', async () => {
    const p = await openPage(h.browser, SCRIPT, { app: true });
    open.push(p);
    const { page } = p;
    await page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
    await waitFor(async () => (await p.get('education')).available === true, { what: 'the education state' });
    await p.act('startLessonInChat', 'skills_after_completion', 'Shaping a Tone', 'Set a tempo and hear it.', 1);
    await page.locator('#lesson-step-1').getByRole('button', { name: 'Complete lesson' }).click({ timeout: 30000 });
    const dialog = page.getByRole('dialog', { name: 'Lesson Complete!' });
    await dialog.waitFor();
    const frames = p.received.map((f) => JSON.parse(f.text));
    const complete = frames.findIndex((m) => m.type === 'lesson_complete');
    assert.deepEqual(frames[complete].skills_earned, []);
    // The engine's progress report comes after the completion; its order is the list's order.
    const report = frames.slice(complete).find((m) => m.type === 'education_state');
    const ids = report.progress.completed_skill_ids.filter((id) => ['tone_shaping', 'filter_sweep'].includes(id));
    assert.equal(ids.length, 2, JSON.stringify(report.progress));
    const names = { tone_shaping: 'Tone Shaping', filter_sweep: 'Filter Sweep' };
    await waitFor(async () => (await dialog.locator('.skills li').count()) === 2, { what: 'the skills' });
    assert.deepEqual(
      await dialog.locator('.skills li').allTextContents(),
      ids.map((id) => names[id]),
    );
  });
});
