// The mirror of what the engine reports about courses, progress and the running lesson.
// Kept apart from the lesson operations so the chat lists can read it without a cycle.
import { derived, writable } from 'svelte/store';

export type LessonPhase = 'executing' | 'catching_up' | 'recovering' | 'waiting' | 'error';

export interface SkillRef {
  id: string;
  name: string;
}

export interface ProgressSummary {
  skills_completed: number;
  skills_total: number;
  completed_skill_ids: string[];
  lessons_completed: number;
  completed_lesson_ids: string[];
  next_skills: SkillRef[];
  streak: number;
  active_course: string | null;
}

export interface ActiveLesson {
  lesson_id: string;
  title: string;
  step: number;
  total: number;
  step_names?: string[];
  step_name?: string;
  listen_prompt?: string;
  explore?: boolean;
  phase?: LessonPhase;
  recipeError?: string | null;
}

export interface CourseInfo {
  id: string;
  title: string;
  description: string;
  difficulty: string;
  tag: string;
  active: boolean;
  lesson_ids: string[];
  lessons_available: number;
  lessons_total: number;
  lessons_completed: number;
}

export interface CourseLessonInfo {
  id: string;
  title: string;
  description: string;
  estimated_minutes: number;
  completed: boolean;
  available: boolean;
  skills_taught: string[];
  current_step: number;
  total_steps: number;
  position: number;
  instrument_roles: string[];
}

export interface InstrumentOption {
  name: string;
  builtin: boolean;
  free: boolean;
  download_url: string;
  setup_notes: string;
}

export interface RoleReadiness {
  available: boolean;
  instrument: string | null;
  builtin: boolean;
  options: InstrumentOption[];
}

export interface SoundCheckResult {
  roles: Record<string, RoleReadiness>;
  daw: string;
  error?: string;
}

export interface EducationState {
  available: boolean;
  progress?: ProgressSummary | null;
  active_lesson?: ActiveLesson | null;
  courses?: CourseInfo[] | null;
  [other: string]: unknown;
}

export interface ActiveLessonProgress {
  lesson_id: string;
  title: string;
  step: number;
  total: number;
  step_names: string[];
  step_name: string;
  listen_prompt: string;
  explore: boolean;
  percent: number;
}

export function initialEducation(): EducationState {
  return { available: false, progress: null, active_lesson: null, courses: null };
}

export const education = writable<EducationState>(initialEducation());
export const soundCheck = writable<SoundCheckResult | null>(null);
export const nextCourseLesson = writable<CourseLessonInfo | null>(null);

export const hasActiveLesson = derived(education, (e) => e.active_lesson != null);
export const streak = derived(education, (e) => e.progress?.streak ?? 0);
export const activeLessonProgress = derived(education, (e): ActiveLessonProgress | null => {
  const l = e.active_lesson;
  if (!l) return null;
  return {
    lesson_id: l.lesson_id,
    title: l.title,
    step: l.step,
    total: l.total,
    step_names: l.step_names ?? [],
    step_name: l.step_name ?? '',
    listen_prompt: l.listen_prompt ?? '',
    explore: l.explore ?? false,
    // Math.round rounds halves up, as the progress strip expects.
    percent: l.total > 0 ? Math.round((l.step / l.total) * 100) : 0,
  };
});
