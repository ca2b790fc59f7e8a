// The code editor's highlighted copy of its text. Each rule colours only text that no earlier
// rule coloured, so a number inside a string or a "//" inside a URL stays part of the string.

const FUNCTIONS = [
  'stack',
  'sequence',
  'note',
  'sound',
  's',
  'n',
  'silence',
  'setcps',
  'setcpm',
  'hush',
  'cat',
  'slowcat',
  'fastcat',
  'timeCat',
  'ur',
  'choose',
  'chooseCycles',
  'rand',
  'irand',
  'perlin',
  'run',
  'scan',
];

interface Segment {
  text: string;
  cls: string | null;
}

const RULES: [RegExp, string][] = [
  [/"[^"]*"/g, 'str'],
  [/'[^']*'/g, 'str'],
  [/\b\d+(?:\.\d+)?\b/g, 'num'],
  [new RegExp(`\\b(?:${FUNCTIONS.join('|')})\\b`, 'g'), 'fn'],
  [/(?<=\.)[A-Za-z_$][\w$]*(?=\s*\()/g, 'method'],
];

function split(segments: Segment[], re: RegExp, cls: string): Segment[] {
  const out: Segment[] = [];
  for (const seg of segments) {
    if (seg.cls !== null) {
      out.push(seg);
      continue;
    }
    let at = 0;
    for (const m of seg.text.matchAll(re)) {
      if (m[0] === '') continue;
      if (m.index > at) out.push({ text: seg.text.slice(at, m.index), cls: null });
      out.push({ text: m[0], cls });
      at = m.index + m[0].length;
    }
    if (at < seg.text.length) out.push({ text: seg.text.slice(at), cls: null });
  }
  return out;
}

const escape = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** HTML of `code` with spans of the classes str, num, fn, method and comment, ending in a no-break space. */
export function highlight(code: string): string {
  let segments: Segment[] = [{ text: code, cls: null }];
  for (const [re, cls] of RULES) segments = split(segments, re, cls);
  // A comment runs from an uncoloured "//" to the end of its line, over any coloured text.
  let html = '';
  let inComment = false;
  for (const seg of segments) {
    if (seg.cls !== null) {
      html += `<span class="${seg.cls}">${escape(seg.text)}</span>`;
      continue;
    }
    let rest = seg.text;
    while (rest !== '') {
      if (inComment) {
        const end = rest.indexOf('\n');
        if (end < 0) {
          html += escape(rest);
          rest = '';
        } else {
          html += `${escape(rest.slice(0, end))}</span>`;
          inComment = false;
          rest = rest.slice(end);
        }
      } else {
        const start = rest.indexOf('//');
        if (start < 0) {
          html += escape(rest);
          rest = '';
        } else {
          html += `${escape(rest.slice(0, start))}<span class="comment">`;
          inComment = true;
          rest = rest.slice(start);
          const end = rest.indexOf('\n');
          html += escape(end < 0 ? rest : rest.slice(0, end));
          if (end >= 0) {
            html += '</span>';
            inComment = false;
          }
          rest = end < 0 ? '' : rest.slice(end);
        }
      }
    }
  }
  if (inComment) html += '</span>';
  return `${html}\u00a0`;
}
