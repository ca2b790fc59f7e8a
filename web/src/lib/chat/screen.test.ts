import { describe, expect, it } from 'vitest';
import { disconnectedState } from '../stores/connection';
import { accentStyle, composerPlaceholder, dawChoice, emptyState, firstLesson, followupChips } from './screen';

const flags = (on: Partial<ReturnType<typeof disconnectedState>>) => ({ ...disconnectedState(), ...on });

describe('DAW readiness', () => {
  it.each([
    ['strudel', flags({}), true, 'Strudel'],
    ['flstudio', flags({ flstudio: true }), true, 'FL Studio'],
    ['reaper', flags({ ableton: true }), false, 'REAPER'],
    ['ableton', flags({ ableton: true }), true, 'Ableton Live'],
    ['bitwig', flags({ ableton: false, reaper: true }), false, 'Ableton Live'],
  ])('%s with %j: ready %s, %s', (daw, c, ready, label) => {
    expect(dawChoice(daw, c)).toEqual({ ready, label });
  });
});

describe('empty states', () => {
  const kind = (s: ReturnType<typeof emptyState>) =>
    s.kind === 'welcome' ? s.welcome.heading + ' ' + s.welcome.mode : s.kind;
  it.each([
    [true, true, false, 'learn', 'resuming'],
    [true, false, false, 'learn', 'daw_card'],
    [false, false, true, 'create', 'daw_card'],
    [false, true, true, 'learn', 'Ready to learn live coding learn'],
    [false, true, true, 'create', 'Ready to create create'],
    [false, true, false, 'learn', 'Ready to learn learn'],
    [false, true, false, 'create', 'Ready to create create'],
  ] as const)('lesson %s, ready %s, strudel %s, %s: %s', (lesson, ready, strudel, mode, expected) => {
    expect(kind(emptyState(lesson, ready, strudel, mode))).toBe(expected);
  });

  it('names the DAW in the first lesson', () => {
    expect(firstLesson('REAPER')).toEqual({
      id: 'getting_started',
      title: 'Getting Started',
      description: 'A quick orientation to REAPER. Learn the layout, play and stop, and set a tempo.',
      steps: 4,
    });
  });
});

describe('composer', () => {
  it.each([
    [false, true, 'Kick', 'learn', 'Connecting to server...'],
    [true, true, 'Kick', 'learn', 'Ask about Kick...'],
    [true, true, '', 'learn', 'Ask about this step...'],
    [true, false, '', 'create', 'What do you want to create?'],
    [true, false, '', 'learn', 'Ask Velarion anything...'],
  ] as const)('connected %s, lesson %s, step %j, %s: %j', (connected, lesson, step, mode, text) => {
    expect(composerPlaceholder(connected, lesson, step, mode)).toBe(text);
  });

  it.each([
    [true, 'learn', ['Explain this step', "What's next?", "I'm stuck"]],
    [false, 'learn', ['Explain that concept', 'What should I learn next?', 'Show my progress']],
    [false, 'create', ['What should I do next?', 'Play it back', 'Try a different approach']],
  ] as const)('lesson %s, %s: chips %j', (lesson, mode, texts) => {
    expect(followupChips(lesson, mode).map((c) => c.text)).toEqual(texts);
  });
});

describe('accent themes', () => {
  it.each([
    ['rose', '255, 122, 154', 'rose'],
    ['gold', '255, 194, 51', 'gold'],
    ['nonsense', '107, 143, 91', 'moss'],
  ])('%s', (theme, triple, hue) => {
    const style = accentStyle(theme);
    expect(style).toContain(`--accent-rgb: ${triple}`);
    expect(style).toContain(`--accent-deep: var(--${hue}-500)`);
  });
});
