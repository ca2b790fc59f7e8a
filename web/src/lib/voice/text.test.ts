import { describe, expect, it } from 'vitest';
import { splitSentences, stripMarkdown } from './text';

describe('stripMarkdown', () => {
  const cases: [string, string, string][] = [
    ['heading then blank line is a sentence of its own', '## Drums\n\nKick on one.', 'Drums. Kick on one.'],
    ['heading then one line break runs on', '# Drums\nKick on one.', 'Drums Kick on one.'],
    [
      'bold, italic and underscores',
      '**Bold** and *it* and __under__ and snake_case_name',
      'Bold and it and under and snakecasename',
    ],
    ['fenced code is not read', 'Try this:\n```js\nsound("bd*4")\n```\nThen play.', 'Try this:. Then play.'],
    ['inline code keeps its text', 'Call `play` now', 'Call play now'],
    ['image reads as its alt text', 'See ![the mixer](m.png) here', 'See the mixer here'],
    ['link reads as its text', 'Open [the docs](https://x.invalid/a) now', 'Open the docs now'],
    ['rules, bullets and numbers go', 'Intro\n---\n- one\n* two\n+ three\n1. four', 'Intro. one two three four'],
    ['blank lines before a list still pause', 'Steps:\n\n- kick', 'Steps:. kick'],
    ['runs of blanks become one', '  a   b  ', 'a b'],
  ];
  it.each(cases)('%s', (_, input, expected) => {
    expect(stripMarkdown(input)).toBe(expected);
  });
});

describe('splitSentences', () => {
  const cases: [string, string, string[]][] = [
    ['blank', '   ', []],
    ['title before a name', 'Dr. Smith plays bass. Great!', ['Dr. Smith plays bass.', 'Great!']],
    ['a word ending like an abbreviation', 'Add drums. Next add bass.', ['Add drums. Next add bass.']],
    ['question and exclamation end sentences', 'Ready? Go! Now.', ['Ready?', 'Go!', 'Now.']],
    ['e.g. and etc. do not end', 'Use e.g. a kick, snare etc. and go.', ['Use e.g. a kick, snare etc. and go.']],
    ['any letter case', 'MR. Jones VS. the band. End', ['MR. Jones VS. the band.', 'End']],
    ['no final stop', 'One. Two', ['One.', 'Two']],
  ];
  it.each(cases)('%s', (_, input, expected) => {
    expect(splitSentences(input)).toEqual(expected);
  });
});
