// Text preparation for reading replies aloud: Markdown marks are never spoken, and the
// text is cut into sentences so speech can start before the whole reply is synthesised.

/** The reply's text as it should be spoken, without Markdown marks. */
export function stripMarkdown(text: string): string {
  return (
    text
      .replace(/^#{1,6}\s+/gm, '')
      .replace(/\*{1,3}([^*]+)\*{1,3}/g, '$1')
      .replace(/_{1,3}([^_]+)_{1,3}/g, '$1')
      .replace(/```[\s\S]*?```/g, '')
      .replace(/`([^`]+)`/g, '$1')
      .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/^-{3,}[ \t]*$/gm, '')
      // Only blanks and tabs before a list marker: a line break there would swallow the
      // blank line that marks a pause.
      .replace(/^[ \t]*[-*+][ \t]+/gm, '')
      .replace(/^[ \t]*\d+\.[ \t]+/gm, '')
      .replace(/\n{2,}/g, '. ')
      .replace(/\n/g, ' ')
      .replace(/\s{2,}/g, ' ')
      .trim()
  );
}

// Titles and short forms whose period does not end a sentence. They also match the end
// of a longer word ("drums. ", "first. "), which keeps such sentences together.
const ABBREVIATIONS = /(?:Mrs|Mr|Ms|Dr|Jr|Sr|St|vs|etc|approx|dept|govt|e\.g|i\.e)\.\s+/gi;

/** The sentences of `text`, each trimmed; blank text gives none. */
export function splitSentences(text: string): string[] {
  if (text.trim() === '') return [];
  const kept: string[] = [];
  const guarded = text.replace(ABBREVIATIONS, (m) => {
    kept.push(m);
    return `\uE000${kept.length - 1}\uE000`;
  });
  return guarded
    .split(/(?<=[.!?])\s+/)
    .map((piece) => piece.replace(/\uE000(\d+)\uE000/g, (_, i: string) => kept[Number(i)]).trim())
    .filter((piece) => piece !== '');
}
