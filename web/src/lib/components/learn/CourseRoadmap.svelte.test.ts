import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import CourseRoadmap from './CourseRoadmap.svelte';
import type { CourseLessonInfo } from '../../stores/educationState';

function lesson(current_step: number, total_steps: number): CourseLessonInfo {
  return {
    id: 'first_mix_reaper',
    title: 'First Mix',
    description: '',
    estimated_minutes: 0,
    completed: false,
    available: true,
    skills_taught: [],
    current_step,
    total_steps,
    position: 1,
    instrument_roles: [],
  };
}

describe('a lesson in progress on the roadmap', () => {
  let mounted: { target: HTMLElement; component: ReturnType<typeof mount> } | null = null;
  afterEach(() => {
    if (mounted) {
      unmount(mounted.component);
      mounted.target.remove();
    }
    mounted = null;
  });

  // `current_step` counts the steps done; the step strip, the progress panel and the Learn
  // home card name the step the learner is at. Two steps done of four is step 3 of 4.
  it.each<[number, number, string, string]>([
    [1, 4, 'Step 2/4', '50%'],
    [2, 4, 'Step 3/4', '75%'],
    [5, 6, 'Step 6/6', '100%'],
  ])('%i of %i steps done reads "%s" with the bar at %s', (done, total, text, width) => {
    const target = document.createElement('div');
    document.body.append(target);
    const props = { lessons: [lesson(done, total)], soundCheck: null, onStart: () => {} };
    mounted = { target, component: mount(CourseRoadmap, { target, props }) };
    flushSync();
    expect(target.querySelector('.step-text')?.textContent).toBe(text);
    expect((target.querySelector('.step-progress .bar > span') as HTMLElement).style.width).toBe(width);
  });
});
