import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import MicButton from './MicButton.svelte';
import { defaultPreferences, preferences } from '../../stores/preferences';
import { voiceTranscriptEvent, wsConnected } from '../../stores/chat';
import { startVoiceWiring } from '../../voice/wiring';
import { authState } from '../../stores/auth';
import { settingsTabRequest } from '../../stores/localModel';
import { get } from 'svelte/store';

// A recorder that records nothing: start and stop answer at once.
vi.mock('../../voice/recorder', () => ({
  createRecorder: () => ({
    onSilence: () => {},
    onVolumeChange: () => {},
    start: () => Promise.resolve(),
    stop: () => Promise.resolve(new Blob(['x'.repeat(30)], { type: 'audio/webm' })),
    cancel: () => {},
    isRecording: () => true,
  }),
}));

// Only the button's own timers are faked; the file reader runs on real time.
const realTimeout = globalThis.setTimeout;
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => realTimeout(r, 5));
  flushSync();
};

describe('MicButton on the engine route', () => {
  let target: HTMLElement;
  let component: ReturnType<typeof mount>;
  let sent: string[];
  let transcripts: string[];
  let stopWiring: () => void;
  let linkUp: boolean;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    preferences.set({ ...defaultPreferences(), voiceEnabled: true, voiceTranscription: 'enhanced' });
    wsConnected.set(true);
    // The engine route transcribes in the cloud, for signed-in users.
    authState.set({ user: null, token: 'tok', loading: false });
    sent = [];
    transcripts = [];
    linkUp = true;
    target = document.createElement('div');
    document.body.append(target);
    stopWiring = startVoiceWiring();
    component = mount(MicButton, {
      target,
      props: {
        onTranscript: (t: string) => transcripts.push(t),
        wsSend: (t: string) => linkUp && sent.push(t) > 0,
      },
    });
  });
  afterEach(() => {
    unmount(component);
    stopWiring();
    target.remove();
    authState.set({ user: null, token: null, loading: false });
    vi.useRealTimers();
  });

  const button = () => target.querySelector('button') as HTMLButtonElement;

  async function record() {
    button().click();
    await settle();
    expect(button().getAttribute('aria-label')).toBe('Stop recording');
    button().click();
    await settle();
  }

  it('an engine transcript ends "Transcribing..." and is delivered once', async () => {
    await record();
    expect(sent).toHaveLength(1);
    expect(button().getAttribute('aria-label')).toBe('Transcribing...');
    voiceTranscriptEvent.set({ text: 'make a beat' });
    flushSync();
    expect(transcripts).toEqual(['make a beat']);
    expect(button().getAttribute('aria-label')).toBe('Start voice recording');
    voiceTranscriptEvent.set({ text: 'late' });
    expect(transcripts).toEqual(['make a beat']);
  });

  const endings: [string, () => void, string][] = [
    ['no answer within 40 s', () => vi.advanceTimersByTime(40000), 'Transcription timed out. Please try again.'],
    ['the link closing', () => wsConnected.set(false), 'Connection lost. Please try again.'],
  ];
  it.each(endings)('waiting for the transcript ends on %s, then idle after 3 s', async (_, end, error) => {
    await record();
    expect(button().dataset.state).toBe('transcribing');
    end();
    flushSync();
    expect(button().dataset.state).toBe('error');
    expect(button().title).toBe(error);
    vi.advanceTimersByTime(3000);
    flushSync();
    expect(button().dataset.state).toBe('idle');
    expect(button().title).toBe('Start voice recording');
  });

  it('a recording sent while the link is down fails at once', async () => {
    linkUp = false;
    await record();
    expect(button().dataset.state).toBe('error');
    expect(button().title).toBe('Connection lost. Please try again.');
  });

  it('signed out, it records nothing and shows, until dismissed, that speaking needs an account and where to sign in', async () => {
    authState.set({ user: null, token: null, loading: false });
    preferences.update((p) => ({ ...p, voiceTranscription: 'browser' }));
    flushSync();
    const mic = () => target.querySelector('button.button') as HTMLButtonElement;
    const notice = () => target.querySelector('[data-testid=mic-needs-account]');
    mic().click();
    await settle();
    expect(sent).toEqual([]);
    expect(notice()?.textContent).toContain('Voice input needs an account');
    // The button returns to idle; the notice stays.
    vi.advanceTimersByTime(3000);
    flushSync();
    expect(mic().dataset.state).toBe('idle');
    expect(notice()).not.toBeNull();
    (notice()!.querySelector('button.sign-in') as HTMLButtonElement).click();
    flushSync();
    expect(get(settingsTabRequest)?.tab).toBe('account');
    expect(notice()).toBeNull();
  });

  it('hold mode ignores clicks', async () => {
    preferences.update((p) => ({ ...p, voiceMode: 'hold' }));
    button().click();
    await settle();
    expect(button().dataset.state).toBe('idle');
  });
});
