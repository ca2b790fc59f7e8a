// The Strudel keys pressed while the focus is in the page rather than in the frame.
// Ctrl+"." stops playback wherever the focus is, the chat input included: stopping sound
// must never depend on where the caret sits. Ctrl+Enter plays, except in a multi-line field,
// where it belongs to the field (the chat input sends with it).

export type StrudelShortcut = 'play' | 'stop' | null;

export interface ShortcutKey {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  target: EventTarget | null;
}

function multiLineField(target: EventTarget | null): boolean {
  if (typeof HTMLElement === 'undefined' || !(target instanceof HTMLElement)) return false;
  return (
    target instanceof HTMLTextAreaElement ||
    target.isContentEditable ||
    target.closest('[contenteditable]:not([contenteditable="false"])') !== null
  );
}

export function strudelShortcut(e: ShortcutKey): StrudelShortcut {
  if (!(e.ctrlKey || e.metaKey)) return null;
  if (e.key === '.') return 'stop';
  if (e.key === 'Enter') return multiLineField(e.target) ? null : 'play';
  return null;
}
