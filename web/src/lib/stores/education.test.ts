import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../../test/fakeSocket';
import { resetAll } from '../../test/reset';
import { connectWebSocket } from '../engine/link';
import { handleServerMessage } from '../engine/dispatcher';
import * as chat from './chat';
import { deriveList } from '../chat/messageList';
import {
  COURSE_LESSONS_TIMEOUT_MS,
  NEXT_LESSON_DELAY_MS,
  advanceLesson,
  celebrationSkills,
  listedSkillName,
  consumeLessonCompleted,
  education,
  fetchNextCourseLesson,
  gotoStep,
  leaveLesson,
  nextCourseLesson,
  readableSkillName,
  requestCourseLessons,
  resumeLessonInChat,
  retryStep,
  soundCheck,
  startLessonInChat,
  type CourseLessonInfo,
  type CourseLessonsReply,
} from './education';

function openLink(): FakeSocket {
  resetAll({ app_mode: 'learn' });
  connectWebSocket();
  const ws = FakeSocket.last();
  ws.open();
  ws.sent = [];
  return ws;
}

const feed = (...ms: Record<string, unknown>[]) => ms.forEach(handleServerMessage);
const lesson = () => get(education).active_lesson;
const cards = () =>
  chat
    .getLessonMessages()
    .filter((m) => m.role === 'lesson_step_card')
    .map((m) => [m.lessonStep, m.lessonStepName]);
const setupLine = () => chat.getLessonMessages().find((m) => m.role === 'lesson_intro')?.setupStatus;

const STARTED = {
  type: 'lesson_started',
  lesson_id: 'L',
  lesson_title: 'Beat Basics',
  total_steps: 4,
  step_names: ['Kick', 'Snare', 'Hats', 'Fill'],
};

function lessonInfo(id: string, completed: boolean, available: boolean): CourseLessonInfo {
  return {
    id,
    title: id.toUpperCase(),
    description: '',
    estimated_minutes: 0,
    completed,
    available,
    skills_taught: [],
    current_step: 0,
    total_steps: 3,
    position: 1,
    instrument_roles: [],
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('lesson messages', () => {
  it.each([
    ['without step_number starts at step 1', {}, 1, 'Kick', [[1, 'Kick']]],
    ['at step 3 with two names reads "Step 3"', { step_number: 3, step_names: ['A', 'B'] }, 3, '', [[3, 'Step 3']]],
  ])('lesson_started %s', (_name, extra, step, stepName, want) => {
    openLink();
    startLessonInChat('L', 'Beat Basics', '', 4);
    feed({ ...STARTED, ...extra });
    expect(lesson()).toMatchObject({ lesson_id: 'L', title: 'Beat Basics', step, step_name: stepName });
    expect(lesson()?.phase).toBe('executing');
    expect(cards()).toEqual(want);
  });

  it('lesson_started fills the lesson, adds no second card for its step and leaves the Create chat as it is', () => {
    openLink();
    chat.updateFree(() => [
      { id: 'a', role: 'assistant', content: '', timestamp: 0 },
      { id: 'b', role: 'assistant', content: 'kept', timestamp: 0 },
    ]);
    feed({ ...STARTED, step_number: 2, explore: true, listen_prompt: 'the snare' });
    feed({ ...STARTED, step_number: 2 });
    expect(cards()).toEqual([[2, 'Snare']]);
    expect(lesson()).toEqual({
      lesson_id: 'L',
      title: 'Beat Basics',
      step: 2,
      total: 4,
      step_names: ['Kick', 'Snare', 'Hats', 'Fill'],
      step_name: 'Snare',
      listen_prompt: '',
      explore: false,
      phase: 'executing',
      recipeError: null,
    });
    let free: chat.ChatMessage[] = [];
    chat.updateFree((l) => (free = l));
    // An empty reply there is a Create turn still waiting for its first word.
    expect(free.map((m) => m.content)).toEqual(['', 'kept']);
  });

  it('lesson_step adds a card unless it is a go-to, and keeps the step names', () => {
    openLink();
    feed(STARTED, { type: 'lesson_step_ready', lesson_id: 'L', step_number: 1 });
    feed({ type: 'lesson_step', lesson_id: 'L', step_number: 2, total_steps: 4, step_name: 'Snare', explore: true });
    expect(lesson()).toMatchObject({ step: 2, step_name: 'Snare', explore: true, phase: 'executing' });
    expect(lesson()?.step_names).toHaveLength(4);
    feed({ type: 'lesson_step', lesson_id: 'L', step_number: 3, total_steps: 4, step_name: 'Hats', goto: true });
    expect(lesson()).toMatchObject({ step: 3, step_name: 'Hats', explore: false });
    feed({ type: 'lesson_step', lesson_id: 'L', step_number: 2, total_steps: 4 });
    expect(cards()).toEqual([
      [1, 'Kick'],
      [2, 'Snare'],
      [2, 'Step 2'],
    ]);
  });

  it('lesson_step without an active lesson still adds its card and activates nothing', () => {
    openLink();
    feed({ type: 'lesson_step', lesson_id: 'L', step_number: 2, total_steps: 4, step_name: 'Snare' });
    expect(lesson()).toBeNull();
    expect(cards()).toEqual([[2, 'Snare']]);
  });

  it.each([
    ['ready for the current step', { type: 'lesson_step_ready', step_number: 2 }, 'waiting', null],
    ['ready without a step', { type: 'lesson_step_ready' }, 'waiting', null],
    ['ready for another step', { type: 'lesson_step_ready', step_number: 3 }, 'executing', null],
    ['error for the current step', { type: 'lesson_recipe_error', step_number: 2, message: 'boom' }, 'error', 'boom'],
    ['error without a text', { type: 'lesson_recipe_error', step_number: 2 }, 'error', 'Recipe execution failed'],
    ['error for another step', { type: 'lesson_recipe_error', step_number: 1, message: 'x' }, 'executing', null],
    ['recovery of any step', { type: 'lesson_recovery_start', step_number: 9 }, 'recovering', null],
    ['catch-up start', { type: 'lesson_catchup_start', total_steps: 4 }, 'catching_up', null],
    ['catch-up end', { type: 'lesson_catchup_end', success: true }, 'executing', null],
  ])('%s', (_name, m, phase, recipeError) => {
    openLink();
    feed({ ...STARTED, step_number: 2 });
    feed({ lesson_id: 'L', ...m });
    expect(lesson()?.phase).toBe(phase);
    expect(lesson()?.recipeError).toBe(recipeError);
  });

  it('step messages without an active lesson change nothing', () => {
    openLink();
    feed(
      { type: 'lesson_step_ready' },
      { type: 'lesson_recipe_error', message: 'x' },
      { type: 'lesson_recovery_start' },
    );
    expect(get(education).active_lesson).toBeNull();
  });

  it('advance, skip and retry set the phase back to executing and send their frames', () => {
    const ws = openLink();
    advanceLesson();
    expect(ws.sent).toEqual([]);
    feed({ ...STARTED, step_number: 2 }, { type: 'lesson_recipe_error', step_number: 2, message: 'boom' });
    retryStep();
    expect(lesson()).toMatchObject({ phase: 'executing', recipeError: null });
    feed({ type: 'lesson_recipe_error', step_number: 2, message: 'boom' });
    advanceLesson(true);
    expect(lesson()).toMatchObject({ phase: 'executing', recipeError: null });
    advanceLesson();
    expect(ws.sent).toEqual([
      '{"type":"lesson_start","lesson_id":"L","retry":true}',
      '{"type":"lesson_advance","lesson_id":"L","skip":true}',
      '{"type":"lesson_advance","lesson_id":"L"}',
    ]);
  });

  it('catch-up writes the setup line of the intro card, then clears it or names the failure', () => {
    openLink();
    startLessonInChat('L', 'Beat Basics', '', 4);
    feed({ ...STARTED, step_number: 3 });
    const steps: [Record<string, unknown>, string | undefined][] = [
      [{ type: 'lesson_catchup_start', total_steps: 4 }, 'Setting up previous steps...'],
      [{ type: 'lesson_catchup_progress', step: 1, step_name: 'Beat', total_steps: 3 }, 'Setting up: Beat (1/3)'],
      [{ type: 'lesson_catchup_end', success: true }, undefined],
      [
        { type: 'lesson_catchup_end', success: false, error: 'Step "Beat" failed: x' },
        'Setup failed: Step "Beat" failed: x',
      ],
      [{ type: 'lesson_catchup_end', success: false }, 'Setup failed: unknown error'],
    ];
    for (const [m, line] of steps) {
      feed({ lesson_id: 'L', ...m });
      expect(setupLine()).toBe(line);
    }
  });

  it('course_selected asks for the education state; sound_check is kept as it came', () => {
    const ws = openLink();
    feed({ type: 'course_selected', course_id: 'A' });
    expect(ws.sent).toEqual(['{"type":"get_education_state"}']);
    const check = { type: 'sound_check', roles: { drums: { available: false } }, daw: 'Strudel' };
    feed(check);
    expect(get(soundCheck)).toEqual(check);
  });
});

describe('lesson completion', () => {
  it.each([
    ['eq_basics', 'EQ Basics'],
    ['daw_orientation', 'DAW Orientation'],
    ['midi_editing', 'MIDI Editing'],
    ['sound_design_intro', 'Sound Design Intro'],
    ['equalizer', 'Equalizer'],
  ])('skill %s reads %s', (id, name) => {
    expect(readableSkillName(id)).toBe(name);
  });

  it('records the lesson once, counts it in the progress and asks for the state', () => {
    const ws = openLink();
    education.update((e) => ({
      ...e,
      available: true,
      progress: {
        skills_completed: 0,
        skills_total: 5,
        completed_skill_ids: [],
        lessons_completed: 1,
        completed_lesson_ids: ['A1'],
        next_skills: [],
        streak: 2,
        active_course: null,
      },
    }));
    feed(STARTED);
    feed({ type: 'lesson_complete', lesson_id: 'L', skills_earned: ['eq_basics', { id: 'x', name: 'Kept As Is' }] });
    expect(lesson()).toBeNull();
    expect(get(education).progress).toMatchObject({ lessons_completed: 2, completed_lesson_ids: ['A1', 'L'] });
    expect(consumeLessonCompleted()).toEqual({
      lessonId: 'L',
      title: 'Beat Basics',
      skillNames: ['EQ Basics', 'Kept As Is'],
    });
    expect(consumeLessonCompleted()).toBeNull();
    expect(ws.sent).toEqual(['{"type":"get_education_state"}']);
  });

  it('without an active lesson the lesson id is the title; leaving records nothing', () => {
    openLink();
    feed({ type: 'lesson_complete', lesson_id: 'L' });
    expect(consumeLessonCompleted()).toEqual({ lessonId: 'L', title: 'L', skillNames: [] });
    feed(STARTED);
    chat.newConversation();
    expect(consumeLessonCompleted()).toBeNull();
  });

  it('after 500 ms the next lesson is the first open one of the followed course that is not the one just done', async () => {
    const ws = openLink();
    nextCourseLesson.set(lessonInfo('stale', false, true));
    education.update((e) => ({
      ...e,
      progress: {
        skills_completed: 0,
        skills_total: 0,
        completed_skill_ids: [],
        lessons_completed: 0,
        completed_lesson_ids: [],
        next_skills: [],
        streak: 0,
        active_course: 'A',
      },
    }));
    fetchNextCourseLesson('L2');
    await vi.advanceTimersByTimeAsync(NEXT_LESSON_DELAY_MS - 1);
    expect(ws.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(ws.sent).toEqual(['{"type":"get_course_lessons","course_id":"A"}']);
    feed({
      type: 'course_lessons',
      course_id: 'A',
      lessons: [
        lessonInfo('L1', true, true),
        lessonInfo('L2', false, true),
        lessonInfo('L3', false, false),
        lessonInfo('L4', false, true),
      ],
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(get(nextCourseLesson)?.id).toBe('L4');
  });

  it('without a followed course there is no next lesson', async () => {
    const ws = openLink();
    nextCourseLesson.set(lessonInfo('stale', false, true));
    fetchNextCourseLesson('L');
    await vi.advanceTimersByTimeAsync(NEXT_LESSON_DELAY_MS);
    expect(get(nextCourseLesson)).toBeNull();
    expect(ws.sent).toEqual([]);
  });
});

describe('course lessons requests', () => {
  const fallback = (id: string) => ({ course_id: id, lessons: [] });

  function track(p: Promise<CourseLessonsReply>) {
    const got: CourseLessonsReply[] = [];
    void p.then((r) => got.push(r));
    return got;
  }

  it('falls back to an empty list after 5000 ms without a reply', async () => {
    const ws = openLink();
    const got = track(requestCourseLessons('A'));
    expect(ws.sent).toEqual(['{"type":"get_course_lessons","course_id":"A"}']);
    await vi.advanceTimersByTimeAsync(COURSE_LESSONS_TIMEOUT_MS - 1);
    expect(got).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(got).toEqual([fallback('A')]);
    feed({ type: 'course_lessons', course_id: 'A', lessons: [lessonInfo('late', false, true)] });
    await vi.advanceTimersByTimeAsync(0);
    expect(got).toHaveLength(1);
  });

  it('falls back at once when the link is down', async () => {
    resetAll();
    const got = track(requestCourseLessons('A'));
    await vi.advanceTimersByTimeAsync(0);
    expect(got).toEqual([fallback('A')]);
  });

  it('a reply resolves the waiting request once, with the whole message', async () => {
    openLink();
    const got = track(requestCourseLessons('A'));
    const reply = {
      type: 'course_lessons',
      course_id: 'A',
      title: 'Course A',
      lessons: [lessonInfo('x', false, true)],
    };
    feed(reply, { ...reply, title: 'second reply' });
    await vi.advanceTimersByTimeAsync(COURSE_LESSONS_TIMEOUT_MS);
    expect(got).toEqual([reply]);
  });

  it('overlapping requests: the displaced one falls back at once, its timer spares the newer one', async () => {
    openLink();
    const first = track(requestCourseLessons('A'));
    await vi.advanceTimersByTimeAsync(3000);
    const second = track(requestCourseLessons('B'));
    await vi.advanceTimersByTimeAsync(0);
    expect(first).toEqual([fallback('A')]);
    // The first request's 5 s pass: the second still holds the slot and gets the reply.
    await vi.advanceTimersByTimeAsync(2500);
    expect(second).toEqual([]);
    const reply = { type: 'course_lessons', course_id: 'B', lessons: [lessonInfo('b1', false, true)] };
    feed(reply);
    await vi.advanceTimersByTimeAsync(COURSE_LESSONS_TIMEOUT_MS);
    expect(second).toEqual([reply]);
    expect(first).toHaveLength(1);
  });

  it('overlapping requests without replies each fall back exactly once', async () => {
    openLink();
    const all = ['A', 'B', 'C'].map((id) => track(requestCourseLessons(id)));
    await vi.advanceTimersByTimeAsync(COURSE_LESSONS_TIMEOUT_MS * 2);
    expect(all).toEqual([[fallback('A')], [fallback('B')], [fallback('C')]]);
  });
});

describe('go to a step', () => {
  it('does nothing while the link is down', () => {
    resetAll({ app_mode: 'learn' });
    education.update((e) => ({ ...e, active_lesson: { lesson_id: 'L', title: 'T', step: 2, total: 4 } }));
    startLessonInChat('L', 'T', '', 4);
    education.update((e) => ({ ...e, active_lesson: { lesson_id: 'L', title: 'T', step: 2, total: 4 } }));
    const before = chat.getLessonMessages();
    gotoStep('L', 3);
    expect(lesson()).toMatchObject({ step: 2 });
    expect(chat.getLessonMessages()).toBe(before);
  });

  it.each([
    [
      3,
      'Hats',
      'The user skipped forward to step 3 ("Hats") in the L lesson (dev mode). Check the DAW state with ' +
        'get_session_info first. Set up any prerequisite tracks, clips, or instruments that earlier steps would ' +
        'have created, then demonstrate this step.',
    ],
    [
      1,
      undefined,
      'The user is going back to step 1 ("Step 1") in the L lesson. Check the DAW state with get_session_info ' +
        'first. If the tracks, clips, or instruments from earlier steps are missing, recreate them before ' +
        'demonstrating this step.',
    ],
  ])('to step %i sends goto_step and the steering chat', (step, name, steering) => {
    const ws = openLink();
    feed({ ...STARTED, step_number: 2 });
    gotoStep('L', step, name);
    expect(lesson()).toBeNull();
    expect(chat.getLessonMessages()).toMatchObject([
      {
        role: 'lesson_resume',
        lessonTitle: 'Beat Basics',
        lessonStep: step,
        lessonSteps: 4,
        lessonStepName: name ?? 'Step 1',
      },
    ]);
    expect(ws.sentJson()).toEqual([
      { type: 'goto_step', lesson_id: 'L', step_number: step },
      { type: 'chat', content: steering, conversation_id: 'default' },
    ]);
  });
});

describe('the skills a celebration lists', () => {
  const done = (skillNames: string[]) => ({ lessonId: 'L', title: 'L', skillNames });
  it.each([
    ['its own names win', ['EQ Basics'], ['a'], ['a', 'eq_basics'], ['EQ Basics']],
    ['the engine has not reported yet: none', [], ['a'], ['a'], []],
    [
      'new ids in the engine order',
      [],
      ['a'],
      ['midi_editing', 'a', 'daw_orientation'],
      ['MIDI Editing', 'DAW Orientation'],
    ],
    ['no progress before', [], [], ['osc_waveforms'], ['Osc Waveforms']],
  ])('%s', (_, names, before, now, want) => {
    expect(celebrationSkills(done(names), before, now)).toEqual(want);
  });
});

describe('skill names in a course listing', () => {
  it.each([
    ['daw_orientation', 'strudel', 'Strudel Orientation'],
    ['daw_orientation', 'ableton', 'DAW Orientation'],
    ['daw_orientation', null, 'DAW Orientation'],
    ['midi_editing', 'strudel', 'MIDI Editing'],
  ])('%s on %s reads %s', (id, daw, want) => {
    expect(listedSkillName(id, daw)).toBe(want);
  });
});

describe('the lesson chat put back on its cards', () => {
  const said = (role: 'user' | 'assistant', content: string) => ({ role, content });
  const CHAT = {
    type: 'lesson_chat',
    lesson_id: 'L',
    step_number: 3,
    total_steps: 4,
    steps: [
      {
        step_number: 1,
        step_name: 'Kick',
        instruction: 'Evaluate a kick pattern with set_pattern and explain it.',
        explanation: 'A kick on every beat.',
        messages: [said('assistant', 'The kick is the pulse.')],
      },
      {
        step_number: 2,
        step_name: 'Snare',
        instruction: 'Stack a snare and explain the backbeat.',
        explanation: 'A snare on 2 and 4.',
        messages: [
          said('assistant', 'Snares land on 2 and 4.'),
          said('user', 'Why 2 and 4?'),
          said('assistant', 'Backbeat.'),
        ],
      },
      {
        step_number: 3,
        step_name: 'Hats',
        instruction: 'Call get_patterns, then add hats.',
        explanation: 'Hats keep time between the hits.',
        messages: [said('assistant', 'Hats keep time.')],
      },
    ],
  };
  // Each card with what the list derivation puts on it: its teaching, its questions and
  // answers, its explanation (the learner's text, never the instruction written for the
  // model); then whatever is drawn outside the cards.
  const shown = () => {
    const list = chat.getLessonMessages();
    const d = deriveList(list);
    return list.flatMap((m, i) => {
      if (m.role === 'lesson_step_card') {
        const sc = d.stepContentMap.get(d.keys[i])!;
        const threads = sc.followups.map((t) => `${t.questionContent} / ${t.answerContent}`);
        return [[m.lessonStep, sc.teachContent, threads, m.lessonStepExplanation ?? '']];
      }
      return d.consumedIndices.has(i) || m.role === 'lesson_intro' ? [] : [[m.role, m.content]];
    });
  };
  const PUT_BACK = [
    [1, 'The kick is the pulse.', [], 'A kick on every beat.'],
    [2, 'Snares land on 2 and 4.', ['Why 2 and 4? / Backbeat.'], 'A snare on 2 and 4.'],
    [3, 'Hats keep time.', [], 'Hats keep time between the hits.'],
  ];

  it.each([
    [
      'a reloaded page (the earlier cards rebuilt, then the current one started)',
      () =>
        resumeLessonInChat({ lesson_id: 'L', title: 'Beat Basics', step: 3, total: 4, step_names: STARTED.step_names }),
    ],
    ['a lesson started again from the list (its chat cleared)', () => startLessonInChat('L', 'Beat Basics', '', 4)],
  ])('%s shows every step with its teaching and questions', (_, open) => {
    openLink();
    open();
    feed({ ...STARTED, step_number: 3 }, CHAT);
    expect(shown()).toEqual(PUT_BACK);
  });

  it('a card that holds what the page was shown keeps it, a replayed turn included', () => {
    openLink();
    startLessonInChat('L', 'Beat Basics', '', 4);
    feed({ ...STARTED, step_number: 3 });
    feed({ type: 'chat_start', mode: 'learn', turn_id: 't', resumed: true });
    feed({ type: 'chat_chunk', mode: 'learn', turn_id: 't', content: 'Hats keep' });
    feed(CHAT);
    expect(shown()).toEqual([PUT_BACK[0], PUT_BACK[1], [3, 'Hats keep', [], 'Hats keep time between the hits.']]);
    feed(
      { type: 'chat_chunk', mode: 'learn', turn_id: 't', content: ' time.' },
      { type: 'chat_end', mode: 'learn', turn_id: 't' },
    );
    expect(shown()).toEqual(PUT_BACK);
  });

  it('a reply a reloaded page heard before it knew of the lesson goes under its question', () => {
    openLink();
    feed({ type: 'chat_start', mode: 'learn', turn_id: 'q', resumed: true });
    feed({ type: 'chat_chunk', mode: 'learn', turn_id: 'q', content: 'Still answering' });
    const asked = { ...CHAT.steps[2], messages: [...CHAT.steps[2].messages, said('user', 'And the hats?')] };
    feed({ ...STARTED, step_number: 3 }, { ...CHAT, steps: [...CHAT.steps.slice(0, 2), asked] });
    expect(shown()).toEqual([
      ...PUT_BACK.slice(0, 2),
      [3, 'Hats keep time.', ['And the hats? / Still answering'], 'Hats keep time between the hits.'],
    ]);
  });

  // After a leave, New Chat or a restart the engine holds no teaching: the cards say what
  // each step is about in the learner's words. A step with no explanation shows nothing
  // rather than the instruction written for the model.
  it('steps the engine holds nothing of show their explanation, never their instruction', () => {
    openLink();
    resumeLessonInChat({ lesson_id: 'L', title: 'Beat Basics', step: 3, total: 4, step_names: STARTED.step_names });
    const [kick, snare, hats] = CHAT.steps.map((st) => ({ ...st, messages: [] }));
    feed({ ...STARTED, step_number: 3 }, { ...CHAT, steps: [kick, snare, { ...hats, explanation: undefined }] });
    expect(shown()).toEqual([
      [1, '', [], 'A kick on every beat.'],
      [2, '', [], 'A snare on 2 and 4.'],
      [3, '', [], ''],
    ]);
  });

  it('is only for the lesson the page has active', () => {
    openLink();
    startLessonInChat('L', 'Beat Basics', '', 4);
    const intro = chat.getLessonMessages();
    feed(CHAT);
    expect(chat.getLessonMessages()).toEqual(intro);
    feed({ ...STARTED, step_number: 3 });
    const started = chat.getLessonMessages();
    feed({ ...CHAT, lesson_id: 'M' }, { ...CHAT, steps: 'x' });
    expect(chat.getLessonMessages()).toEqual(started);
    feed(CHAT);
    expect(shown()).toEqual(PUT_BACK);
  });

  // A resume's frames may still be on the wire when the learner leaves and starts the same
  // lesson afresh: its lesson_started and lesson_chat come before the engine's answer to the
  // leave, and must not put the old texts into the new chat.
  it('is not for a start the learner has left since', () => {
    openLink();
    resumeLessonInChat({ lesson_id: 'L', title: 'Beat Basics', step: 3, total: 4, step_names: STARTED.step_names });
    leaveLesson();
    startLessonInChat('L', 'Beat Basics', '', 4);
    feed({ ...STARTED, step_number: 3 }, CHAT);
    expect(shown().flatMap((card) => card[1])).not.toContain('Hats keep time.');
    feed({ type: 'education_state', available: true, courses: [], active_lesson: null });
    feed({ ...STARTED, step_number: 1 }, { ...CHAT, step_number: 1, steps: CHAT.steps.slice(0, 1) });
    expect(shown().flatMap((card) => card[1])).toContain('The kick is the pulse.');
  });
});
