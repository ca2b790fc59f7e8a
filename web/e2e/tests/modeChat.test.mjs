// The Create chat on the screen, what the model is sent and what the engine saved stay the
// same list through mode switches, New Chat, a second client and engine restarts: the page,
// the real engine and its database, and the fake cloud recording every model request.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import {
  ENGINE_PORT,
  advanceEngineClock,
  openPage,
  portAnswers,
  startHarness,
  textReply,
  waitFor,
} from '../harness.mjs';

const CREATE = { config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'create' } };
const LEARN = { config: { first_run_complete: true, selected_daw: 'strudel', app_mode: 'learn' } };
const CHAT_ROUTE = '/api/v1/chat/stream';
const TALK = new Set(['user', 'assistant']);

/** The user and assistant texts of a chat list, in order. */
const texts = (list) => list.filter((m) => TALK.has(m.role) && m.content !== '').map((m) => m.content);

/** The step replies of a lesson chat. */
const stepTexts = (list) =>
  list.filter((m) => m.role === 'assistant' && m.content.startsWith('step ')).map((m) => m.content);

/** How many Learn turns a page has been told ended. */
const learnEndsOf = (p) =>
  p.received.filter((f) => {
    const m = JSON.parse(f.text);
    return m.type === 'chat_end' && m.mode === 'learn';
  }).length;

/** The texts of a model request's messages, in order. */
function requestTexts(body) {
  const out = [];
  for (const m of body.messages) {
    if (typeof m.content === 'string') out.push(m.content);
    else for (const b of m.content) if (b.type === 'text') out.push(b.text);
  }
  return out;
}

describe('the Create chat shown, sent and saved agree', () => {
  let h;
  before(async () => {
    h = await startHarness();
  });
  after(async () => {
    await h?.stop();
  });

  const chatRequests = () => h.cloud.recorded(CHAT_ROUTE).map((r) => JSON.parse(r.body));

  // What the engine hands a new client: the saved session.
  async function savedTexts() {
    const ws = new WebSocket(`ws://127.0.0.1:${ENGINE_PORT}/`);
    try {
      const m = await new Promise((resolve, reject) => {
        ws.on('message', (d) => {
          const f = JSON.parse(String(d));
          if (f.type === 'active_session') resolve(f);
        });
        ws.once('error', reject);
      });
      return texts(m.messages);
    } finally {
      ws.close();
    }
  }

  async function connected(script) {
    const p = await openPage(h.browser, script);
    await p.act('sendProviderAuth', 'tok');
    await p.act('connectWebSocket');
    await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the link to open' });
    await waitFor(() => p.receivedTypes().includes('provider_configured'), { what: 'provider_configured' });
    return p;
  }

  async function exchange(p, question, answer) {
    await advanceEngineClock(2000);
    h.cloud.queueChat(textReply(answer));
    await p.act('sendMessage', question);
    await waitFor(async () => (await p.get('chatEndEvent'))?.content === answer, { what: `the answer "${answer}"` });
  }

  // The engine stops as the application stops it and starts again; the page reconnects.
  async function restart(p) {
    await h.engine.stop();
    await waitFor(async () => (await p.get('wsConnected')) === false, { what: 'the link to drop' });
    await h.engine.start();
    await waitFor(async () => (await p.get('wsConnected')) === true, { what: 'the link to reopen', timeoutMs: 30000 });
  }

  // Waits `ms` as the user does, while the desktop's connection check knocks on the port.
  async function pause(ms) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      await portAnswers(ENGINE_PORT);
      await new Promise((r) => setTimeout(r, Math.min(1000, Math.max(0, until - Date.now()))));
    }
  }

  // After a restart: the screen is what was saved, and the model's next request is the
  // screen plus the next question.
  async function assertAgreement(p, label) {
    await restart(p);
    const shown = texts(await p.get('messages'));
    assert.deepEqual(await savedTexts(), shown, `${label}: saved vs shown`);
    await exchange(p, `next after ${label}`, `answer after ${label}`);
    assert.deepEqual(requestTexts(chatRequests().at(-1)), [...shown, `next after ${label}`], `${label}: model request`);
    assert.doesNotMatch(h.engine.log, /Skipping save/);
    return shown;
  }

  for (const [speed, ms] of [
    ['fast', 500],
    ['slow', 5000],
  ]) {
    it(`Create, Learn, Create, then a chip ${speed}: the exchange is shown, sent with the history and saved`, async () => {
      const p = await connected(CREATE);
      try {
        await p.act('newConversation');
        for (let i = 0; i < 3; i++) await exchange(p, `${speed} q${i}`, `${speed} a${i}`);
        await p.act('setAppMode', 'learn');
        await p.act('setAppMode', 'create');
        await pause(ms);
        await exchange(p, `${speed} chip`, `${speed} chip answer`);
        const before = h.cloud.recorded(CHAT_ROUTE).length;
        assert.deepEqual(requestTexts(chatRequests()[before - 1]), [
          ...[0, 1, 2].flatMap((i) => [`${speed} q${i}`, `${speed} a${i}`]),
          `${speed} chip`,
        ]);
        const shown = await assertAgreement(p, `mode switch ${speed}`);
        assert.deepEqual(shown.slice(-2), [`${speed} chip`, `${speed} chip answer`]);
      } finally {
        await p.close();
      }
    });

    it(`a lesson in Learn, the engine stopped, Create chosen and a chip pressed while down (${speed}), then a restart`, async () => {
      const p = await connected(LEARN);
      try {
        await p.act('startLessonInChat', 'getting_started_strudel', 'Getting Started', 'Meet Strudel', 4);
        await waitFor(() => p.receivedTypes().includes('lesson_step_ready'), {
          what: 'the first step',
          timeoutMs: 15000,
        });
        const createBefore = texts(await p.get('freeMessages'));
        await h.engine.stop();
        await waitFor(async () => (await p.get('wsConnected')) === false, { what: 'the link to drop' });
        await p.act('setAppMode', 'create');
        if (ms > 1000) await new Promise((r) => setTimeout(r, ms));
        h.cloud.queueChat(textReply(`${speed} answer after the restart`));
        assert.equal(await p.act('sendMessage', `${speed} chip while down`), false);
        await h.engine.start();
        await waitFor(async () => (await p.get('chatEndEvent'))?.content === `${speed} answer after the restart`, {
          what: 'the queued chip answered',
          timeoutMs: 30000,
        });
        // The model was sent the Create chat, never the lesson's.
        assert.deepEqual(requestTexts(chatRequests().at(-1)), [...createBefore, `${speed} chip while down`]);
        const shown = await assertAgreement(p, `restart ${speed}`);
        assert.deepEqual(shown.slice(0, createBefore.length + 2), [
          ...createBefore,
          `${speed} chip while down`,
          `${speed} answer after the restart`,
        ]);
      } finally {
        await p.close();
      }
    });
  }

  it('New Chat starts a new saved session whose first exchange is saved; a second client sees the same chat', async () => {
    const p = await connected(CREATE);
    try {
      await exchange(p, 'old chat', 'old answer');
      await p.act('newConversation');
      await waitFor(() => p.receivedTypes().includes('status'), { what: 'the clear' });
      await exchange(p, 'new chat', 'new answer');
      assert.deepEqual(requestTexts(chatRequests().at(-1)), ['new chat']);
      const second = await connected(CREATE);
      try {
        assert.deepEqual(texts(await second.get('messages')), ['new chat', 'new answer']);
      } finally {
        await second.close();
      }
      assert.deepEqual(await assertAgreement(p, 'new chat'), ['new chat', 'new answer']);
    } finally {
      await p.close();
    }
  });

  it('a Learn question is sent without the Create history, and Create goes on without the Learn one', async () => {
    const p = await connected(CREATE);
    try {
      await p.act('newConversation');
      await exchange(p, 'create question', 'create answer');
      await p.act('setAppMode', 'learn');
      await p.act('leaveLesson');
      await exchange(p, 'learn question', 'learn answer');
      assert.deepEqual(requestTexts(chatRequests().at(-1)), ['learn question']);
      assert.deepEqual(texts(await p.get('messages')), ['learn question', 'learn answer']);
      await p.act('setAppMode', 'create');
      assert.deepEqual(texts(await p.get('messages')), ['create question', 'create answer']);
      await exchange(p, 'create again', 'create again answer');
      assert.deepEqual(requestTexts(chatRequests().at(-1)), ['create question', 'create answer', 'create again']);
    } finally {
      await p.close();
    }
  });

  // Every chat frame names the mode of its turn: a lesson step whose teaching streams while
  // the learner is in Create lands in the lesson's chat, never in Create's, at whatever
  // moment the learner left. Twenty rounds, each leaving at another moment.
  it('a lesson step left for Create at any moment never shows in the Create chat (20 rounds)', async () => {
    const p = await connected(CREATE);
    try {
      await p.act('newConversation');
      await exchange(p, 'create question', 'create answer');
      const createShown = texts(await p.get('messages'));
      const learnEnds = () => learnEndsOf(p);
      for (let round = 0; round < 20; round++) {
        // Queued before the return to Learn: a lesson left active by an earlier test is
        // resumed there, and an engine started since runs its step, which the start below
        // then takes over.
        const ends = learnEnds();
        h.cloud.queueChat({ ...textReply(`step `, `text ${round}`), delayMs: 25 });
        await p.act('setAppMode', 'learn');
        if (round > 1) assert.deepEqual(stepTexts(await p.get('messages')), [`step text ${round - 1}`]);
        if (round > 0) await p.act('leaveLesson');
        await p.act('startLessonInChat', 'getting_started_strudel', 'Getting Started', 'Meet Strudel', 4);
        await new Promise((r) => setTimeout(r, (round * 13) % 150));
        await p.act('setAppMode', 'create');
        await waitFor(() => learnEnds() > ends, { what: `the step's teaching of round ${round}`, timeoutMs: 20000 });
        assert.deepEqual(texts(await p.get('messages')), createShown, `round ${round}: Create shows only its own chat`);
        assert.equal(await p.get('isLoading'), false, `round ${round}: the Create composer is free`);
      }
      await p.act('setAppMode', 'learn');
      assert.deepEqual(
        stepTexts(await p.get('messages')),
        ['step text 19'],
        "the lesson's chat holds the step's teaching",
      );
      await p.act('setAppMode', 'create');
      await exchange(p, 'create again', 'create again answer');
      assert.deepEqual(texts(await p.get('messages')), [...createShown, 'create again', 'create again answer']);
    } finally {
      await p.close();
    }
  });

  // A step whose teaching streams is taken over, not run again, by the lesson's start from the
  // list (which clears the lesson chat) and by a return from Create (which keeps it): either
  // way the lesson chat shows the step's reply once, whole, at whatever moment it came.
  it('a lesson started again or returned to while its step streams shows the step once (12 rounds)', async () => {
    const p = await connected(LEARN);
    try {
      const learnEnds = () => learnEndsOf(p);
      for (let round = 0; round < 12; round++) {
        const again = round % 2 === 0 ? 'start again' : 'back from Create';
        await p.act('leaveLesson');
        await waitFor(async () => (await p.get('messages')).length === 0, { what: 'the lesson left' });
        const ends = learnEnds();
        h.cloud.queueChat({ ...textReply('step ', 'twice ', `${round}`), delayMs: 60 });
        await p.act('startLessonInChat', 'getting_started_strudel', 'Getting Started', 'Meet Strudel', 4);
        await new Promise((r) => setTimeout(r, (round * 37) % 260));
        if (again === 'start again') {
          await p.act('startLessonInChat', 'getting_started_strudel', 'Getting Started', 'Meet Strudel', 4);
        } else {
          await p.act('setAppMode', 'create');
          await p.act('setAppMode', 'learn');
        }
        await waitFor(() => learnEnds() > ends, { what: `the step's teaching of round ${round}`, timeoutMs: 20000 });
        await waitFor(async () => (await p.get('isLoading')) === false, { what: `round ${round}: the turn's end` });
        assert.deepEqual(stepTexts(await p.get('messages')), [`step twice ${round}`], `round ${round} (${again})`);
      }
      assert.equal(learnEnds(), 12, 'one teaching turn per round');
    } finally {
      await p.close();
    }
  });
});
