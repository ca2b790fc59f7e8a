// What the Learn screen derives from the education mirror: course lines, difficulty and
// role labels, the instruments a lesson still lacks, and the state of each roadmap row.
import type { CourseLessonInfo, RoleReadiness, SoundCheckResult } from '../stores/educationState';

const DIFFICULTIES: Record<string, string> = {
  beginner: 'Beginner',
  intermediate: 'Intermediate',
  advanced: 'Advanced',
};

/** "Beginner", "Intermediate", "Advanced"; any other value as it came. */
export function difficultyLabel(difficulty: string): string {
  return DIFFICULTIES[difficulty] ?? difficulty;
}

/** The colour class of a known difficulty, none for others. */
export function difficultyTone(difficulty: string): string {
  return difficulty in DIFFICULTIES ? difficulty : 'other';
}

const ROLES: Record<string, string> = {
  drums: 'drum kit',
  bass: 'bass instrument',
  keys: 'keys',
  synth: 'synth',
};

export function roleLabel(role: string): string {
  return ROLES[role] ?? role;
}

/** "1 lesson", "3 lessons". */
export function lessonCount(total: number): string {
  return `${total} ${total === 1 ? 'lesson' : 'lessons'}`;
}

/** A course card's line: the completed form once a lesson is done, else the lesson count. */
export function courseLine(completed: number, total: number): string {
  return completed > 0 ? `${completed} of ${total} completed` : lessonCount(total);
}

/** A bar's fill in percent; empty when there is nothing to count. */
export function fill(part: number, whole: number): number {
  if (!(whole > 0) || !(part > 0)) return 0;
  return Math.min(100, (part / whole) * 100);
}

/** The progress card's lessons bar: a fifth per completed lesson, full from five on. */
export function lessonsFill(completed: number): number {
  return Math.min(100, Math.max(0, completed) * 20);
}

/** "LESSON 01" for the first row. */
export function lessonCaption(index: number): string {
  return `LESSON ${String(index + 1).padStart(2, '0')}`;
}

/**
 * The roles a lesson needs that the sound check found missing. A role the check does not
 * list counts as present; without a check nothing is missing.
 */
export function missingRoles(
  lesson: Pick<CourseLessonInfo, 'instrument_roles'>,
  check: SoundCheckResult | null,
): Record<string, RoleReadiness> {
  const missing: Record<string, RoleReadiness> = {};
  const roles = check?.roles;
  if (!roles || typeof roles !== 'object') return missing;
  for (const role of lesson.instrument_roles ?? []) {
    const readiness = Object.prototype.hasOwnProperty.call(roles, role) ? roles[role] : undefined;
    if (readiness && readiness.available === false) missing[role] = readiness;
  }
  return missing;
}

export type RowKind = 'completed' | 'locked' | 'upcoming' | 'current';

export interface RoadmapRow {
  lesson: CourseLessonInfo;
  caption: string;
  kind: RowKind;
  /** The first open lesson of the course: its dot pulses. */
  isNext: boolean;
  inProgress: boolean;
  /**
   * The step the learner is at, counted from 1 as the rest of the Learn screen counts it:
   * the lesson's `current_step` is the number of steps already done.
   */
  step: number;
  /** The connector to the row above is drawn filled. */
  connectorFilled: boolean;
  showSkills: boolean;
  action: 'Review' | 'Continue Lesson' | 'Start Lesson' | null;
}

/** Classifies every lesson of a course's roadmap, in the order received. */
export function roadmapRows(lessons: readonly CourseLessonInfo[]): RoadmapRow[] {
  const next = lessons.findIndex((l) => !l.completed && l.available);
  return lessons.map((lesson, i) => {
    const isNext = i === next;
    const open = lesson.available && !lesson.completed;
    const inProgress = open && lesson.current_step > 0;
    const upcoming = open && !isNext && !inProgress;
    const kind: RowKind = lesson.completed
      ? 'completed'
      : !lesson.available
        ? 'locked'
        : upcoming
          ? 'upcoming'
          : 'current';
    let action: RoadmapRow['action'] = null;
    if (lesson.completed) action = 'Review';
    else if (lesson.available) action = inProgress ? 'Continue Lesson' : 'Start Lesson';
    return {
      lesson,
      caption: lessonCaption(i),
      kind,
      isNext,
      inProgress,
      step: Math.min(lesson.current_step + 1, lesson.total_steps),
      connectorFilled: lesson.completed || isNext || inProgress,
      showSkills: (lesson.skills_taught ?? []).length > 0 && lesson.available && !upcoming,
      action,
    };
  });
}
