import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { chatEndEvent, voiceSynthesisErrorEvent, voiceTranscriptEvent } from '../stores/chat';
import { defaultPreferences, preferences } from '../stores/preferences';
import { registerMicButton, speakingMessageId, startVoiceWiring, toggleReadAloud } from './wiring';

describe('voice wiring', () => {
  let stop: () => void;
  let calls: string[];
  let unregister: () => void;
  beforeEach(() => {
    preferences.set({ ...defaultPreferences(), ttsEnabled: true, ttsProvider: 'elevenlabs' });
    stop = startVoiceWiring();
    calls = [];
    unregister = registerMicButton({
      press: () => calls.push('press'),
      onEnhancedResult: (t) => calls.push(`result:${t}`),
      onEnhancedError: (e) => calls.push(`error:${e}`),
    });
  });
  afterEach(() => {
    unregister();
    stop();
  });

  const transcripts: [string, unknown, string[]][] = [
    ['text', { text: 'make a beat' }, ['result:make a beat']],
    ['no text', {}, ['result:']],
    ['error', { error: 'Sign in to use voice input' }, ['error:Sign in to use voice input']],
  ];
  it.each(transcripts)('a transcript event with %s reaches the button once and is taken', (_, event, expected) => {
    voiceTranscriptEvent.set(event);
    expect(calls).toEqual(expected);
    expect(get(voiceTranscriptEvent)).toBeNull();
  });

  it('Ctrl+Shift+V is taken from the page and presses the button', () => {
    const e = new KeyboardEvent('keydown', { key: 'V', ctrlKey: true, shiftKey: true, cancelable: true });
    window.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(true);
    expect(calls).toEqual(['press']);
  });

  it('a finished reply is read when auto-play is on, and a preference change stops the reading', () => {
    chatEndEvent.set({ messageId: 'm1', content: 'Hello there.' });
    expect(get(chatEndEvent)).toBeNull();
    expect(get(speakingMessageId)).toBe('m1');
    preferences.update((p) => ({ ...p, ttsRate: 1.5 }));
    expect(get(speakingMessageId)).toBeNull();
  });

  it('nothing is read at the end of a turn with auto-play off; the button still toggles', () => {
    preferences.update((p) => ({ ...p, ttsAutoPlay: false }));
    chatEndEvent.set({ messageId: 'm1', content: 'Hello.' });
    expect(get(speakingMessageId)).toBeNull();
    toggleReadAloud({ id: 'm2', content: 'Hi.' });
    expect(get(speakingMessageId)).toBe('m2');
    toggleReadAloud({ id: 'm2', content: 'Hi.' });
    expect(get(speakingMessageId)).toBeNull();
  });

  it('a synthesis error ends the reading', () => {
    toggleReadAloud({ id: 'm3', content: 'One. Two.' });
    voiceSynthesisErrorEvent.set({ error: 'Sign in to use spoken replies' });
    expect(get(speakingMessageId)).toBeNull();
    expect(get(voiceSynthesisErrorEvent)).toBeNull();
  });
});
