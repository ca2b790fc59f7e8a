import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import StepCard from './StepCard.svelte';
import type { LessonPhase } from '../../stores/educationState';

describe('a step card without its teaching text', () => {
  const mounted: { target: HTMLElement; component: ReturnType<typeof mount> }[] = [];
  afterEach(() => {
    for (const { target, component } of mounted.splice(0)) {
      unmount(component);
      target.remove();
    }
  });

  // What the card's body says: the teaching text when there is one, else the step's
  // explanation, except while the step is being built (the placeholder says that).
  it('shows the step explanation until teaching text comes, never over the building placeholder', () => {
    const cases: [string, string, boolean, LessonPhase | null, string][] = [
      ['no teaching text', '', false, null, 'A kick on every beat.'],
      ['the current step waiting with no text', '', true, 'waiting', 'A kick on every beat.'],
      ['teaching text', 'The kick is the pulse.', false, null, 'The kick is the pulse.'],
      ['the current step being built', '', true, 'executing', ''],
    ];
    const seen = cases.map(([name, teachContent, isActive, phase]) => {
      const target = document.createElement('div');
      document.body.append(target);
      const props = {
        stepNumber: 1,
        stepName: 'Kick',
        explanation: 'A kick on every beat.',
        teachContent,
        isActive,
        phase,
      };
      mounted.push({ target, component: mount(StepCard, { target, props }) });
      flushSync();
      return [name, target.querySelector('.teach')?.textContent?.trim() ?? ''];
    });
    expect(seen).toEqual(cases.map(([name, , , , want]) => [name, want]));
  });
});
