// The fixed one-click requests and Strudel snippets of the Create screens. Labels and chat
// texts are the product's own words; the snippet code is quoted back to the assistant
// exactly as listed here.

export type Accent = 'moss' | 'lavender' | 'peach' | 'gold';
export type ActionIcon = 'info' | 'plus' | 'magnifier' | 'sliders' | 'clock' | 'list' | 'circle' | 'flag';

export interface ChatAction {
  label: string;
  icon: ActionIcon;
  text: string;
}

export interface Template extends ChatAction {
  accent: Accent;
}

export interface Snippet {
  label: string;
  accent: Accent;
  code: string;
}

/** The context drawer's three requests. */
export const DRAWER_ACTIONS: readonly ChatAction[] = [
  { label: 'Get Session Info', icon: 'info', text: 'Get my session info' },
  { label: 'Browse Presets', icon: 'magnifier', text: 'Search for instrument presets' },
  { label: 'Check Mix', icon: 'sliders', text: 'Analyze my current mix levels' },
];

/** Ableton Live, FL Studio and REAPER. */
export const STANDARD_ACTIONS: readonly ChatAction[] = [
  { label: 'Get Session Info', icon: 'info', text: 'Get my session info' },
  { label: 'New MIDI Track', icon: 'plus', text: 'Create a new MIDI track' },
  { label: 'Browse Instruments', icon: 'magnifier', text: 'Search for instrument presets' },
  { label: 'Check Mix', icon: 'sliders', text: 'Analyze my current mix levels' },
  { label: 'Set Tempo', icon: 'clock', text: 'Set the tempo' },
  { label: 'Get Tracks', icon: 'list', text: 'List all tracks in my session' },
];

export const STRUDEL_TEMPLATES: readonly Template[] = [
  {
    label: 'New Beat',
    icon: 'circle',
    accent: 'peach',
    text: 'Create a four-on-the-floor drum pattern with kick, snare, and hi-hats using stack()',
  },
  {
    label: 'Bass Line',
    icon: 'flag',
    accent: 'lavender',
    text: 'Create an acid bass line using sawtooth with a ladder filter, .lpenv() for the envelope, and .drive() for saturation',
  },
  {
    label: 'Synth Pad',
    icon: 'flag',
    accent: 'lavender',
    text: 'Create a lush synthwave pad using supersaw with .unison(7), .spread(), detuning, and a low-pass filter envelope',
  },
];

export const STRUDEL_ACTIONS: readonly ChatAction[] = [
  {
    label: 'Mini-Notation Guide',
    icon: 'info',
    text: 'Explain Strudel mini-notation: spaces, ~ for rests, * for repetition, [ ] for groups, < > for alternation',
  },
  {
    label: 'Browse Sounds',
    icon: 'magnifier',
    text: 'What drum sounds and sample banks are available? Show me the local 808 kit and CDN Dirt-Samples',
  },
  {
    label: 'Synth Types',
    icon: 'sliders',
    text: 'Show me all the synth types available: sawtooth, supersaw, fm, pulse, wavetable, and how to use them',
  },
  {
    label: 'Effects Chain',
    icon: 'sliders',
    text: 'How do I use effects in Strudel? Show delay, reverb, distortion, filter, and how to chain them',
  },
];

const lines = (...l: string[]) => l.join('\n');

export const SNIPPETS: readonly Snippet[] = [
  {
    label: 'House Beat',
    accent: 'moss',
    code: lines('stack(', '  s("bd bd bd bd"),', '  s("~ cp ~ cp"),', '  s("hh*8").gain(0.5)', ')'),
  },
  {
    label: 'Synthwave Pad',
    accent: 'lavender',
    code: lines(
      'note("c3 eb3 g3 bb3")',
      '  .s("supersaw").unison(7).spread(0.8)',
      '  .lpf(1200).lpenv(4).lpd(0.5)',
      '  .room(0.6).gain(0.4)',
    ),
  },
  {
    label: 'Acid Bass',
    accent: 'peach',
    code: lines(
      'note("c2 c2 eb2 c2".fast(2))',
      '  .s("sawtooth").ftype(\'ladder\')',
      '  .lpf(400).lpenv(8).drive(6)',
      '  .gain(0.7)',
    ),
  },
  {
    label: 'Lo-Fi Drums',
    accent: 'gold',
    code: lines(
      'stack(',
      '  s("bd bd bd bd").crush(8).coarse(4),',
      '  s("~ cp ~ cp").crush(6).room(0.3),',
      '  s("hh*8").crush(4).gain(0.4)',
      ')',
    ),
  },
  {
    label: 'FM Bell',
    accent: 'moss',
    code: lines(
      'note("c5 e5 g5 c6")',
      '  .s("sine").fm(4).fmh(3).fmenv(6)',
      '  .room(0.5).delay(0.25)',
      '  .gain(0.5)',
    ),
  },
  {
    label: 'DJ Filter Sweep',
    accent: 'lavender',
    code: lines(
      'stack(',
      '  s("bd bd bd bd"),',
      '  s("~ cp ~ cp"),',
      '  s("hh*8").gain(0.5)',
      ').djf(sine.slow(8).range(0.1, 0.9))',
    ),
  },
  {
    label: 'Chopped Amen',
    accent: 'gold',
    code: lines('s("amen")', '  .splice(8, "<0 1 2 3 4*2 5 6 [6 7]>*2")', '  .cut(1).room(0.2).gain(0.7)'),
  },
  {
    label: 'Cascading Arp',
    accent: 'moss',
    code: lines(
      '"0 2 [4 6] 3"',
      '  .off(1/3, add(2)).off(1/2, add(4))',
      '  .n().scale("C:minor").s("triangle")',
      '  .room(0.5).delay(0.3).gain(0.5)',
    ),
  },
  {
    label: 'Polyrhythm',
    accent: 'peach',
    code: lines('stack(', '  s("bd*2, cp*3"),', '  s("hh*5").gain(0.4),', '  s("~ ~ oh ~").gain(0.3)', ')'),
  },
  {
    label: 'Organic Drift',
    accent: 'lavender',
    code: lines(
      'note("c3 eb3 g3 bb3".slow(2))',
      '  .s("sawtooth")',
      '  .add(note(perlin.range(0, 0.5)))',
      '  .lpf(800).room(0.5).gain(0.5)',
    ),
  },
];

/** What the assistant is told after a snippet starts playing. */
export function snippetMessage(snippet: Snippet): string {
  return lines(
    `I just loaded this "${snippet.label}" pattern:`,
    '```js',
    snippet.code,
    '```',
    'Break down what each part does and help me customize it — what could I change to make it my own?',
  );
}
