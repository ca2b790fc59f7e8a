import { describe, expect, it } from 'vitest';
import { highlight } from './highlight';

const span = (cls: string, text: string) => `<span class="${cls}">${text}</span>`;

describe('highlight', () => {
  it.each([
    ['s("bd*4")', `${span('fn', 's')}(${span('str', '"bd*4"')})`],
    [
      "note('c e').fast(2)",
      `${span('fn', 'note')}(${span('str', "'c e'")}).${span('method', 'fast')}(${span('num', '2')})`,
    ],
    ['x.gain (0.5)', `x.${span('method', 'gain')} (${span('num', '0.5')})`],
    ['a < b && c > 1', `a &lt; b &amp;&amp; c &gt; ${span('num', '1')}`],
    ['"<a 1>"', span('str', '"&lt;a 1&gt;"')],
    [
      'sound // a "kick" 1\nn',
      `${span('fn', 'sound')} ${span('comment', `// a ${span('str', '"kick"')} ${span('num', '1')}`)}\n${span('fn', 'n')}`,
    ],
    ["s('http://x')", `${span('fn', 's')}(${span('str', "'http://x'")})`],
    ['stacks d1 sn', 'stacks d1 sn'],
    ['', ''],
  ])('%j', (code, html) => {
    expect(highlight(code)).toBe(`${html}\u00a0`);
  });
});
