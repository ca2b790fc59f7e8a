// Screens that must draw whatever the engine or the model sends, and keep the user's
// next action working.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { resetAll } from '../../test/reset';
import { handleServerMessage } from '../engine/dispatcher';
import { clearRenderCache } from '../chat/markdown';
import type { ChatMessage } from '../stores/chat';
import MessageList from './chat/MessageList.svelte';
import SoundCheck from './SoundCheck.svelte';
import ShareModal from './report/ShareModal.svelte';
import SessionLibrary from './SessionLibrary.svelte';
import { strudelTabsFor } from './tabs';
import { FakeSocket } from '../../test/fakeSocket';
import { connectWebSocket } from '../engine/link';
import { authState } from '../stores/auth';

let target: HTMLElement;
let component: ReturnType<typeof mount> | null = null;

// Mounted components are unmounted after each case.
function shown(c: ReturnType<typeof mount>): void {
  component = c;
  flushSync();
}

beforeEach(() => {
  resetAll();
  clearRenderCache();
  target = document.createElement('div');
  document.body.append(target);
});
afterEach(() => {
  if (component) unmount(component);
  component = null;
  target.remove();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const entry = (id: string, role: ChatMessage['role'], content: string): ChatMessage => ({
  id,
  role,
  content,
  timestamp: 1,
});

describe('malformed engine output', () => {
  it('a reply of 3,000 nested quotes draws as text and the message after it still draws', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const messages = [
      entry('a', 'assistant', '>'.repeat(3000) + ' deep'),
      entry('b', 'user', 'still here?'),
      entry('c', 'assistant', 'Yes, **still** here.'),
    ];
    shown(
      mount(MessageList, {
        target,
        props: {
          messages,
          isLoading: false,
          showLessonUI: false,
          lessonProgress: null,
          showToolCalls: false,
          onReport: () => {},
        },
      }),
    );
    expect(target.textContent).toContain('deep');
    expect(target.textContent).toContain('still here?');
    expect(target.querySelector('strong')?.textContent).toBe('still');
  });

  it.each([
    ['null', null],
    ['a number', 7],
  ])('a sound_check role whose value is %s draws as not found beside the others', (_name, value) => {
    handleServerMessage({
      type: 'sound_check',
      daw: 'Ableton Live',
      roles: { drums: value, bass: { available: true, instrument: 'Operator', builtin: true, options: [] } },
    });
    shown(mount(SoundCheck, { target, props: {} }));
    const roles = [...target.querySelectorAll('[data-role]')].map((n) => [
      (n as HTMLElement).dataset.role,
      n.textContent?.includes('Not found') ? 'missing' : 'found',
    ]);
    expect(roles).toEqual([
      ['drums', 'missing'],
      ['bass', 'found'],
    ]);
  });
});

describe('share', () => {
  it('choosing the same file again after a failed upload uploads again', async () => {
    const fetchMock = vi.fn(async () => new Response('{"message":"Server busy"}', { status: 503 }));
    vi.stubGlobal('fetch', fetchMock);
    vi.stubGlobal('requestAnimationFrame', () => 0);
    authState.set({ user: null, token: 'tok', loading: false });
    shown(mount(ShareModal, { target, props: { open: true, onClose: () => {} } }));
    const title = target.querySelector('input[type=text], input:not([type])') as HTMLInputElement;
    title.value = 'My track';
    title.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    const input = document.querySelector('[data-testid=share-file]') as HTMLInputElement;
    const file = new File(['RIFF'], 'beat.wav', { type: 'audio/wav' });
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    // A browser fires "change" only when the input's value differs from the last choice:
    // the dialog must clear it after each one.
    const cleared = vi.fn();
    Object.defineProperty(input, 'value', { set: cleared, get: () => '', configurable: true });
    for (let i = 1; i <= 2; i++) {
      input.dispatchEvent(new Event('change', { bubbles: true }));
      await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(i));
      expect(cleared).toHaveBeenLastCalledWith('');
      await vi.waitFor(() => expect(document.querySelector('[data-testid=share-error]')).not.toBeNull());
    }
  });
});

describe('saved sessions in the Strudel layout', () => {
  it.each([
    ['create', ['chat', 'sessions', 'tools', 'settings']],
    ['learn', ['chat', 'learn', 'settings']],
  ] as const)('%s mode offers %j', (mode, tabs) => {
    expect(strudelTabsFor(mode)).toEqual(tabs);
  });

  it('the Sessions panel asks for the list and shows it', () => {
    resetAll({ app_mode: 'create', selected_daw: 'strudel' });
    connectWebSocket();
    const ws = FakeSocket.last();
    ws.open();
    ws.sent = [];
    shown(mount(SessionLibrary, { target, props: { onLoadSession: () => {} } }));
    expect(ws.sentJson()).toContainEqual({ type: 'list_sessions' });
    ws.receiveJson({
      type: 'session_list',
      sessions: [{ id: 's1', name: 'Acid loop', daw_name: 'Strudel', message_count: 4, updated_at: '2026-12-01' }],
    });
    flushSync();
    expect(target.textContent).toContain('Acid loop');
  });
});
