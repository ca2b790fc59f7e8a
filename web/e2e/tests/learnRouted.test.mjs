// Lessons in the application with the engine played by a routed WebSocket: the Learn
// screen, the roadmap, step cards through a whole lesson, the set-up dialog, the lesson
// strip and the celebration.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { holdClock, openPage, waitFor } from '../harness.mjs';
import { suiteHarness } from '../suite.mjs';

const USER = { id: 7, name: 'Saved User', email: 'saved@example.com', beta_lessons: false };
const SCRIPT = {
  config: { first_run_complete: true, selected_daw: 'ableton', app_mode: 'learn' },
  auth: { token: 'saved-tok', user: JSON.stringify(USER) },
  commands: { start_server: { result: 1234 }, check_connections: { result: { velarion: true } } },
};

const course = (id, title, total, completed, difficulty) => ({
  id,
  title,
  description: `About ${title}`,
  difficulty,
  tag: 'full',
  active: false,
  lesson_ids: [],
  lessons_available: total,
  lessons_total: total,
  lessons_completed: completed,
});

const PROGRESS = {
  skills_completed: 1,
  skills_total: 10,
  completed_skill_ids: ['daw_orientation'],
  lessons_completed: 1,
  completed_lesson_ids: ['A1'],
  next_skills: [{ id: 'eq_basics', name: 'EQ Basics' }],
  streak: 3,
  active_course: '',
};

const STATE = {
  type: 'education_state',
  available: true,
  progress: PROGRESS,
  active_lesson: null,
  courses: [
    course('A', 'Course A', 3, 1, 'beginner'),
    course('B', 'Course B', 1, 0, 'intermediate'),
    course('C', 'Course C', 0, 0, 'advanced'),
  ],
};

const roadmapLesson = (id, over = {}) => ({
  id,
  title: `Lesson ${id}`,
  description: '',
  estimated_minutes: 10,
  completed: false,
  available: true,
  skills_taught: ['eq_basics'],
  current_step: 0,
  total_steps: 4,
  position: 1,
  instrument_roles: [],
  ...over,
});

const ROADMAP = {
  type: 'course_lessons',
  course_id: 'A',
  lessons: [
    roadmapLesson('A1', { completed: true, position: 1 }),
    roadmapLesson('L', { title: 'Beat Basics', position: 2 }),
    roadmapLesson('A3', { position: 3 }),
    roadmapLesson('A4', { available: false, position: 4 }),
  ],
};

const STARTED = {
  type: 'lesson_started',
  lesson_id: 'L',
  lesson_title: 'Beat Basics',
  total_steps: 4,
  step_names: ['Kick', 'Snare', 'Hats', 'Fill'],
  step_number: 1,
  explore: false,
};

const step = (n, name, extra = {}) => ({
  type: 'lesson_step',
  lesson_id: 'L',
  step_number: n,
  total_steps: 4,
  step_name: name,
  explore: false,
  ...extra,
});
const ready = (n) => ({ type: 'lesson_step_ready', lesson_id: 'L', step_number: n, total_steps: 4 });

describe('lessons in the application (routed engine)', () => {
  const h = suiteHarness({ engine: false });
  const { open } = h;

  /** The application in its layout, with the engine played by the test. */
  async function app(options = {}) {
    const engine = { ws: null, got: [] };
    const p = await openPage(h.browser, SCRIPT, {
      app: true,
      ...options,
      route: (ws) => {
        engine.ws = ws;
        ws.onMessage((m) => engine.got.push(String(m)));
      },
    });
    open.push(p);
    await p.page.locator('[data-testid=layout]').waitFor({ timeout: 15000 });
    await waitFor(() => engine.got.includes('{"type":"get_education_state"}'), { what: 'the open sequence' });
    const send = (...frames) => {
      for (const f of frames) engine.ws.send(JSON.stringify(f));
    };
    const since = (n) => engine.got.slice(n);
    return { p, page: p.page, engine, send, since };
  }

  const tab = (page, id) => page.locator(`nav.rail [data-tab=${id}]`).click();

  async function toLesson(t) {
    const { page, send } = t;
    await tab(page, 'learn');
    send(STATE);
    await page.locator('[data-course=A]').click();
    send(ROADMAP);
    await page.locator('[data-lesson=L]').getByRole('button', { name: 'Start Lesson' }).click();
    await page.getByLabel('Message input').waitFor();
    send(STARTED);
    await page.getByRole('region', { name: 'Step 1: Kick' }).waitFor();
  }

  it('without education the Learn tab shows the hint; opening it asks for the state and, once, a sound check', async () => {
    const t = await app();
    const { page, engine, send, since } = t;
    let mark = engine.got.length;
    await tab(page, 'learn');
    const learn = page.locator('[data-testid=learn]');
    await learn.getByText('Connect to your DAW and server to access lessons.').waitFor();
    assert.equal(await learn.locator('h1').textContent(), 'Learn');
    await learn.getByText('Guided lessons to level up your production skills').waitFor();
    await waitFor(() => since(mark).length === 2, { what: 'the frames of the opening' });
    assert.deepEqual(since(mark), ['{"type":"get_education_state"}', '{"type":"sound_check"}']);

    send({ type: 'sound_check', roles: {}, daw: 'Unknown' });
    await waitFor(async () => (await t.p.get('soundCheck')) !== null, { what: 'the sound check result' });
    await tab(page, 'chat');
    mark = engine.got.length;
    await tab(page, 'learn');
    await waitFor(() => since(mark).length === 1, { what: 'the second opening' });
    send({ type: 'status' }); // a round trip, so a late sound_check would have arrived
    assert.deepEqual(since(mark), ['{"type":"get_education_state"}']);
  });

  it('course cards, the roadmap of a course, and following it', async () => {
    const { page, engine, send, since } = await app();
    await tab(page, 'learn');
    send(STATE);
    const cards = page.locator('button.course');
    await waitFor(async () => (await cards.count()) === 2, { what: 'two course cards' });
    const a = page.locator('[data-course=A]');
    const b = page.locator('[data-course=B]');
    assert.equal(await a.locator('.course-line').textContent(), '1 of 3 completed');
    assert.equal(await a.locator('.difficulty').textContent(), 'Beginner');
    assert.equal(await b.locator('.course-line').textContent(), '1 lesson');
    assert.equal(await b.locator('.difficulty').textContent(), 'Intermediate');
    await page.getByText('3-day streak').waitFor();
    assert.equal(await page.locator('.next-up b').textContent(), 'EQ Basics');

    const mark = engine.got.length;
    await a.click();
    await page.getByRole('status').getByText('Loading lessons...').waitFor();
    await waitFor(() => since(mark).includes('{"type":"get_course_lessons","course_id":"A"}'), {
      what: 'get_course_lessons',
    });
    const bar = page.getByRole('progressbar', { name: 'Course progress' });
    assert.deepEqual(await bar.evaluate((e) => ['aria-valuenow', 'aria-valuemax'].map((n) => e.getAttribute(n))), [
      '1',
      '3',
    ]);
    send(ROADMAP);
    const rows = page.locator('.roadmap > li');
    await waitFor(async () => (await rows.count()) === 4, { what: 'four roadmap rows' });
    assert.deepEqual(await rows.locator('.caption').allTextContents(), [
      'LESSON 01',
      'LESSON 02',
      'LESSON 03',
      'LESSON 04',
    ]);
    assert.deepEqual(await rows.evaluateAll((lis) => lis.map((li) => li.querySelector('.dot.pulse') !== null)), [
      false,
      true,
      false,
      false,
    ]);
    const fourth = rows.nth(3);
    assert.equal(await fourth.getByRole('img', { name: 'Locked' }).count(), 1);
    assert.equal(await fourth.getByRole('button').count(), 0);
    assert.equal(await rows.nth(0).getByRole('button').textContent(), 'Review');
    // The upcoming third lesson shows no skill tags; the next one does.
    assert.equal(await rows.nth(2).locator('.skill').count(), 0);
    assert.equal(await rows.nth(1).locator('.skill').textContent(), 'EQ Basics');

    const before = engine.got.length;
    await page.getByRole('button', { name: 'Follow this course' }).click();
    await page.getByText('Following', { exact: true }).waitFor({ timeout: 1000 });
    await waitFor(() => since(before).length === 1, { what: 'select_course' });
    assert.deepEqual(since(before), ['{"type":"select_course","course_id":"A"}']);

    // A lesson completed meanwhile: the roadmap is fetched again, without the spinner.
    const refetch = engine.got.length;
    send({ ...STATE, progress: { ...PROGRESS, lessons_completed: 2 } });
    await waitFor(() => since(refetch).includes('{"type":"get_course_lessons","course_id":"A"}'), {
      what: 'the roadmap fetched again',
    });
    assert.equal(await page.getByText('Loading lessons...').count(), 0);
    const lessons = ROADMAP.lessons.map((l, i) => (i === 1 ? { ...l, completed: true } : l));
    send({ ...ROADMAP, lessons });
    await waitFor(async () => (await rows.nth(1).getByRole('button').textContent()) === 'Review', {
      what: 'the second lesson completed',
    });

    await page.getByRole('button', { name: 'Courses' }).click();
    await waitFor(async () => (await cards.count()) === 2, { what: 'the list again' });
  });

  it('a lesson step by step: building, teaching, waiting, advance words, explore and the last step', async () => {
    const t = await app();
    const { page, engine, send, since } = t;
    await tab(page, 'learn');
    send(STATE);
    await page.locator('[data-course=A]').click();
    send(ROADMAP);
    let mark = engine.got.length;
    await page.locator('[data-lesson=L]').getByRole('button', { name: 'Start Lesson' }).click();
    await waitFor(() => since(mark).includes('{"type":"lesson_start","lesson_id":"L"}'), { what: 'lesson_start' });
    await page.getByLabel('Message input').waitFor();

    send(STARTED);
    const card1 = page.getByRole('region', { name: 'Step 1: Kick' });
    await card1.waitFor();
    assert.equal(await card1.getAttribute('id'), 'lesson-step-1');
    assert.equal(await card1.getAttribute('aria-busy'), 'true');
    await page.locator('.lesson-card').getByText('4 steps').waitFor();
    const building = card1.getByRole('button', { name: 'Executing recipe, please wait' });
    assert.match(await building.textContent(), /Setting up\.\.\./);
    assert.equal(await building.isDisabled(), true);
    send({ type: 'chat_start' }, { type: 'chat_chunk', content: 'Put a kick on every beat.' });
    await card1.getByText('Put a kick on every beat.').waitFor();
    assert.equal(await card1.getByText('Setting up...').count(), 0);
    send({ type: 'chat_end' }, ready(1));
    const go = card1.getByRole('button', { name: 'Continue to next step' });
    await go.waitFor();
    assert.equal(await go.textContent(), 'Continue');
    assert.equal(await card1.getAttribute('aria-busy'), null);
    mark = engine.got.length;
    await go.click();
    await waitFor(() => since(mark).length === 1, { what: 'lesson_advance' });
    assert.deepEqual(since(mark), ['{"type":"lesson_advance","lesson_id":"L"}']);
    assert.equal(await go.count(), 0);

    // Typed advance words while waiting.
    send(step(2, 'Snare'), ready(2));
    const card2 = page.getByRole('region', { name: 'Step 2: Snare' });
    await card2.getByRole('button', { name: 'Continue to next step' }).waitFor();
    assert.equal(await card1.locator('.badge').textContent(), '✓');
    const input = page.getByLabel('Message input');
    mark = engine.got.length;
    await input.fill("  Let's Go ");
    await input.press('Enter');
    await waitFor(() => since(mark).length === 1, { what: 'the advance' });
    assert.deepEqual(since(mark), ['{"type":"lesson_advance","lesson_id":"L"}']);
    assert.equal((await t.p.get('messages')).filter((m) => m.role === 'user').length, 0);
    send(ready(2));
    await card2.getByRole('button', { name: 'Continue to next step' }).waitFor();
    mark = engine.got.length;
    await input.fill('go!');
    await input.press('Enter');
    await waitFor(() => since(mark).length === 1, { what: 'the chat' });
    assert.deepEqual(JSON.parse(since(mark)[0]), { type: 'chat', content: 'go!', conversation_id: 'default' });

    // An explore step: "next" is chat, "Done" advances; the footer reads "I'm Done".
    send(step(3, 'Hats', { explore: true }), ready(3));
    const card3 = page.getByRole('region', { name: 'Step 3: Hats' });
    const done = card3.getByRole('button', { name: 'Mark explore step as complete and continue' });
    await done.waitFor();
    assert.equal(await done.textContent(), "I'm Done");
    await card3.getByText('YOUR TURN').waitFor();
    mark = engine.got.length;
    await input.fill('next');
    await input.press('Enter');
    await waitFor(() => since(mark).length === 1, { what: 'the chat' });
    assert.equal(JSON.parse(since(mark)[0]).type, 'chat');
    await input.fill('Done');
    await input.press('Enter');
    await waitFor(() => since(mark).length === 2, { what: 'the advance' });
    assert.equal(since(mark)[1], '{"type":"lesson_advance","lesson_id":"L"}');

    // The last step: "Complete Lesson", unless it is an explore step.
    send(step(4, 'Fill'), ready(4));
    const card4 = page.getByRole('region', { name: 'Step 4: Fill' });
    const complete = card4.getByRole('button', { name: 'Complete lesson' });
    await complete.waitFor();
    assert.equal(await complete.textContent(), 'Complete Lesson');
    send(step(4, 'Fill', { explore: true }), ready(4));
    const cards4 = page.locator('#lesson-step-4');
    await waitFor(async () => (await cards4.count()) === 2, { what: 'the second card of step 4' });
    // Both cards stand for the current step: each offers the explore footer.
    const explore = page.getByRole('button', { name: 'Mark explore step as complete and continue' });
    await waitFor(async () => (await explore.count()) === 2, { what: "I'm Done on the last step" });
    // (The context panel's own lesson footer is not the chat's.)
    assert.equal(await page.locator('section.chat').getByRole('button', { name: 'Complete lesson' }).count(), 0);
  });

  it('a failed step offers retry and skip; catch-up writes its progress on the intro card', async () => {
    const t = await app();
    const { page, engine, send, since } = t;
    await toLesson(t);
    const card1 = page.getByRole('region', { name: 'Step 1: Kick' });

    send({ type: 'lesson_recipe_error', lesson_id: 'L', step_number: 1, message: 'boom', can_retry: true });
    await card1.getByRole('alert').getByText('boom').waitFor();
    let mark = engine.got.length;
    await card1.getByRole('button', { name: 'Retry this step' }).click();
    await waitFor(() => since(mark).length === 1, { what: 'the retry' });
    // A retry asks for the step to be built again, which a resume never does.
    assert.deepEqual(since(mark), ['{"type":"lesson_start","lesson_id":"L","retry":true}']);
    await card1.getByRole('button', { name: 'Executing recipe, please wait' }).waitFor();

    send({ type: 'lesson_recipe_error', lesson_id: 'L', step_number: 1, message: 'boom', can_retry: true });
    const skip = card1.getByRole('button', { name: 'Skip this step and continue' });
    assert.equal(await skip.textContent(), 'Skip this step');
    mark = engine.got.length;
    await skip.click();
    await waitFor(() => since(mark).length === 1, { what: 'the skip' });
    assert.deepEqual(since(mark), ['{"type":"lesson_advance","lesson_id":"L","skip":true}']);

    // A failure of another step changes nothing.
    send(ready(1), { type: 'lesson_recipe_error', lesson_id: 'L', step_number: 3, message: 'other' });
    await card1.getByRole('button', { name: 'Continue to next step' }).waitFor();
    send({ type: 'status' });
    assert.equal(await page.getByRole('alert').filter({ hasText: 'other' }).count(), 0);
    assert.equal((await t.p.get('education')).active_lesson.phase, 'waiting');

    const pill = page.locator('.lesson-card .pill');
    const lines = [
      [{ type: 'lesson_catchup_start', lesson_id: 'L', total_steps: 4 }, 'Setting up previous steps...'],
      [
        { type: 'lesson_catchup_progress', lesson_id: 'L', step: 1, step_name: 'Beat', total_steps: 3 },
        'Setting up: Beat (1/3)',
      ],
      [{ type: 'lesson_catchup_end', lesson_id: 'L', success: true }, '4 steps'],
      [
        { type: 'lesson_catchup_end', lesson_id: 'L', success: false, error: 'Step "Beat" failed: x' },
        'Setup failed: Step "Beat" failed: x',
      ],
    ];
    for (const [frame, text] of lines) {
      send(frame);
      await waitFor(async () => (await pill.textContent()) === text, { what: `the line "${text}"` });
    }
  });

  it('recovery shows its own placeholder; the listen prompt shows while waiting or failed, never while building', async () => {
    const t = await app();
    const { page, send } = t;
    await toLesson(t);
    send({ ...STARTED, listen_prompt: 'the low thump' });
    const card = page.getByRole('region', { name: 'Step 1: Kick' });
    const prompt = card.getByRole('status', { name: 'Listen prompt' });
    await card.getByRole('button', { name: 'Executing recipe, please wait' }).waitFor();
    assert.equal(await prompt.count(), 0);
    send({ type: 'lesson_recovery_start', lesson_id: 'L', step_number: 1 });
    const adjusting = card.getByRole('button', { name: 'Adjusting session, please wait' });
    await adjusting.waitFor();
    assert.match(await adjusting.textContent(), /Noticed some changes, adjusting\.\.\./);
    assert.equal(await card.getByRole('img', { name: 'Adjusting session' }).count(), 1);
    assert.equal(await card.getAttribute('aria-busy'), 'true');
    assert.equal(await prompt.count(), 0);
    // Teaching text replaces the recovery placeholder.
    send({ type: 'chat_start' }, { type: 'chat_chunk', content: 'Fixed the kick.' }, { type: 'chat_end' });
    await card.getByText('Fixed the kick.').waitFor();
    assert.equal(await adjusting.count(), 0);
    send(ready(1));
    await prompt.getByText('the low thump').waitFor();
    send({ type: 'lesson_recipe_error', lesson_id: 'L', step_number: 1, message: 'boom' });
    await card.getByRole('alert').waitFor();
    assert.equal(await prompt.count(), 1);
  });

  it('a completed lesson is celebrated for 8 s and asks for the state; leaving shows nothing', async () => {
    const t = await app({ clock: true });
    const { page, engine, send, since } = t;
    await toLesson(t);
    const mark = engine.got.length;
    await holdClock(page);
    send({ type: 'lesson_complete', lesson_id: 'L', skills_earned: ['eq_basics'] });
    const dialog = page.getByRole('dialog', { name: 'Lesson Complete!' });
    await dialog.waitFor();
    await dialog.getByText('EQ Basics').waitFor();
    await dialog.getByText('You completed "Beat Basics"').waitFor();
    assert.ok(since(mark).includes('{"type":"get_education_state"}'));
    await page.clock.runFor(7000);
    assert.equal(await dialog.isVisible(), true);
    await page.clock.resume();
    await page.clock.runFor(1500);
    await dialog.waitFor({ state: 'detached' });
    // Dismissed by itself, it shows the Learn screen.
    await page.locator('[data-testid=learn]').waitFor();

    // Leaving a lesson clears it without a celebration.
    await tab(page, 'chat');
    send(STARTED);
    await page.getByRole('button', { name: 'Leave lesson' }).click();
    await page
      .getByRole('dialog', { name: 'Leave lesson confirmation' })
      .getByRole('button', { name: 'Leave', exact: true })
      .click();
    await waitFor(() => engine.got.includes('{"type":"lesson_leave"}'), { what: 'lesson_leave' });
    send(STATE);
    await waitFor(async () => (await t.p.get('education')).active_lesson === null, { what: 'no lesson' });
    await page.clock.runFor(100);
    assert.equal(await page.locator('[data-testid=celebration]').count(), 0);
  });

  it('a next lesson known at appearance keeps the celebration 12 s, one found later 8 s; Next starts it', async () => {
    const t = await app({ clock: true });
    const { page, engine, send, since } = t;
    const following = { ...STATE, progress: { ...PROGRESS, active_course: 'A' } };
    const next = roadmapLesson('N', { title: 'Groove', description: 'Swing it', total_steps: 5, position: 3 });
    const courseReply = { ...ROADMAP, lessons: [roadmapLesson('L', { completed: true }), next] };
    const dialog = page.getByRole('dialog', { name: 'Lesson Complete!' });
    const nextButton = dialog.getByRole('button', { name: 'Next: Groove →' });

    // Known when the overlay appears: 12 s.
    await tab(page, 'chat');
    send(following, STARTED);
    await page.getByRole('region', { name: 'Step 1: Kick' }).waitFor();
    await page.evaluate((n) => window.__velarionTest.set('nextCourseLesson', n), next);
    let mark = engine.got.length;
    await holdClock(page);
    send({ type: 'lesson_complete', lesson_id: 'L', skills_earned: [{ id: 'eq_basics', name: 'EQ Basics' }] });
    await nextButton.waitFor();
    // The lookup goes out half a second after the completion.
    await page.clock.runFor(500);
    await waitFor(() => since(mark).includes('{"type":"get_course_lessons","course_id":"A"}'), {
      what: 'the next-lesson lookup',
    });
    send(courseReply);
    await page.clock.runFor(10500);
    assert.equal(await dialog.isVisible(), true);
    mark = engine.got.length;
    await nextButton.click();
    await page.clock.resume();
    await waitFor(() => since(mark).includes('{"type":"lesson_start","lesson_id":"N"}'), { what: 'the next start' });
    await dialog.waitFor({ state: 'detached' });
    await page.getByLabel('Message input').waitFor();
    assert.equal(await t.p.get('nextCourseLesson'), null);

    // Found after the overlay appeared: the button changes, the delay stays 8 s.
    send({ ...STARTED, lesson_id: 'N', lesson_title: 'Groove' });
    await page.getByRole('region', { name: 'Step 1: Kick' }).waitFor();
    mark = engine.got.length;
    send({ type: 'lesson_complete', lesson_id: 'N', skills_earned: [] });
    await dialog.getByRole('button', { name: 'Continue' }).waitFor();
    await waitFor(() => since(mark).includes('{"type":"get_course_lessons","course_id":"A"}'), {
      what: 'the next-lesson lookup',
    });
    send({ ...courseReply, lessons: [roadmapLesson('L', { completed: true }), { ...next, id: 'N2' }] });
    await nextButton.waitFor();
    await page.clock.runFor(9500);
    await dialog.waitFor({ state: 'detached' });
    await page.locator('[data-testid=learn]').waitFor();
  });

  it('skills newly completed stand in for a record without skill names', async () => {
    const t = await app();
    const { page } = t;
    await tab(page, 'learn');
    t.send(STATE);
    await page.locator('[data-course=A]').waitFor();
    await page.evaluate(
      ([state, progress]) => {
        const test = window.__velarionTest;
        test.actions.markLessonCompleted({ lessonId: 'L', title: 'Beat Basics', skillNames: [] });
        test.set('education', {
          ...state,
          progress: { ...progress, completed_skill_ids: ['daw_orientation', 'eq_basics', 'midi_editing'] },
        });
      },
      [STATE, PROGRESS],
    );
    const dialog = page.getByRole('dialog', { name: 'Lesson Complete!' });
    await dialog.waitFor();
    assert.deepEqual(await dialog.locator('.skills li').allTextContents(), ['EQ Basics', 'MIDI Editing']);
    assert.match(await dialog.innerText(), /3 days streak/);
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  it('a lesson needing a missing drum kit shows one badge and asks before it starts', async () => {
    const { page, engine, send, since } = await app();
    await tab(page, 'learn');
    send(STATE, {
      type: 'sound_check',
      daw: 'Ableton Live',
      roles: {
        drums: {
          available: false,
          instrument: null,
          builtin: false,
          options: [
            {
              name: 'Kit One',
              builtin: false,
              free: true,
              download_url: 'https://kits.invalid/one',
              setup_notes: 'Drop it in',
            },
          ],
        },
      },
    });
    await page.locator('[data-course=A]').click();
    send({
      ...ROADMAP,
      lessons: [roadmapLesson('L', { title: 'Beat Basics', instrument_roles: ['drums', 'bass'] })],
    });
    const row = page.locator('[data-lesson=L]');
    const badges = row.locator('.need');
    await badges.first().waitFor();
    assert.deepEqual(await badges.allTextContents(), ['Needs drum kit']);
    assert.equal(await badges.innerText(), 'NEEDS DRUM KIT');

    const mark = engine.got.length;
    await row.getByRole('button', { name: 'Start Lesson' }).click();
    const dialog = page.getByRole('dialog', { name: 'Setup Needed' });
    await dialog.waitFor();
    assert.equal(await dialog.locator('li').count(), 1);
    await dialog.getByText('Kit One').waitFor();
    await dialog.getByRole('button', { name: 'Go Back' }).click();
    await dialog.waitFor({ state: 'detached' });
    send({ type: 'status' });
    assert.deepEqual(since(mark), []);

    await row.getByRole('button', { name: 'Start Lesson' }).click();
    await dialog.getByRole('button', { name: 'Start Anyway' }).click();
    await waitFor(() => since(mark).includes('{"type":"lesson_start","lesson_id":"L"}'), { what: 'lesson_start' });
    await page.getByLabel('Message input').waitFor();
  });

  /**
   * Waits for the animations that never end to be gone from the page (a spinner of a
   * moment may still turn); fails with the ones that stay.
   */
  async function noEndlessAnimation(page, where) {
    const endless = () =>
      page.evaluate(() =>
        document
          .getAnimations()
          .filter((a) => a.playState === 'running' && a.effect?.getTiming().iterations === Infinity)
          .map((a) => `${a.animationName} on .${String(a.effect.target?.className).trim().split(/\s+/).join('.')}`),
      );
    let last = [];
    await waitFor(async () => (last = await endless()).length === 0, { what: where, timeoutMs: 8000 }).catch(() => {
      assert.deepEqual(last, [], `endless animations ${where}`);
    });
  }

  it('at rest nothing animates for ever: the link dot, the next lesson, the current step, the lesson strip', async () => {
    const t = await app({ viewport: { width: 1000, height: 720 } });
    const { page, send } = t;
    await page.getByRole('status', { name: 'Server: connected' }).first().waitFor();
    await noEndlessAnimation(page, 'with the link up');
    await tab(page, 'learn');
    send(STATE);
    await page.locator('[data-course=A]').click();
    send(ROADMAP);
    await page.locator('[data-lesson=L] .dot.pulse').waitFor();
    await noEndlessAnimation(page, 'on the roadmap');
    await page.locator('[data-lesson=L]').getByRole('button', { name: 'Start Lesson' }).click();
    await page.getByLabel('Message input').waitFor();
    send(STARTED, ready(1));
    await page.locator('.segment.current').waitFor();
    await noEndlessAnimation(page, 'in a lesson');
    await tab(page, 'settings');
    await page.getByRole('button', { name: 'Open lesson progress' }).waitFor();
    await noEndlessAnimation(page, 'with the lesson strip');
  });

  for (const [width, testid] of [
    [1000, 'context-panel'],
    [700, 'context-drawer'],
  ]) {
    it(`on another tab the lesson strip opens the ${testid.replace('context-', 'context ')} (${width} px)`, async () => {
      const { page, engine, send, since } = await app({ viewport: { width, height: 720 } });
      send({
        ...STATE,
        active_lesson: {
          lesson_id: 'L',
          title: 'Beat Basics',
          step: 2,
          total: 4,
          step_names: ['Kick', 'Snare', 'Hats', 'Fill'],
        },
      });
      await tab(page, 'settings');
      const strip = page.getByRole('button', { name: 'Open lesson progress' });
      const status = strip.getByRole('status', { name: 'Lesson progress: Beat Basics, Snare (2 of 4)' });
      await status.waitFor();
      assert.equal(await status.locator('.count').textContent(), '2/4');
      assert.equal(await page.locator(`[data-testid=${testid}]`).count(), 0);
      await strip.click();
      await page.locator(`[data-testid=${testid}]`).waitFor();
      // The drawer is modal: a click on its backdrop closes it before the rail is used again.
      if (testid === 'context-drawer') {
        await page.locator('.overlay').click({ position: { x: 5, y: 5 } });
        await page.locator(`[data-testid=${testid}]`).waitFor({ state: 'detached' });
      }
      // The Learn screen's banner continues in the chat without a frame of its own.
      await tab(page, 'learn');
      const banner = page.locator('[data-testid=active-lesson]');
      await banner.getByText('Step 2 of 4').waitFor();
      const mark = engine.got.length;
      await banner.getByRole('button', { name: 'Continue' }).click();
      await page.getByLabel('Message input').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Open lesson progress' }).count(), 0);
      assert.deepEqual(
        since(mark).filter((f) => !f.includes('get_education_state')),
        [],
      );
    });
  }
});
