// The chat screen's fixed texts and the choices made from the stores: the DAW's readiness,
// which empty state shows, the welcome texts, the chip sets and the composer's placeholder.
import type { AppMode } from '../stores/config';
import type { ConnectionState } from '../stores/connection';
import { dawOf } from '../daws';

export type ChipVariant = 'warm' | 'creative' | 'moss';

export interface SuggestionChip {
  text: string;
  variant: ChipVariant;
  icon?: string;
}

export type PathIcon = 'book' | 'pulse' | 'note';
export type PathColour = 'gold' | 'moss' | 'lavender' | 'peach';

export interface PathButton {
  label: string;
  description: string;
  /** The text sent; none for the button that starts the first lesson. */
  send?: string;
  icon: PathIcon;
  colour: PathColour;
}

export interface Welcome {
  mode: AppMode;
  heading: string;
  text: string;
  paths: PathButton[];
  chips: SuggestionChip[];
}

export type EmptyState = { kind: 'resuming' } | { kind: 'daw_card' } | { kind: 'welcome'; welcome: Welcome };

const chip = (text: string, variant: ChipVariant): SuggestionChip => ({ text, variant });

const DOCTOR = 'Run session doctor on my current project';

export const WELCOMES = {
  strudelLearn: {
    mode: 'learn',
    heading: 'Ready to learn live coding',
    text: 'Explore Strudel patterns, mini-notation, and live coding concepts.',
    paths: [],
    chips: [
      chip('What is Strudel?', 'warm'),
      chip('Show me a basic beat', 'moss'),
      chip('Explain mini-notation', 'warm'),
    ],
  },
  strudelCreate: {
    mode: 'create',
    heading: 'Ready to create',
    text: 'Describe a sound or pattern and start coding live.',
    paths: [],
    chips: [
      chip('House beat at 128 BPM', 'creative'),
      chip('Ambient texture', 'warm'),
      chip('Layer a bass pattern', 'creative'),
    ],
  },
  dawLearn: {
    mode: 'learn',
    heading: 'Ready to learn',
    text: 'Choose a starting point or ask your mentor anything.',
    paths: [
      { label: "I'm brand new", description: 'Learn the basics first', icon: 'book', colour: 'gold' },
      { label: 'I have a session', description: 'Analyze my project', send: DOCTOR, icon: 'pulse', colour: 'moss' },
    ],
    chips: [
      chip('Start a lesson', 'moss'),
      chip('Show my progress', 'warm'),
      chip('What should I learn next?', 'moss'),
    ],
  },
  dawCreate: {
    mode: 'create',
    heading: 'Ready to create',
    text: 'Describe what you want to make, or try a starting point.',
    paths: [
      {
        label: 'Start from scratch',
        description: 'Create a new beat',
        send: 'Create a new 4-bar beat at 120 BPM',
        icon: 'note',
        colour: 'lavender',
      },
      {
        label: 'Analyze my session',
        description: 'Get feedback on your project',
        send: DOCTOR,
        icon: 'pulse',
        colour: 'peach',
      },
    ],
    chips: [
      chip('Create a 4-bar beat at 128 BPM', 'warm'),
      chip('Analyze my mix', 'creative'),
      chip('Design a synth pad', 'creative'),
    ],
  },
} satisfies Record<string, Welcome>;

export interface DawChoice {
  ready: boolean;
  label: string;
}

export function dawChoice(selectedDaw: string, c: ConnectionState): DawChoice {
  const daw = dawOf(selectedDaw);
  return { ready: daw.inPage || c[daw.key], label: daw.name };
}

export function emptyState(showLessonUI: boolean, dawReady: boolean, strudel: boolean, mode: AppMode): EmptyState {
  if (showLessonUI && dawReady) return { kind: 'resuming' };
  if (!dawReady) return { kind: 'daw_card' };
  if (strudel) return { kind: 'welcome', welcome: mode === 'learn' ? WELCOMES.strudelLearn : WELCOMES.strudelCreate };
  return { kind: 'welcome', welcome: mode === 'learn' ? WELCOMES.dawLearn : WELCOMES.dawCreate };
}

export function firstLesson(dawLabel: string) {
  return {
    id: 'getting_started',
    title: 'Getting Started',
    description: `A quick orientation to ${dawLabel}. Learn the layout, play and stop, and set a tempo.`,
    steps: 4,
  };
}

export function followupChips(showLessonUI: boolean, mode: AppMode): SuggestionChip[] {
  if (showLessonUI)
    return [chip('Explain this step', 'moss'), chip("What's next?", 'warm'), chip("I'm stuck", 'creative')];
  if (mode === 'learn') {
    return [
      chip('Explain that concept', 'creative'),
      chip('What should I learn next?', 'moss'),
      chip('Show my progress', 'warm'),
    ];
  }
  return [
    chip('What should I do next?', 'moss'),
    chip('Play it back', 'warm'),
    chip('Try a different approach', 'creative'),
  ];
}

export function composerPlaceholder(
  connected: boolean,
  showLessonUI: boolean,
  stepName: string,
  mode: AppMode,
): string {
  if (!connected) return 'Connecting to server...';
  if (showLessonUI && stepName !== '') return `Ask about ${stepName}...`;
  if (showLessonUI) return 'Ask about this step...';
  if (mode === 'create') return 'What do you want to create?';
  return 'Ask Velarion anything...';
}

export type Theme = 'moss' | 'gold' | 'lavender' | 'peach' | 'rose';

const TRIPLES: Record<Theme, string> = {
  moss: '107, 143, 91',
  gold: '255, 194, 51',
  lavender: '164, 139, 255',
  peach: '255, 143, 92',
  rose: '255, 122, 154',
};

/** The five accent values of a theme, as custom properties for the screen's root. */
export function accentStyle(theme: string): string {
  const t: Theme = theme in TRIPLES ? (theme as Theme) : 'moss';
  return [
    `--accent-rgb: ${TRIPLES[t]}`,
    `--accent: var(--${t}-400)`,
    `--accent-bright: var(--${t}-300)`,
    `--accent-deep: var(--${t}-500)`,
    `--accent-gradient: linear-gradient(90deg, var(--${t}-400), var(--${t}-300))`,
  ].join('; ');
}
