// The chat screen's voice wiring: which speaker reads replies, the automatic reading of a
// finished reply, the engine's voice messages, and the Ctrl+Shift+V shortcut. The screen
// calls `startVoiceWiring` once while it exists; the microphone button registers itself.
import { get, writable } from 'svelte/store';
import { wsSend } from '../engine/link';
import {
  chatEndEvent,
  voiceAudioChunkEvent,
  voiceSynthesisErrorEvent,
  voiceTranscriptEvent,
  wsConnected,
} from '../stores/chat';
import { preferences } from '../stores/preferences';
import { createBrowserSpeaker, createElevenLabsSpeaker, isBrowserTTSAvailable, type Speaker } from './speaker';

/** What the wiring needs of the microphone button that is shown. */
export interface MicButtonHandle {
  /** Acts as a click (does nothing in hold mode or while disabled). */
  press(): void;
  onEnhancedResult(text: string): void;
  onEnhancedError(message: string): void;
}

/** The id of the reply being read aloud, or null. */
export const speakingMessageId = writable<string | null>(null);

let speaker: Speaker | null = null;
let micButton: MicButtonHandle | null = null;

/** The button calls this when it is created; the returned function unregisters it. */
export function registerMicButton(handle: MicButtonHandle): () => void {
  micButton = handle;
  return () => {
    if (micButton === handle) micButton = null;
  };
}

function ensureSpeaker(): Speaker | null {
  if (speaker) return speaker;
  const p = get(preferences);
  const rate = typeof p.ttsRate === 'number' ? p.ttsRate : 1.0;
  if (p.ttsProvider === 'elevenlabs') {
    // The system voice name means nothing to the cloud's voices: its default is used.
    speaker = createElevenLabsSpeaker({ voiceId: '', rate, wsSend });
  } else if (isBrowserTTSAvailable()) {
    speaker = createBrowserSpeaker({ voiceName: p.ttsVoice || undefined, rate });
  } else {
    return null;
  }
  speaker.onEnd = () => speakingMessageId.set(null);
  return speaker;
}

function discardSpeaker(): void {
  speaker?.stop();
  speaker = null;
  speakingMessageId.set(null);
}

function speakAs(id: string, content: string): void {
  const s = ensureSpeaker();
  if (!s) return;
  speakingMessageId.set(id);
  s.speak(content);
}

/** The read-aloud button of a reply: stops it when it is being read, else reads it. */
export function toggleReadAloud(message: { id: string; content: string }): void {
  if (get(speakingMessageId) === message.id) {
    speaker?.stop();
    speakingMessageId.set(null);
    return;
  }
  speakAs(message.id, message.content);
}

function isVoiceShortcut(e: KeyboardEvent): boolean {
  return (e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && (e.key === 'V' || e.key === 'v' || e.code === 'KeyV');
}

/** Connects the stores and the shortcut; returns the function that disconnects them. */
export function startVoiceWiring(): () => void {
  const stops: (() => void)[] = [];
  let first = true;
  stops.push(
    preferences.subscribe(() => {
      if (first) first = false;
      else discardSpeaker();
    }),
  );
  stops.push(
    chatEndEvent.subscribe((event) => {
      if (!event) return;
      chatEndEvent.set(null);
      const p = get(preferences);
      if (p.ttsEnabled && p.ttsAutoPlay) speakAs(event.messageId, event.content);
    }),
  );
  stops.push(
    voiceAudioChunkEvent.subscribe((event) => {
      if (!event || !speaker) return;
      voiceAudioChunkEvent.set(null);
      speaker.onAudioChunk?.(event.index, event.audio);
    }),
  );
  stops.push(
    voiceSynthesisErrorEvent.subscribe((event) => {
      if (!event || !speaker) return;
      voiceSynthesisErrorEvent.set(null);
      speaker.onSynthesisError?.(event.error);
    }),
  );
  stops.push(
    voiceTranscriptEvent.subscribe((event) => {
      if (event === null || event === undefined) return;
      voiceTranscriptEvent.set(null);
      const data = (typeof event === 'object' ? event : {}) as { error?: unknown; text?: unknown };
      if (data.error !== undefined && data.error !== null && data.error !== '') {
        micButton?.onEnhancedError(String(data.error));
      } else {
        micButton?.onEnhancedResult(typeof data.text === 'string' ? data.text : '');
      }
    }),
  );
  stops.push(
    wsConnected.subscribe((up) => {
      if (!up) speaker?.onLinkLost?.();
    }),
  );
  const onKey = (e: KeyboardEvent) => {
    if (!isVoiceShortcut(e)) return;
    e.preventDefault();
    micButton?.press();
  };
  window.addEventListener('keydown', onKey, true);
  stops.push(() => window.removeEventListener('keydown', onKey, true));
  return () => {
    stops.forEach((s) => s());
    discardSpeaker();
  };
}
