// The Strudel frame's editor as the learner uses it: code typed and played there is handed
// to the engine to keep before a lesson's pattern replaces it, "My code" brings it back
// without playing it, and a reload shows the learner's draft with the lesson's code one
// press away.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import StrudelFrame from './StrudelFrame.svelte';
import { applyHostOp } from '../../strudel/frameLink';
import { destroyStrudel, strudelCode, strudelReady } from '../../strudel/frameStore';
import { resetEditor, setKeepReporter } from '../../strudel/editor';
import { CHANNEL } from '../../strudel/protocol';
import type { StrudelInstance } from '../../strudel/types';

// The visualiser draws on a canvas jsdom does not have.
vi.mock('../../strudel/viz', () => ({
  startVizLoop: () => {},
  stopVizLoop: () => {},
  updateVizMode: () => {},
  requestStaticRedraw: () => {},
}));

let component: ReturnType<typeof mount> | null = null;
let target: HTMLElement;
let evaluated: string[];
let reports: string[];

function engine(): StrudelInstance {
  return {
    evaluate: async (code) => void evaluated.push(code),
    stop: () => {},
    setCps: () => {},
    cps: () => 0.5,
    now: () => 0,
    pattern: () => null,
    pianoroll: () => {},
    analyser: () => null,
  };
}

const editor = () => target.querySelector('textarea') as HTMLTextAreaElement;
const button = (name: string) =>
  [...target.querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') ?? b.textContent?.trim()) === name);
const bar = () => target.querySelector('[data-testid=strudel-status-bar]')?.textContent ?? '';

async function open(): Promise<void> {
  target = document.createElement('div');
  document.body.append(target);
  component = mount(StrudelFrame, { target, props: { init: async () => engine() } });
  await vi.waitFor(() => expect(get(strudelReady)).toBe(true));
}

function type(text: string): void {
  editor().value = text;
  editor().dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  destroyStrudel();
  resetEditor();
  evaluated = [];
  reports = [];
  setKeepReporter((code, draft) => reports.push(`${draft ? 'draft' : 'keep'} ${code}`));
});
afterEach(() => {
  if (component) unmount(component);
  component = null;
  target?.remove();
  setKeepReporter(null);
  vi.restoreAllMocks();
});

describe('the learner code in the Strudel frame', () => {
  it('typed and played, is kept before the lesson pattern replaces it; My code brings it back unplayed', async () => {
    await open();
    const mine = 'note("e3 g3 b3 d4").s("piano").room(0.4)';
    type(mine);
    button('Play pattern')!.click();
    await vi.waitFor(() => expect(get(strudelCode)).toBe(mine));
    expect(editor().value).toBe(mine);

    // The lesson's recipe, as the page hands it to the frame.
    applyHostOp({ channel: CHANNEL, op: 'evaluate', code: 'n("0 2 4 7").s("piano")' });
    await vi.waitFor(() => expect(editor().value).toBe('n("0 2 4 7").s("piano")'));
    expect(reports).toContain(`keep ${mine}`);
    expect(button('My code')).toBeUndefined();

    applyHostOp({ channel: CHANNEL, op: 'kept', codes: [mine] });
    flushSync();
    const myCode = button('My code')!;
    expect(myCode.title).toMatch(/your own code, kept when a lesson replaced it/i);
    myCode.click();
    flushSync();
    expect(editor().value).toBe(mine);
    expect(evaluated).toEqual([mine, 'n("0 2 4 7").s("piano")']);
  });

  it('after a reload shows the draft, says the music stopped, and keeps the lesson code one press away', async () => {
    await open();
    applyHostOp({ channel: CHANNEL, op: 'restore', draft: 's("bd sd")', code: 'n("0 2 4 7")', wasPlaying: true });
    flushSync();
    expect(editor().value).toBe('s("bd sd")');
    expect(bar()).toContain('Reloaded: the music stopped');
    button('Lesson code')!.click();
    flushSync();
    expect(editor().value).toBe('n("0 2 4 7")');
    expect(reports).toEqual(['keep s("bd sd")']);
    expect(button('Lesson code')).toBeUndefined();
    expect(evaluated).toEqual([]);
  });

  it('code and a tempo sent before the engine has started: the code shown stopped, the tempo set at the start', async () => {
    let start: ((repl: StrudelInstance) => void) | null = null;
    const cps: number[] = [];
    target = document.createElement('div');
    document.body.append(target);
    component = mount(StrudelFrame, {
      target,
      props: { init: () => new Promise<StrudelInstance>((resolve) => (start = resolve)) },
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    applyHostOp({ channel: CHANNEL, op: 'tempo', bpm: 95 });
    applyHostOp({ channel: CHANNEL, op: 'evaluate', code: 's("bd ~ bd ~")' });
    applyHostOp({ channel: CHANNEL, op: 'evaluate', code: 's("bd sd bd sd")' });
    await vi.waitFor(() => expect(start).not.toBe(null));
    start!({ ...engine(), setCps: (c) => void cps.push(c) });
    await vi.waitFor(() => expect(get(strudelReady)).toBe(true));
    flushSync();
    expect(editor().value).toBe('s("bd sd bd sd")');
    expect(bar()).toContain('Reloaded: the music stopped');
    expect([evaluated, cps, warn.mock.calls]).toEqual([[], [95 / 240], []]);
    button('Play pattern')!.click();
    await vi.waitFor(() => expect(evaluated).toEqual(['s("bd sd bd sd")']));
  });

  it("after a reload without a draft shows the step's pattern, unplayed", async () => {
    await open();
    applyHostOp({ channel: CHANNEL, op: 'restore', draft: '', code: 'n("0 2 4 7")', wasPlaying: true });
    flushSync();
    expect([editor().value, button('Lesson code'), evaluated]).toEqual(['n("0 2 4 7")', undefined, []]);
    button('Play pattern')!.click();
    await vi.waitFor(() => expect(evaluated).toEqual(['n("0 2 4 7")']));
    flushSync();
    expect(bar()).not.toContain('Reloaded');
  });

  it('after a reload where nothing played shows the typed code without saying the music stopped', async () => {
    await open();
    applyHostOp({ channel: CHANNEL, op: 'restore', draft: 's("bd sd")', code: 'n("0 2 4 7")', wasPlaying: false });
    flushSync();
    expect(editor().value).toBe('s("bd sd")');
    expect(bar()).not.toContain('Reloaded');
    expect(bar()).toContain('Lesson code');
  });
});
