// Turns the assistant's Markdown into the HTML the chat shows. Pattern cards and tip
// callouts are built first and the sanitiser runs last, over everything: model text can
// then neither run script nor dress itself up as the application (its own buttons, forms,
// positioned banners or the application's classes).
import { Marked } from 'marked';
import createDOMPurify, { type DOMPurify } from 'dompurify';

export const GRID_LINE_RE = /^[A-Za-z0-9#]{1,4}\s*\|[xXoO*+.\-|]+\s*$/;
export const GRID_PARTIAL_RE = /^[A-Za-z0-9#]{2,4}\s*\|[xXoO*+.\-| ]*$/;
export const BEAT_NUM_RE = /^(?!.*\|\|)(?=.*[\d\s])[\d\s|]+$/;

const GRID_ROW_RE = /^([A-Za-z0-9#]{1,4})\s*\|(.*)$/;
const PATTERN_HEADING_RE = /^\*{0,2}pattern\*{0,2}:?$/i;

/** Classes of the inline pattern card; the sanitiser lets exactly these through besides the text's own few. */
export const GRID_CLASSES = [
  'msg-grid',
  'msg-grid-header',
  'msg-grid-body',
  'msg-grid-row',
  'g-label',
  'g-strong',
  'g-accent',
  'g-soft',
  'g-bar',
  'g-rest',
] as const;

const ALLOWED_CLASSES: ReadonlySet<string> = new Set<string>(['term', 'tip', 'tip-star', ...GRID_CLASSES]);

export function escHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export type GridCharClass = 'g-strong' | 'g-accent' | 'g-soft' | 'g-bar' | 'g-rest';

export function gridCharClass(ch: string): GridCharClass {
  switch (ch) {
    case 'o':
    case 'O':
    case '*':
    case '+':
      return 'g-strong';
    case 'x':
    case 'X':
      return 'g-accent';
    case '.':
      return 'g-soft';
    case '|':
      return 'g-bar';
    default:
      return 'g-rest';
  }
}

function nonEmptyLines(text: string): string[] {
  return text
    .trim()
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export function isGridNotation(text: string): boolean {
  const lines = nonEmptyLines(text);
  if (lines.length === 0) return false;
  const grid = lines.filter((l) => GRID_LINE_RE.test(l)).length;
  return grid >= 1 && grid >= lines.length / 2;
}

function gridCells(chars: string): string {
  return Array.from(chars)
    .map((ch) => `<span class="${gridCharClass(ch)}">${escHtml(ch)}</span>`)
    .join('');
}

export function buildGridHtml(text: string): string {
  const lines = nonEmptyLines(text);
  const rows = lines.map((line) => {
    const m = GRID_ROW_RE.exec(line);
    if (!m) return `<div class="msg-grid-row">${escHtml(line)}</div>`;
    const rest = m[2].endsWith('|') ? m[2].slice(0, -1) : m[2];
    return (
      `<div class="msg-grid-row"><span class="g-label">${escHtml(m[1].padEnd(3, ' '))}</span>` +
      `<span class="g-bar">|</span>${gridCells(rest)}<span class="g-bar">|</span></div>`
    );
  });
  const n = lines.filter((l) => GRID_LINE_RE.test(l)).length;
  const label = `Grid notation pattern, ${n} ${n === 1 ? 'row' : 'rows'}`;
  return (
    `<div class="msg-grid" role="img" aria-label="${label}">` +
    `<div class="msg-grid-header">Pattern</div><div class="msg-grid-body">${rows.join('')}</div></div>`
  );
}

function decodeEntities(text: string): string {
  return text
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&amp;/g, '&');
}

const PRE_CODE_RE = /<pre><code(?:\s[^>]*)?>([\s\S]*?)<\/code><\/pre>/g;

export function highlightGridBlocks(html: string): string {
  return html.replace(PRE_CODE_RE, (block, inner: string) => {
    const text = decodeEntities(inner);
    return isGridNotation(text) ? buildGridHtml(text) : block;
  });
}

const TIP_RE = /<blockquote>(\s*<p>)(Tip:|tip:|Pro\s+Tip:|Pro\s+tip:|Try\s)/g;

export function styleTipBlockquotes(html: string): string {
  return html.replace(TIP_RE, '<blockquote class="tip">$1<span class="tip-star">★</span> $2');
}

function isStrippable(line: string): boolean {
  return GRID_LINE_RE.test(line) || GRID_PARTIAL_RE.test(line) || BEAT_NUM_RE.test(line);
}

const FENCE_RE = /```[A-Za-z0-9_+-]*\n([\s\S]*?)```/g;

export function stripGridPatterns(text: string): string {
  const unfenced = text.replace(FENCE_RE, (block, content: string) => {
    const lines = nonEmptyLines(content);
    const count = lines.filter(isStrippable).length;
    return count >= lines.length / 2 ? '' : block;
  });
  const kept: string[] = [];
  const lines = unfenced.split('\n');
  let i = 0;
  while (i < lines.length) {
    const t = lines[i].trim();
    if (GRID_LINE_RE.test(t) || GRID_PARTIAL_RE.test(t)) {
      i += 1;
      while (i < lines.length) {
        const u = lines[i].trim();
        if (u !== '' && !isStrippable(u)) break;
        i += 1;
      }
      if (kept.length > 0 && PATTERN_HEADING_RE.test(kept[kept.length - 1].trim())) kept.pop();
      continue;
    }
    kept.push(lines[i]);
    i += 1;
  }
  return kept
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

/** Block quotes nest at most this deep; what lies deeper is drawn at this depth. */
export const QUOTE_DEPTH_LIMIT = 8;
const QUOTE_PREFIX_RE = /^(?: {0,3}>[ \t]?)+/;

/**
 * Flattens quote markers beyond the limit, so a reply of thousands of nested quotes keeps its
 * text (the page's parser drops what lies too deep) and stays inside the chat's width.
 */
export function capQuoteDepth(text: string): string {
  if (!text.includes('>')) return text;
  return text
    .split('\n')
    .map((line) => {
      const prefix = QUOTE_PREFIX_RE.exec(line)?.[0];
      if (!prefix) return line;
      const depth = prefix.split('>').length - 1;
      return depth <= QUOTE_DEPTH_LIMIT ? line : '> '.repeat(QUOTE_DEPTH_LIMIT) + line.slice(prefix.length);
    })
    .join('\n');
}

const marked = new Marked({ gfm: true, breaks: false, pedantic: false, async: false });

let purifier: DOMPurify | null = null;

function classAllowed(name: string): boolean {
  return ALLOWED_CLASSES.has(name) || /^language-[A-Za-z0-9_+-]+$/.test(name);
}

function sanitiser(): DOMPurify {
  if (purifier) return purifier;
  const p = createDOMPurify(window);
  p.addHook('uponSanitizeAttribute', (_node, data) => {
    if (data.attrName !== 'class') return;
    const kept = data.attrValue.split(/\s+/).filter((c) => c !== '' && classAllowed(c));
    if (kept.length === 0) data.keepAttr = false;
    else data.attrValue = kept.join(' ');
  });
  // An image that cannot load here (no source, or one relative to the application's own
  // pages) and says nothing about itself would show only a broken-image mark: it goes. Any
  // other image without a text counts as decoration.
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName !== 'IMG') return;
    const el = node as Element;
    const alt = (el.getAttribute('alt') ?? '').trim();
    const src = (el.getAttribute('src') ?? '').trim();
    if (alt === '' && !/^(https?:|data:)/i.test(src)) el.remove();
    else if (!el.hasAttribute('alt')) el.setAttribute('alt', '');
  });
  purifier = p;
  return p;
}

export function sanitise(html: string): string {
  return sanitiser().sanitize(html, {
    ADD_ATTR: ['target', 'class'],
    // Nothing in a reply may navigate, play, open over the page or take one of the page's ids.
    FORBID_TAGS: [
      'form',
      'input',
      'button',
      'textarea',
      'select',
      'style',
      'area',
      'map',
      'audio',
      'video',
      'source',
      'track',
      'dialog',
    ],
    FORBID_ATTR: ['style', 'id', 'name', 'autoplay', 'usemap', 'open'],
  });
}

function plainTextHtml(text: string): string {
  return `<p>${escHtml(text).replace(/\n/g, '<br>')}</p>`;
}

export const RENDER_CACHE_LIMIT = 200;
const cache = new Map<string, string>();

export function renderMarkdown(text: string): string {
  const hit = cache.get(text);
  if (hit !== undefined) return hit;
  let html: string;
  try {
    const raw = marked.parse(capQuoteDepth(text)) as string;
    html = sanitise(styleTipBlockquotes(highlightGridBlocks(raw)));
  } catch (e) {
    // Text the Markdown library cannot take (thousands of nested quotes overflow its
    // stack) is shown as plain text rather than breaking the list it stands in.
    console.warn('[chat] Showing a reply as plain text:', e instanceof Error ? e.message : e);
    html = plainTextHtml(text);
  }
  cache.set(text, html);
  if (cache.size > RENDER_CACHE_LIMIT) {
    const oldest = cache.keys().next().value as string;
    cache.delete(oldest);
  }
  return html;
}

/** A streaming reply renders exactly like a finished one. */
export const renderStreamingMarkdown = renderMarkdown;

const BLOCKS = new Set([
  'P',
  'LI',
  'BLOCKQUOTE',
  'PRE',
  'H1',
  'H2',
  'H3',
  'H4',
  'H5',
  'H6',
  'TR',
  'TD',
  'TH',
  'DIV',
  'BR',
  'HR',
]);

/**
 * What a screen reader should hear of a reply: the text of its rendered form, without
 * Markdown marks or markup, blocks apart, an image or pattern card by its label.
 */
export function spokenText(markdown: string): string {
  if (markdown === '') return '';
  // A template's content is inert: nothing in it loads or runs.
  const t = document.createElement('template');
  t.innerHTML = renderMarkdown(markdown);
  const parts: string[] = [];
  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      parts.push(node.textContent ?? '');
      return;
    }
    if (!(node instanceof Element)) {
      node.childNodes.forEach(walk);
      return;
    }
    const label = node.getAttribute('aria-label') ?? (node.nodeName === 'IMG' ? node.getAttribute('alt') : null);
    if (label !== null && (node.getAttribute('role') === 'img' || node.nodeName === 'IMG')) {
      parts.push(` ${label} `);
      return;
    }
    const block = BLOCKS.has(node.nodeName);
    if (block) parts.push(' ');
    node.childNodes.forEach(walk);
    if (block) parts.push(' ');
  };
  t.content.childNodes.forEach(walk);
  return parts.join('').replace(/\s+/g, ' ').trim();
}

/** Cache size, for the tests of its limit. */
export function renderCacheSize(): number {
  return cache.size;
}

export function clearRenderCache(): void {
  cache.clear();
}
