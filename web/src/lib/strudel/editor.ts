// The frame's code editor and whose text it shows. Text the learner typed, edited or brought
// back is theirs: it goes to the engine as the draft, which a reloaded page shows again, and
// before code the learner did not write replaces it, the engine is asked to keep it. The
// kept codes and, after a reload where the learner's text won, the engine's own pattern stay
// one press away; nothing of that plays until the learner asks.
import { get, writable } from 'svelte/store';
import { MAX_KEPT } from './protocol';

export const editorText = writable('');
/** The learner's codes the engine keeps, oldest first. */
export const keptCodes = writable<string[]>([]);
/** The engine's pattern where a reload brought the learner's text back over it; else empty. */
export const lessonCode = writable('');
/** A reload stopped the music the editor shows: said until something plays again. */
export const stoppedByReload = writable(false);

/** Typing rests this long before the text goes to the engine as the draft. */
export const DRAFT_REPORT_MS = 500;

/** Hands text to the engine: the draft, or (`draft` false) code for its kept list. */
export type KeepReporter = (code: string, draft: boolean) => void;

let report: KeepReporter | null = null;
let learnerOwns = false;
let draftTimer: ReturnType<typeof setTimeout> | null = null;
// The last code the learner played: when it comes back as the frame's played code, it is
// the learner's own and replaces nothing.
let learnerPlayed: string | null = null;
// The kept code "My code" last put in the editor, while the text is still that code.
let shownKept: string | null = null;

export function setKeepReporter(fn: KeepReporter | null): void {
  report = fn;
}

function cancelDraft(): boolean {
  const pending = draftTimer !== null;
  if (draftTimer !== null) clearTimeout(draftTimer);
  draftTimer = null;
  return pending;
}

/** The learner typed or edited: the text is theirs, and goes to the engine once typing rests. */
export function typed(text: string): void {
  editorText.set(text);
  learnerOwns = true;
  cancelDraft();
  draftTimer = setTimeout(() => {
    draftTimer = null;
    report?.(get(editorText), true);
  }, DRAFT_REPORT_MS);
}

/** The learner is about to play `code` from the editor (button, shortcut, automatic evaluation). */
export function playingLearnerCode(code: string): void {
  learnerPlayed = code;
}

/** Puts code the learner did not write in the editor, the learner's text kept first. */
function showOthersCode(code: string): void {
  const text = get(editorText);
  const pending = cancelDraft();
  if (learnerOwns && text.trim() !== '' && text !== code) {
    const alreadyKept = get(keptCodes).includes(text);
    if (!alreadyKept) report?.(text, false);
    // The engine drops its draft when it keeps the same text; an older draft, or one of the
    // kept codes, must not come back over this code after a reload.
    if (alreadyKept || pending) report?.('', true);
  }
  editorText.set(code);
  learnerOwns = false;
  shownKept = null;
}

/**
 * The frame played `code` (its last good evaluation). Code from the engine or the page takes
 * the editor's place unless the learner is typing there (`editing`, with text in it); the
 * learner's own code coming back changes nothing.
 */
export function codePlayed(code: string, editing: boolean): void {
  if (code === '') return;
  stoppedByReload.set(false);
  if (code === learnerPlayed) return;
  learnerPlayed = null;
  lessonCode.set('');
  if (editing && get(editorText) !== '') return;
  showOthersCode(code);
}

/** The engine's list of the learner's kept codes changed. */
export function setKept(codes: string[]): void {
  keptCodes.set(codes.slice(-MAX_KEPT));
}

/**
 * "My code": the newest kept code, and on each further press the one before it (after the
 * oldest, the newest again). It is the learner's text from then on; it does not play.
 */
export function showKept(): void {
  const codes = get(keptCodes);
  if (codes.length === 0) return;
  const text = get(editorText);
  let i = shownKept !== null && text === shownKept ? codes.lastIndexOf(text) - 1 : codes.length - 1;
  if (i < 0) i = codes.length - 1;
  cancelDraft();
  if (learnerOwns && text.trim() !== '' && !codes.includes(text)) report?.(text, false);
  const next = codes[i];
  editorText.set(next);
  learnerOwns = true;
  shownKept = next;
  report?.(next, true);
}

/** The engine's pattern a reload held back, in the editor; the learner's text is kept first. */
export function showLessonCode(): void {
  const code = get(lessonCode);
  if (code === '') return;
  lessonCode.set('');
  showOthersCode(code);
}

/**
 * A page that connected again brings what the editor showed: the learner's draft wins, else
 * the engine's pattern. Nothing of it plays; where music played before (`wasPlaying`), the
 * learner is told it stopped. A frame that lived through the reconnect (text in its editor,
 * or music playing) keeps what it has.
 */
export function restore(draft: string, code: string, playing: boolean, wasPlaying: boolean): void {
  if (playing || get(editorText) !== '') return;
  if (draft.trim() !== '') {
    editorText.set(draft);
    learnerOwns = true;
    lessonCode.set(code !== draft ? code : '');
  } else if (code !== '') {
    editorText.set(code);
    learnerOwns = false;
  } else return;
  stoppedByReload.set(wasPlaying);
}

/**
 * Code the engine sent to play before the frame's engine could (the window just opened, or
 * the page reloaded, while a lesson plays its pattern): shown as a reload shows the engine's
 * pattern, stopped, with the learner's own text first and this code one press away.
 */
export function heldBeforeReady(code: string): void {
  const text = get(editorText);
  if (learnerOwns && text.trim() !== '') {
    lessonCode.set(code !== text ? code : '');
  } else {
    editorText.set(code);
    learnerOwns = false;
  }
  stoppedByReload.set(true);
}

/** Back to an empty editor; the frame's own reset and the unit tests use it. */
export function resetEditor(): void {
  cancelDraft();
  editorText.set('');
  keptCodes.set([]);
  lessonCode.set('');
  stoppedByReload.set(false);
  learnerOwns = false;
  learnerPlayed = null;
  shownKept = null;
}
