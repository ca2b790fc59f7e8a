import { describe, expect, it } from 'vitest';
import type { CourseLessonInfo, SoundCheckResult } from '../stores/educationState';
import {
  courseLine,
  difficultyLabel,
  fill,
  lessonCaption,
  lessonsFill,
  missingRoles,
  roadmapRows,
  roleLabel,
} from './learn';

function lesson(id: string, over: Partial<CourseLessonInfo> = {}): CourseLessonInfo {
  return {
    id,
    title: id,
    description: '',
    estimated_minutes: 0,
    completed: false,
    available: true,
    skills_taught: ['eq_basics'],
    current_step: 0,
    total_steps: 4,
    position: 1,
    instrument_roles: [],
    ...over,
  };
}

const readiness = (available: boolean) => ({ available, instrument: null, builtin: false, options: [] });

describe('labels', () => {
  it.each([
    [1, 3, '1 of 3 completed'],
    [0, 1, '1 lesson'],
    [0, 3, '3 lessons'],
    [3, 3, '3 of 3 completed'],
  ])('%i of %i reads "%s"', (done, total, line) => {
    expect(courseLine(done, total)).toBe(line);
  });

  it.each([
    ['beginner', 'Beginner'],
    ['intermediate', 'Intermediate'],
    ['advanced', 'Advanced'],
    ['expert', 'expert'],
  ])('difficulty %s is %s', (d, label) => {
    expect(difficultyLabel(d)).toBe(label);
  });

  it.each([
    ['drums', 'drum kit'],
    ['bass', 'bass instrument'],
    ['keys', 'keys'],
    ['synth', 'synth'],
    ['vocals', 'vocals'],
  ])('role %s is %s', (role, label) => {
    expect(roleLabel(role)).toBe(label);
  });

  it.each([
    [0, 'LESSON 01'],
    [9, 'LESSON 10'],
  ])('caption of row %i', (i, caption) => {
    expect(lessonCaption(i)).toBe(caption);
  });

  it.each([
    [[1, 3], 100 / 3],
    [[0, 0], 0],
    [[2, 0], 0],
    [[5, 4], 100],
  ])('fill %j', ([part, whole], want) => {
    expect(fill(part, whole)).toBeCloseTo(want);
  });

  it.each([
    [0, 0],
    [1, 20],
    [5, 100],
    [9, 100],
  ])('lessons bar for %i completed is %i %', (n, want) => {
    expect(lessonsFill(n)).toBe(want);
  });
});

describe('missing roles', () => {
  const check: SoundCheckResult = { roles: { drums: readiness(false), keys: readiness(true) }, daw: 'Strudel' };
  it.each([
    ['drums missing, bass unlisted', ['drums', 'bass'], check, ['drums']],
    ['present roles', ['keys'], check, []],
    ['no sound check', ['drums'], null, []],
    ['no roles', [], check, []],
    ['an inherited name is not a role', ['constructor', 'toString'], check, []],
  ])('%s', (_name, roles, result, want) => {
    expect(Object.keys(missingRoles({ instrument_roles: roles }, result))).toEqual(want);
  });
});

describe('roadmap', () => {
  const summary = (lessons: CourseLessonInfo[]) =>
    roadmapRows(lessons).map((r) => [r.caption, r.kind, r.isNext, r.connectorFilled, r.showSkills, r.action]);

  it('completed, available, available, locked', () => {
    expect(
      summary([lesson('a', { completed: true }), lesson('b'), lesson('c'), lesson('d', { available: false })]),
    ).toEqual([
      ['LESSON 01', 'completed', false, true, true, 'Review'],
      ['LESSON 02', 'current', true, true, true, 'Start Lesson'],
      ['LESSON 03', 'upcoming', false, false, false, 'Start Lesson'],
      ['LESSON 04', 'locked', false, false, false, null],
    ]);
  });

  it('a lesson in progress that is not the first open one continues and is not next', () => {
    const rows = roadmapRows([lesson('a'), lesson('b', { current_step: 2, total_steps: 6 })]);
    expect(rows[1]).toMatchObject({ kind: 'current', isNext: false, inProgress: true, action: 'Continue Lesson' });
    expect(rows[1].connectorFilled).toBe(true);
    expect(rows[0]).toMatchObject({ isNext: true, inProgress: false });
  });

  it('a completed lesson no longer available still offers Review', () => {
    expect(summary([lesson('a', { completed: true, available: false })])).toEqual([
      ['LESSON 01', 'completed', false, true, false, 'Review'],
    ]);
  });
});
