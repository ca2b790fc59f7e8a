import { beforeEach, describe, expect, it } from 'vitest';
import {
  BEAT_NUM_RE,
  GRID_LINE_RE,
  GRID_PARTIAL_RE,
  buildGridHtml,
  clearRenderCache,
  gridCharClass,
  isGridNotation,
  renderCacheSize,
  QUOTE_DEPTH_LIMIT,
  renderMarkdown,
  spokenText,
  stripGridPatterns,
} from './markdown';

function dom(html: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div;
}

const DRUMS = ['KK |x...x...|', 'SN |....x...|', 'HH |x.x.x.x.|', 'OH |......x.|', '   |1 2 3 4 |'].join('\n');

beforeEach(() => clearRenderCache());

describe('line kinds', () => {
  it.each([
    ['KK |x...x...|', true, true, false],
    ['kk|x-x-', true, true, false],
    ['#1 | x . x |', false, true, false],
    ['ABCDE |x...|', false, false, false],
    ['K |', false, false, false],
    ['KK |', false, true, false],
    ['|1 2 3 4 |', false, false, true],
    ['1   2   3   4', false, false, true],
    ['|1||2|', false, false, false],
    ['hello world', false, false, false],
  ])('%j: grid %s, partial %s, beat %s', (line, grid, partial, beat) => {
    expect([GRID_LINE_RE.test(line), GRID_PARTIAL_RE.test(line), BEAT_NUM_RE.test(line)]).toEqual([
      grid,
      partial,
      beat,
    ]);
  });

  it.each([
    ['o', 'g-strong'],
    ['O', 'g-strong'],
    ['*', 'g-strong'],
    ['+', 'g-strong'],
    ['x', 'g-accent'],
    ['X', 'g-accent'],
    ['.', 'g-soft'],
    ['|', 'g-bar'],
    ['-', 'g-rest'],
    [' ', 'g-rest'],
  ])('character %j is %s', (ch, cls) => {
    expect(gridCharClass(ch)).toBe(cls);
  });
});

describe('grid test and card', () => {
  it.each([
    [DRUMS, true],
    ['KK |x...|\nsome prose\nmore prose\nand more', false],
    ['KK |x...|\nsome prose', true],
    ['', false],
    ['const x = 1;\nreturn x;', false],
  ])('isGridNotation(%j) is %s', (text, expected) => {
    expect(isGridNotation(text)).toBe(expected);
  });

  it('draws one bar line at each end, pads labels to three and escapes everything', () => {
    const card = dom(buildGridHtml('K |x.x.|\nSNRE|o-o-\n<b>x</b>'));
    const rows = [...card.querySelectorAll('.msg-grid-row')].map((r) => r.textContent);
    expect(rows).toEqual(['K  |x.x.|', 'SNRE|o-o-|', '<b>x</b>']);
    expect(card.querySelector('b')).toBeNull();
    expect(card.querySelector('.msg-grid')!.getAttribute('aria-label')).toBe('Grid notation pattern, 2 rows');
    expect(card.querySelector('.msg-grid-header')!.textContent).toBe('Pattern');
    expect(dom(buildGridHtml('K |x')).querySelector('.msg-grid')!.getAttribute('aria-label')).toBe(
      'Grid notation pattern, 1 row',
    );
  });
});

describe('renderMarkdown', () => {
  it('draws a fenced drum grid as a pattern card and leaves code as code', () => {
    const out = dom(renderMarkdown('Here:\n\n```\n' + DRUMS + '\n```\n\n```js\nconst a = 1 < 2;\n```'));
    const card = out.querySelector('.msg-grid')!;
    expect(card.getAttribute('aria-label')).toBe('Grid notation pattern, 4 rows');
    expect(card.getAttribute('role')).toBe('img');
    expect(card.querySelector('.msg-grid-row .g-accent')!.textContent).toBe('x');
    expect(out.querySelectorAll('pre').length).toBe(1);
    expect(out.querySelector('pre code')!.className).toBe('language-js');
    expect(out.querySelector('pre code')!.textContent).toBe('const a = 1 < 2;\n');
  });

  it.each([
    ['> Tip: keep it short', true],
    ['> tip:\tlower case', true],
    ['> Pro Tip: layer it', true],
    ['> Try a swing feel', true],
    ['> try a swing feel', false],
    ['> Trying harder', false],
    ['> A concept', false],
  ])('%j is a tip callout: %s', (text, tip) => {
    const q = dom(renderMarkdown(text)).querySelector('blockquote')!;
    expect(q.classList.contains('tip')).toBe(tip);
    expect(q.textContent!.trim().startsWith('★ ')).toBe(tip);
  });

  it('removes script and handlers, keeps only its own classes, and forbids forms and inline style', () => {
    const out = dom(
      renderMarkdown(
        [
          '<img src=x onerror="window.__x=1">',
          '<script>window.__y=1</script>',
          '<form action="/x"><input name="a"><button>Go</button><textarea></textarea><select></select></form>',
          'A <span class="term">BPM</span> and <span class="term banner">mixed</span>',
          '<div class="banner" style="position:fixed">fake</div>',
          '<a href="https://example.org" target="_blank" class="language-x">l</a>',
          '<a href="javascript:alert(1)">bad</a>',
        ].join('\n\n'),
      ),
    );
    expect(out.querySelector('[onerror]')).toBeNull();
    expect(out.querySelector('script')).toBeNull();
    for (const tag of ['form', 'input', 'button', 'textarea', 'select']) expect(out.querySelector(tag)).toBeNull();
    expect([...out.querySelectorAll('span.term')].map((s) => s.className)).toEqual(['term', 'term']);
    const div = [...out.querySelectorAll('div')].find((d) => d.textContent === 'fake')!;
    expect(div.hasAttribute('class')).toBe(false);
    expect(div.hasAttribute('style')).toBe(false);
    const links = out.querySelectorAll('a');
    expect(links[0].getAttribute('target')).toBe('_blank');
    expect(links[0].className).toBe('language-x');
    expect(links[1].getAttribute('href')).toBeNull();
  });

  // Each input is clean except for the one thing a reply must never carry: an element that
  // navigates, plays, opens over the page, or an id that collides with the page's own.
  it.each([
    [
      'area with a relative href',
      '<map name="m"><area href="settings" shape="rect" coords="0,0,9,9"></map><img usemap="#m" src="x.png">',
      'area, map, [usemap]',
    ],
    ['audio that plays itself', '<audio autoplay src="data:audio/wav;base64,UklGRg=="></audio>', 'audio, [autoplay]'],
    ['audio with a source', '<audio controls><source src="data:audio/wav;base64,UklGRg=="></audio>', 'audio, source'],
    ['video', '<video autoplay muted src="x.mp4"><track src="x.vtt"></video>', 'video, track, [autoplay]'],
    ['dialog open', '<dialog open>Your session expired. Sign in again.</dialog>', 'dialog, [open]'],
    ['details open', '<details open><summary>s</summary>body</details>', '[open]'],
    ['id on a heading', '<h2 id="chat-input">Fake</h2>', '[id]'],
    ['id and name on an image', '<img id="app" name="config" src="x.png">', '[id], [name]'],
    ['id in Markdown-made HTML', '# Title {#composer}\n\n<p id="composer">text</p>', '[id]'],
  ])('%s survives as no active element', (_name, text, selector) => {
    const out = dom(renderMarkdown(text));
    expect(out.querySelector(selector)).toBeNull();
  });

  it.each([
    ['a relative source and no alt', '<img src="x.png">', 0],
    ['an empty source', '<img src="">', 0],
    ['no source at all', '<img>', 0],
    ['Markdown image relative, empty alt', '![](pics/a.png)', 0],
    ['a relative source with a text', '<img src="x.png" alt="A kick drum">', 1],
    ['an absolute source without a text', '<img src="https://example.org/a.png">', 1],
  ])('an image with %s: %i kept, and none without an alt', (_name, text, kept) => {
    const imgs = dom(renderMarkdown(text)).querySelectorAll('img');
    expect(imgs.length).toBe(kept);
    for (const img of imgs) expect(img.hasAttribute('alt')).toBe(true);
  });

  it.each([
    ['3,000 markers', `${'>'.repeat(3000)} deepest words`],
    ['spaced markers', `${'> '.repeat(40)}deepest words`],
  ])('quotes nested past the limit keep their innermost text at the limit (%s)', (_name, text) => {
    const out = dom(renderMarkdown(text));
    expect(out.textContent).toContain('deepest words');
    let depth = 0;
    for (let q = out.querySelector('blockquote'); q; q = q.querySelector(':scope > blockquote')) depth += 1;
    expect(depth).toBe(QUOTE_DEPTH_LIMIT);
  });

  it('a few nested quotes stay as written', () => {
    const out = dom(renderMarkdown('> > > three deep'));
    expect(out.querySelectorAll('blockquote').length).toBe(3);
  });

  it.each([
    [
      'Markdown marks',
      '## Groove\n\nPut the snare on **2 and 4**, then *listen*.\n\n- kick\n- snare',
      'Groove Put the snare on 2 and 4, then listen. kick snare',
    ],
    [
      'raw markup',
      '<div onclick="x()"><b>Loud</b> and <img src="data:image/png;base64,AAAA" alt="a wave"></div>',
      'Loud and a wave',
    ],
    ['a base64 image without text', `Look ![](data:image/png;base64,${'QUJD'.repeat(2000)})`, 'Look'],
    ['a pattern card', '```\nK |x...x...|\nS |....x...|\n```', 'Grid notation pattern, 2 rows'],
    ['nothing', '', ''],
  ])('the spoken text of %s', (_name, text, want) => {
    expect(spokenText(text)).toBe(want);
  });

  it('keeps single line breaks soft and turns on GitHub tables', () => {
    const out = dom(renderMarkdown('one\ntwo\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~'));
    expect(out.querySelector('p')!.innerHTML).toBe('one\ntwo');
    expect(out.querySelector('br')).toBeNull();
    expect(out.querySelectorAll('td').length).toBe(2);
    expect(out.querySelector('del')!.textContent).toBe('old');
  });

  it('returns the cached HTML for the same text and keeps at most 200 entries', () => {
    const first = renderMarkdown('**same**');
    expect(renderMarkdown('**same**')).toBe(first);
    for (let i = 0; i < 250; i++) renderMarkdown(`text ${i}`);
    expect(renderCacheSize()).toBe(200);
  });
});

describe('stripGridPatterns', () => {
  it.each([
    ['heading with the colon after the stars goes', 'Intro\n**Pattern**:\nKK |x...|\nSN |..x.|\nAfter', 'Intro\nAfter'],
    [
      'heading with the colon inside the stars stays',
      'Intro\n**Pattern:**\nKK |x...|\n   |1 2 |\nAfter',
      'Intro\n**Pattern:**\nAfter',
    ],
    ['a fenced grid goes', 'Before\n\n```\nKK |x...|\nSN |..x.|\n```\n\nAfter', 'Before\n\nAfter'],
    ['a fenced beat ruler goes', 'A\n```\n|1 2 3 4|\n```\nB', 'A\n\nB'],
    ['an empty fenced block goes', 'A\n```\n```\nB', 'A\n\nB'],
    ['fenced code stays', 'A\n```js\nlet a = 1;\n```', 'A\n```js\nlet a = 1;\n```'],
    ['a half-streamed row goes', 'Listen:\nKK |x..', 'Listen:'],
    ['prose stays', 'Just words.\n\n\n\nMore words.', 'Just words.\n\nMore words.'],
  ])('%s', (_name, text, expected) => {
    expect(stripGridPatterns(text)).toBe(expected);
  });
});
