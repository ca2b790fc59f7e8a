import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  DRAFT_REPORT_MS,
  codePlayed,
  editorText,
  lessonCode,
  playingLearnerCode,
  resetEditor,
  restore,
  setKeepReporter,
  setKept,
  showKept,
  showLessonCode,
  stoppedByReload,
  typed,
} from './editor';

// What the frame handed to the engine, in order: "draft <text>" or "keep <text>".
let reports: string[];

beforeEach(() => {
  vi.useFakeTimers();
  resetEditor();
  reports = [];
  setKeepReporter((code, draft) => reports.push(`${draft ? 'draft' : 'keep'} ${code}`));
});
afterEach(() => {
  setKeepReporter(null);
  vi.useRealTimers();
});

/** The learner types `text` into the editor and plays it, as the play button does. */
function typeAndPlay(text: string): void {
  typed(text);
  vi.advanceTimersByTime(DRAFT_REPORT_MS);
  playingLearnerCode(text.trim());
  codePlayed(text.trim(), false);
}

describe('the learner text in the editor', () => {
  it('goes to the engine as the draft once typing rests, the latest text only', () => {
    typed('note("c3');
    vi.advanceTimersByTime(DRAFT_REPORT_MS - 1);
    typed('note("c3 e3")');
    vi.advanceTimersByTime(DRAFT_REPORT_MS - 1);
    expect(reports).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(reports).toEqual(['draft note("c3 e3")']);
  });

  it('typed and played, is kept before a lesson pattern takes its place', () => {
    const mine = 'note("e3 g3 b3 d4").s("piano").room(0.4)';
    typeAndPlay(mine);
    expect([get(editorText), reports]).toEqual([mine, [`draft ${mine}`]]);
    codePlayed('n("0 2 4 7").s("piano")', false);
    expect(reports).toEqual([`draft ${mine}`, `keep ${mine}`]);
    expect(get(editorText)).toBe('n("0 2 4 7").s("piano")');
    // The lesson's code is not the learner's: the next pattern replaces it without a word.
    codePlayed('n("0 4 7").s("piano")', false);
    expect(reports).toEqual([`draft ${mine}`, `keep ${mine}`]);
  });

  it('typed just before the pattern comes, is kept and the older draft cleared', () => {
    typed('s("bd")');
    vi.advanceTimersByTime(DRAFT_REPORT_MS);
    typed('s("bd sd")');
    codePlayed('s("hh*8")', false);
    vi.advanceTimersByTime(DRAFT_REPORT_MS);
    expect(reports).toEqual(['draft s("bd")', 'keep s("bd sd")', 'draft ']);
  });

  it.each<[string, () => void, string]>([
    ['the learner is typing there', () => codePlayed('s("hh")', true), 's("bd")'],
    ['the learner plays it', () => codePlayed('s("bd")', false), 's("bd")'],
  ])('stays, and nothing is kept, while %s', (_name, step, shown) => {
    typeAndPlay('s("bd")');
    reports = [];
    step();
    expect([get(editorText), reports]).toEqual([shown, []]);
  });

  it('in an empty editor, is simply the pattern', () => {
    codePlayed('s("hh")', true);
    expect([get(editorText), reports]).toEqual(['s("hh")', []]);
  });
});

describe('My code', () => {
  it('shows the newest kept code, then older ones, then the newest again; nothing plays', () => {
    setKept(['a', 'b', 'c']);
    const shown: string[] = [];
    for (let i = 0; i < 4; i++) {
      showKept();
      shown.push(get(editorText));
    }
    expect(shown).toEqual(['c', 'b', 'a', 'c']);
    // Each is the learner's draft now, so a reload shows it.
    expect(reports).toEqual(['draft c', 'draft b', 'draft a', 'draft c']);
  });

  it('keeps the learner text it replaces, and a kept code replaced by the lesson is not kept twice', () => {
    setKept(['a']);
    typed('mine');
    showKept();
    expect(reports).toEqual(['keep mine', 'draft a']);
    // The engine's list now ends with it; the next press goes on from "a".
    setKept(['a', 'mine']);
    codePlayed('lesson', false);
    expect(reports).toEqual(['keep mine', 'draft a', 'draft ']);
    showKept();
    expect(get(editorText)).toBe('mine');
  });

  it('starts again from the newest once the text was edited', () => {
    setKept(['a', 'b']);
    showKept();
    typed('b2');
    showKept();
    expect(get(editorText)).toBe('b');
  });
});

describe('a reload', () => {
  it('shows the learner draft over the pattern, which stays one press away', () => {
    restore('s("bd sd")', 'n("0 2 4 7")', false, true);
    expect([get(editorText), get(lessonCode), get(stoppedByReload)]).toEqual(['s("bd sd")', 'n("0 2 4 7")', true]);
    showLessonCode();
    expect([get(editorText), get(lessonCode), reports]).toEqual(['n("0 2 4 7")', '', ['keep s("bd sd")']]);
  });

  it('shows the pattern when there is no draft, as code the learner did not write', () => {
    restore('  ', 'n("0 2 4 7")', false, true);
    expect([get(editorText), get(lessonCode), get(stoppedByReload)]).toEqual(['n("0 2 4 7")', '', true]);
    codePlayed('n("0 4")', false);
    expect([get(editorText), reports, get(stoppedByReload)]).toEqual(['n("0 4")', [], false]);
  });

  it('says the music stopped until something plays', () => {
    restore('mine', '', false, true);
    expect(get(stoppedByReload)).toBe(true);
    playingLearnerCode('mine');
    codePlayed('mine', false);
    expect([get(stoppedByReload), get(editorText)]).toEqual([false, 'mine']);
  });

  it.each<[string, () => void, boolean]>([
    ['text in the editor', () => typed('still here'), false],
    ['music playing', () => {}, true],
  ])('leaves a frame that lived through it alone: %s', (_name, before, playing) => {
    before();
    const text = get(editorText);
    restore('draft', 'pattern', playing, true);
    expect([get(editorText), get(lessonCode), get(stoppedByReload)]).toEqual([text, '', false]);
  });

  // Typed code, or a step's pattern that never played, comes back as it was: no music stopped.
  it.each<[string, string, string, string]>([
    ['a draft', 'mine', '', 'mine'],
    ['a pattern', '', 'n("0 2")', 'n("0 2")'],
  ])('after nothing played, shows %s without saying the music stopped', (_name, draft, code, shown) => {
    restore(draft, code, false, false);
    expect([get(editorText), get(stoppedByReload)]).toEqual([shown, false]);
  });

  it('with nothing to show changes nothing', () => {
    restore('', '', false, true);
    expect([get(editorText), get(stoppedByReload)]).toEqual(['', false]);
  });
});
