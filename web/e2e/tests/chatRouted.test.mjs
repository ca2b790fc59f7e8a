// The chat screen with the engine played by a routed WebSocket: messages the real engine
// does not send (retryable errors, active lessons, tool data it does not carry).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, startHarness, waitFor } from '../harness.mjs';

const CHAT_PAGE = 'e2e/pages/chat.html';
const LEARN = { first_run_complete: true, selected_daw: 'strudel', app_mode: 'learn' };

async function routedChat(h, config = LEARN) {
  const engine = { ws: null, got: [] };
  const p = await openPage(
    h.browser,
    { config },
    {
      path: CHAT_PAGE,
      route: (ws) => {
        engine.ws = ws;
        ws.onMessage((m) => engine.got.push(String(m)));
      },
    },
  );
  await waitFor(() => engine.got.includes('{"type":"get_education_state"}'), { what: 'the open sequence' });
  const send = (...frames) => {
    for (const f of frames) engine.ws.send(JSON.stringify(f));
  };
  return { p, page: p.page, engine, send };
}

const types = (engine) => engine.got.map((t) => JSON.parse(t).type);

const LESSON = {
  type: 'education_state',
  available: true,
  active_lesson: {
    lesson_id: 'beat_basics',
    title: 'Beat Basics',
    step: 2,
    total: 4,
    step_names: ['Kick', 'Snare', 'Hats', 'Fill'],
    step_name: 'Snare',
    phase: 'waiting',
  },
};

describe('chat screen with a routed engine', () => {
  let h;
  before(async () => {
    h = await startHarness({ engine: false });
  });
  after(async () => {
    await h?.stop();
  });

  it('a retryable error offers Retry, which re-sends the chat in place of the error', async () => {
    const { p, page, engine, send } = await routedChat(h);
    try {
      await page.getByLabel('Message input').fill('hi');
      await page.getByLabel('Message input').press('Enter');
      const chat = '{"type":"chat","content":"hi","conversation_id":"default"}';
      await waitFor(() => engine.got.includes(chat), { what: 'the chat frame' });
      send({ type: 'chat_start' }, { type: 'error', message: 'x', retryable: true });
      const retry = page.getByRole('button', { name: 'Retry' });
      await retry.waitFor();
      await page.locator('.assistant', { hasText: 'Error: x' }).waitFor();
      await retry.click();
      await waitFor(() => engine.got.filter((t) => t === chat).length === 2, { what: 'the chat sent again' });
      await page.locator('.assistant', { hasText: 'Error: x' }).waitFor({ state: 'detached' });
      assert.equal(await page.locator('.user').count(), 1);
      const list = await p.get('messages');
      assert.deepEqual(
        list.filter((m) => m.role === 'user').map((m) => m.content),
        ['hi'],
      );
      assert.equal(
        list.some((m) => m.content.startsWith('Error:')),
        false,
      );
    } finally {
      await p.close();
    }
  });

  it('an active lesson shows the lesson header; Leave asks first, Escape keeps the lesson', async () => {
    const { p, page, engine, send } = await routedChat(h);
    try {
      send(LESSON);
      const pill = page.getByLabel('Step 2 of 4');
      await pill.waitFor();
      assert.equal(await pill.textContent(), '2/4');
      const bar = page.getByRole('progressbar', { name: 'Lesson progress' });
      const rail = page.getByRole('group', { name: 'Lesson steps' });
      assert.equal(await rail.locator('.segment').count(), 4);
      assert.equal(await bar.locator('button').count(), 0);
      assert.deepEqual(await bar.evaluate((r) => [r.getAttribute('aria-valuenow'), r.getAttribute('aria-valuemax')]), [
        '2',
        '4',
      ]);
      assert.deepEqual(await rail.locator('.segment').evaluateAll((s) => s.map((b) => b.getAttribute('aria-label'))), [
        'Go to step 1: Kick',
        'Go to step 2: Snare',
        'Go to step 3: Hats',
        'Go to step 4: Fill',
      ]);
      // With the list empty, the link up and Strudel ready, the lesson resumes once.
      await waitFor(() => engine.got.includes('{"type":"lesson_start","lesson_id":"beat_basics"}'), {
        what: 'the resumption',
      });

      await page.getByRole('button', { name: 'Leave lesson' }).click();
      const dialog = page.getByRole('dialog', { name: 'Leave lesson confirmation' });
      await dialog.getByText('Leave this lesson?').waitFor();
      await dialog.getByText('Your progress is saved. You can resume anytime.').waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.ok(!types(engine).includes('lesson_leave'));

      await page.getByRole('button', { name: 'Leave lesson' }).click();
      await page.mouse.click(5, 5); // the backdrop ignores clicks
      assert.equal(await dialog.isVisible(), true);
      await dialog.getByRole('button', { name: 'Leave', exact: true }).click();
      await waitFor(() => engine.got.includes('{"type":"lesson_leave"}'), { what: 'lesson_leave' });
      await page.getByRole('status', { name: 'Server: connected' }).waitFor();
      assert.equal(types(engine).filter((t) => t === 'lesson_start').length, 1);
    } finally {
      await p.close();
    }
  });

  it('a step card takes in its teaching and the follow-up thread after a question', async () => {
    const { p, page, engine, send } = await routedChat(h);
    try {
      send(LESSON);
      await waitFor(() => types(engine).includes('lesson_start'), { what: 'the resumption' });
      send(
        { type: 'chat_start' },
        { type: 'chat_chunk', content: 'Put the snare on **2 and 4**.' },
        { type: 'tool_use_start', tool: 'write_midi_grid', tool_use_id: 't1' },
        {
          type: 'tool_result',
          tool: 'write_midi_grid',
          result: {
            status: 'ok',
            data: { rows: [{ label: 'SN', pattern: '|....x...|' }], note_count: 2, bar_count: 1 },
          },
        },
        { type: 'chat_end' },
      );
      const step2 = page.getByRole('region', { name: 'Step 2: Snare' });
      await step2.getByText('2 and 4').waitFor();
      assert.equal(await page.locator('#lesson-step-2').count(), 1);
      assert.equal(await page.getByRole('region', { name: 'Step 1: Kick' }).count(), 1);
      const grid = step2.getByRole('img', { name: 'Pattern: 2 notes, 1 bar' });
      await grid.waitFor();
      assert.equal(await grid.locator('.row').textContent(), 'SN |....x...|');
      await step2.getByRole('button', { name: 'Tool activity: Writing pattern' }).waitFor();

      await page.getByLabel('Message input').fill('why?');
      await page.getByLabel('Message input').press('Enter');
      send({ type: 'chat_start' }, { type: 'chat_chunk', content: 'Because the backbeat.' }, { type: 'chat_end' });
      const thread = step2.getByRole('log', { name: 'Follow-up discussion' });
      await thread.getByText('Because the backbeat.').waitFor();
      assert.equal(await thread.locator('.question').textContent(), 'why?');
      // Everything of the step sits inside its card, nothing in the main list.
      assert.equal(await page.locator('.list > .user, .list > .assistant').count(), 0);

      // A long answer scrolls the area to its bottom; the rail brings step 1's card back to the top.
      send(
        { type: 'chat_start' },
        { type: 'chat_chunk', content: Array.from({ length: 60 }, (_, i) => `Line ${i}.`).join('\n\n') },
        { type: 'chat_end' },
      );
      await thread.getByText('Line 59.').waitFor();
      const area = page.locator('.area');
      await waitFor(() => area.evaluate((a) => a.scrollTop > 0 && a.scrollTop + a.clientHeight >= a.scrollHeight - 2), {
        what: 'the jump to the bottom',
      });
      // Entries that arrived rise into view: the jump is measured once nothing in the area moves.
      await page.waitForFunction(() =>
        document
          .querySelector('.area')
          .getAnimations({ subtree: true })
          .every((a) => a.playState !== 'running'),
      );
      await page.getByRole('button', { name: 'Go to step 1: Kick' }).click();
      await waitFor(
        () =>
          page.evaluate(() => {
            const a = document.querySelector('.area').getBoundingClientRect().top;
            const c = document.querySelector('#lesson-step-1').getBoundingClientRect().top;
            return Math.abs(c - a) < 2;
          }),
        { what: 'step 1 at the top of the area' },
      );
      assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0);
      // Step 3 has no card in the list: its segment scrolls nothing. The smooth scroll to step 1
      // may still be settling its last pixel, so the baseline is read once it holds still: a
      // smooth scroll moves on every painted frame, so three frames without a move end it.
      const before = await area.evaluate(
        (a) =>
          new Promise((resolve) => {
            let last = a.scrollTop;
            let still = 0;
            const tick = () => {
              if (a.scrollTop !== last) {
                last = a.scrollTop;
                still = 0;
              } else if (++still === 3) {
                resolve(last);
                return;
              }
              requestAnimationFrame(tick);
            };
            requestAnimationFrame(tick);
          }),
      );
      await page.getByRole('button', { name: 'Go to step 3: Hats' }).click();
      assert.equal(await area.evaluate((a) => a.scrollTop), before);
    } finally {
      await p.close();
    }
  });

  it('tool data draws track strips, piano rolls and the connection-trouble line; unsafe colours draw the accent', async () => {
    const { p, page, send } = await routedChat(h, { ...LEARN, app_mode: 'create' });
    try {
      send(
        { type: 'chat_start' },
        { type: 'tool_use_start', tool: 'get_tracks', tool_use_id: 't1' },
        {
          type: 'tool_result',
          tool: 'get_tracks',
          result: {
            status: 'ok',
            data: {
              tracks: [
                { name: 'Drums', type: 'midi', device: 'Kit', color: '#ff0000', volume_db: -6, is_armed: true },
                { name: 'Bass', type: 'midi', color: 'red; position: fixed', volume_db: -5.9, is_muted: true },
                { name: 'Pad', type: 'audio', color: 'url(https://example.org/x)' },
              ],
            },
          },
        },
        { type: 'tool_use_start', tool: 'generate_arpeggio', tool_use_id: 't2' },
        {
          type: 'tool_result',
          tool: 'generate_arpeggio',
          result: {
            status: 'ok',
            data: {
              rows: [{ pitch: 'C4', cells: ['normal', 'empty', 'accent', 'ghost'] }],
              note_count: 3,
              key_signature: 'C minor',
            },
          },
        },
        { type: 'tool_use_start', tool: 'set_tempo', tool_use_id: 't3' },
        { type: 'tool_result', tool: 'set_tempo', result: { status: 'error', message: 'Connection refused' } },
        { type: 'chat_end' },
      );
      const strip = page.getByRole('list', { name: 'Tracks' });
      await strip.waitFor();
      const rows = await strip
        .locator('li')
        .evaluateAll((ls) =>
          ls.map((l) => [
            l.getAttribute('aria-label'),
            getComputedStyle(l.querySelector('.bar')).backgroundColor,
            l.querySelector('.fill')?.style.width ?? null,
          ]),
        );
      const accent = 'rgb(130, 163, 115)';
      assert.deepEqual(rows, [
        ['Drums, midi, armed, -6.0 dB', 'rgb(255, 0, 0)', '84%'],
        ['Bass, midi, muted, -5.9 dB', accent, '84%'],
        ['Pad, audio', accent, null],
      ]);
      assert.equal(await page.locator('.track .bar[style*="position"]').count(), 0);
      const roll = page.getByRole('img', { name: 'Piano Roll: 3 notes, C minor' });
      assert.deepEqual(await roll.locator('.cell').evaluateAll((cs) => cs.map((c) => c.className.split(' ')[1])), [
        'normal',
        'empty',
        'accent',
        'ghost',
      ]);
      const trouble = page.getByRole('alert').filter({ hasText: 'Lost connection to your DAW' });
      assert.equal(
        (await trouble.textContent()).trim(),
        "Lost connection to your DAW. Check that it's running and the controller script is loaded.",
      );
      const group = page.getByRole('button', { name: /^Tool activity: / });
      assert.equal(await group.count(), 1);
      assert.match(await group.getAttribute('class'), /failed/);
    } finally {
      await p.close();
    }
  });

  it('a right-click on a reply opens the report about it instead of the window menu; the theme sets the accent', async () => {
    const { p, page, send } = await routedChat(h);
    try {
      // The thinking dots show until the reply's first text arrives.
      send({ type: 'chat_start' });
      const dots = page.getByRole('status', { name: 'AI is thinking' });
      await dots.waitFor();
      send({ type: 'chat_chunk', content: 'Flag me' });
      await dots.waitFor({ state: 'detached' });
      send({ type: 'chat_end' });
      const reply = page.locator('.assistant', { hasText: 'Flag me' });
      await reply.waitFor();
      const suppressed = await reply.evaluate((el) => {
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
        el.dispatchEvent(e);
        return e.defaultPrevented;
      });
      assert.equal(suppressed, true);
      const id = (await p.get('messages')).find((m) => m.content === 'Flag me').id;
      assert.equal(await page.locator('section.chat').getAttribute('data-report-open'), id);
      // The screen hosts the report dialog, with the flagged reply in it.
      const reportDialog = page.getByRole('dialog', { name: 'Report Issue' });
      await reportDialog.getByText('Flagged message').waitFor();
      await reportDialog.getByRole('button', { name: 'Close' }).click();
      await reportDialog.waitFor({ state: 'detached' });
      // The lesson theme sets the screen's accent.
      const accent = () =>
        page.locator('section.chat').evaluate((el) => getComputedStyle(el).getPropertyValue('--accent-rgb').trim());
      assert.equal(await accent(), '107, 143, 91');
      await page.evaluate(() =>
        window.__velarionTest.set('preferences', { ...window.__velarionTest.get('preferences'), lessonTheme: 'rose' }),
      );
      await waitFor(async () => (await accent()) === '255, 122, 154', { what: 'the rose accent' });
    } finally {
      await p.close();
    }
  });

  it('Create mode: session name and rename, save, share and New Chat', async () => {
    const { p, page, engine } = await routedChat(h, { ...LEARN, app_mode: 'create' });
    try {
      await page.evaluate(() => {
        window.__chatSessions.activeSession.set({ id: 'sess-1', name: '' });
        window.__chatSessions.saveState.set('unsaved');
      });
      const name = page.getByRole('button', { name: 'Untitled Session' });
      await name.click();
      const field = page.getByLabel('Session name');
      await field.fill('   ');
      await field.press('Enter');
      await name.click();
      await field.fill('Other');
      await field.press('Escape');
      await name.click();
      await field.fill('  Night Drive ');
      await field.press('Enter');
      await waitFor(() => types(engine).includes('rename_session'), { what: 'the rename' });
      assert.deepEqual(
        engine.got.filter((t) => t.includes('rename_session')),
        ['{"type":"rename_session","session_id":"sess-1","name":"Night Drive"}'],
      );
      await page.getByRole('button', { name: 'Save session' }).click();
      await waitFor(() => engine.got.includes('{"type":"save_session"}'), { what: 'the save' });
      assert.equal(await page.getByRole('button', { name: 'Saving...' }).isDisabled(), true);

      // Share needs a sign-in and a conversation; New Chat starts over at once.
      const share = page.getByRole('button', { name: 'Share track' });
      await page.getByLabel('Message input').fill('a song');
      await page.getByLabel('Message input').press('Enter');
      await page.locator('.user', { hasText: 'a song' }).waitFor();
      assert.equal(await share.count(), 0);
      await page.evaluate(() =>
        window.__velarionTest.set('authState', {
          user: { id: 1, name: 'T', email: 't@x' },
          token: 'tok',
          loading: false,
        }),
      );
      await share.click();
      assert.equal(await page.locator('section.chat').getAttribute('data-share-open'), '');
      const shareDialog = page.getByRole('dialog', { name: 'Share Track' });
      await shareDialog.waitFor();
      await shareDialog.getByRole('button', { name: 'Close' }).click();
      await shareDialog.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'New Chat' }).click();
      await waitFor(() => engine.got.includes('{"type":"new_conversation","conversation_id":"default"}'), {
        what: 'new_conversation',
      });
      assert.ok(
        engine.got.indexOf('{"type":"new_session"}') <
          engine.got.indexOf('{"type":"new_conversation","conversation_id":"default"}'),
      );
      await share.waitFor({ state: 'detached' });
      await page.getByRole('heading', { name: 'Ready to create' }).waitFor();
    } finally {
      await p.close();
    }
  });
});
