// The two ways of reading a reply aloud behind one interface: the system's voices through
// the browser's speech synthesis, and the cloud's voices, which the engine synthesises
// sentence by sentence and the page plays as MP3 clips in order.
import * as msg from '../engine/messages';
import { splitSentences, stripMarkdown } from './text';

export interface Speaker {
  speak(text: string): void;
  stop(): void;
  pause(): void;
  resume(): void;
  isSpeaking(): boolean;
  isPaused(): boolean;
  onStart: () => void;
  onEnd: () => void;
  /** Engine speaker only: one sentence's audio arrived. */
  onAudioChunk?: (index: number, audio: string) => void;
  /** Engine speaker only: the engine gave up on the request. */
  onSynthesisError?: (error: string) => void;
  /** Engine speaker only: the engine link closed, so nothing more comes for what was asked. */
  onLinkLost?: () => void;
}

export function isBrowserTTSAvailable(): boolean {
  return (
    typeof window !== 'undefined' &&
    'speechSynthesis' in window &&
    typeof window.SpeechSynthesisUtterance === 'function'
  );
}

export interface BrowserSpeakerOptions {
  voiceName?: string;
  rate?: number;
  pitch?: number;
  lang?: string;
}

/** A speaker over the browser's speech synthesis. */
export function createBrowserSpeaker(options: BrowserSpeakerOptions = {}): Speaker {
  const synth = window.speechSynthesis;
  let speaking = false;
  let paused = false;
  let queue: string[] = [];
  // Every speak and stop starts a new run; events of an utterance from an older run (a
  // cancelled one ends or fails after the cancel) must not move the newer run's queue.
  let run = 0;

  const warm = new SpeechSynthesisUtterance('');
  warm.volume = 0;
  synth.speak(warm);

  function finish() {
    speaking = false;
    paused = false;
    speaker.onEnd();
  }

  function next(myRun: number) {
    if (myRun !== run) return;
    const sentence = queue.shift();
    if (sentence === undefined) {
      finish();
      return;
    }
    const u = new SpeechSynthesisUtterance(sentence);
    u.rate = options.rate ?? 1.0;
    u.pitch = options.pitch ?? 1.0;
    if (options.lang) u.lang = options.lang;
    if (options.voiceName) {
      const voice = synth.getVoices().find((v) => v.name === options.voiceName);
      if (voice) u.voice = voice;
    }
    u.onend = () => next(myRun);
    u.onerror = (e: SpeechSynthesisErrorEvent) => {
      if (myRun !== run) return;
      if (e.error !== 'interrupted' && e.error !== 'canceled') console.warn(`[tts] Speech failed: ${e.error}`);
      next(myRun);
    };
    synth.speak(u);
  }

  const speaker: Speaker = {
    onStart: () => {},
    onEnd: () => {},
    speak(text) {
      speaker.stop();
      const sentences = splitSentences(stripMarkdown(text));
      if (sentences.length === 0) return;
      queue = sentences;
      speaking = true;
      speaker.onStart();
      next(run);
    },
    stop() {
      run += 1;
      queue = [];
      speaking = false;
      paused = false;
      synth.cancel();
    },
    pause() {
      if (!speaking || paused) return;
      paused = true;
      synth.pause();
    },
    resume() {
      if (!paused) return;
      paused = false;
      synth.resume();
    },
    isSpeaking: () => speaking,
    isPaused: () => paused,
  };
  return speaker;
}

/** The audio element the engine speaker plays clips with; tests hand in a fake. */
export interface ClipPlayer {
  play(): Promise<void>;
  pause(): void;
  onended: (() => void) | null;
  onerror: (() => void) | null;
}

export interface EngineSpeakerOptions {
  voiceId?: string;
  rate?: number;
  wsSend: (text: string) => boolean;
  /** The largest frame the engine takes; requests are split to stay within it. */
  maxFrameBytes?: number;
  newClip?: (src: string) => ClipPlayer;
}

const encoder = new TextEncoder();
const frameBytes = (text: string) => encoder.encode(text).length;

/**
 * Cuts `sentences` into consecutive groups whose `voice_synthesize` frames each fit in
 * `maxBytes`; a sentence too long for a frame of its own is cut into pieces that fit.
 */
export function splitRequests(sentences: string[], voiceId: string, maxBytes: number): string[][] {
  const fits = (group: string[]) => frameBytes(msg.voiceSynthesize(group, voiceId)) <= maxBytes;
  const pieces: string[] = [];
  for (const s of sentences) {
    if (fits([s])) {
      pieces.push(s);
      continue;
    }
    // Halving by characters until each part fits keeps the cut count small.
    const stack = [s];
    while (stack.length > 0) {
      const part = stack.shift() as string;
      if (fits([part]) || part.length <= 1) pieces.push(part);
      else {
        const half = Math.ceil(part.length / 2);
        stack.unshift(part.slice(0, half), part.slice(half));
      }
    }
  }
  const groups: string[][] = [];
  let current: string[] = [];
  for (const p of pieces) {
    if (current.length > 0 && !fits([...current, p])) {
      groups.push(current);
      current = [];
    }
    current.push(p);
  }
  if (current.length > 0) groups.push(current);
  return groups;
}

/**
 * A speaker over the engine's synthesis. Chunks carry only a sentence index, so at most
 * one request is outstanding on the link: a new `speak` sends its request only once the
 * previous one has delivered its last chunk or failed, and that request's late chunks are
 * dropped unplayed.
 */
export function createElevenLabsSpeaker(options: EngineSpeakerOptions): Speaker {
  const voiceId = options.voiceId ?? '';
  const maxBytes = options.maxFrameBytes ?? msg.MAX_ENGINE_MESSAGE_BYTES;
  const newClip = options.newClip ?? ((src: string) => new Audio(src) as unknown as ClipPlayer);

  let speaking = false;
  let paused = false;
  let total = 0; // sentences of the current reading
  let nextIndex = 0;
  let received = new Map<number, string>();
  let playing: ClipPlayer | null = null;
  // Requests of the current reading not yet sent, with the index of their first sentence.
  let waiting: { sentences: string[]; offset: number }[] = [];
  // The request the engine still owes chunks for: its size, offset, and whether it belongs
  // to the current reading.
  let inFlight: { count: number; got: number; offset: number; current: boolean } | null = null;

  function sendNext() {
    if (inFlight !== null) return;
    const request = waiting.shift();
    if (!request) return;
    if (options.wsSend(msg.voiceSynthesize(request.sentences, voiceId))) {
      inFlight = { count: request.sentences.length, got: 0, offset: request.offset, current: true };
    }
  }

  function endSpeaking() {
    if (!speaking) return;
    speaking = false;
    paused = false;
    speaker.onEnd();
  }

  function advance() {
    playing = null;
    nextIndex += 1;
    if (nextIndex >= total) {
      endSpeaking();
      return;
    }
    tryPlay();
  }

  function tryPlay() {
    if (playing !== null || paused) return;
    const audio = received.get(nextIndex);
    if (audio === undefined) return;
    received.delete(nextIndex);
    const clip = newClip(`data:audio/mpeg;base64,${audio}`);
    playing = clip;
    clip.onended = () => {
      if (playing === clip) advance();
    };
    clip.onerror = () => {
      if (playing === clip) advance();
    };
    clip.play().catch((e: unknown) => {
      if (playing !== clip) return;
      if (e instanceof Error && e.name === 'NotAllowedError') {
        console.warn('Audio autoplay blocked. User interaction required.');
        playing = null;
        received.clear();
        endSpeaking();
        return;
      }
      advance();
    });
  }

  const speaker: Speaker = {
    onStart: () => {},
    onEnd: () => {},
    speak(text) {
      speaker.stop();
      const sentences = splitSentences(stripMarkdown(text));
      if (sentences.length === 0) return;
      let offset = 0;
      waiting = splitRequests(sentences, voiceId, maxBytes).map((group) => {
        const request = { sentences: group, offset };
        offset += group.length;
        return request;
      });
      total = offset;
      nextIndex = 0;
      received = new Map();
      speaking = true;
      speaker.onStart();
      sendNext();
    },
    onAudioChunk(index, audio) {
      const request = inFlight;
      if (request === null) return;
      request.got += 1;
      if (request.got >= request.count) inFlight = null;
      if (request.current && speaking) {
        received.set(request.offset + index, audio);
        tryPlay();
      }
      if (inFlight === null) sendNext();
    },
    onSynthesisError(error) {
      console.warn(`[tts] Synthesis failed: ${error}`);
      const request = inFlight;
      inFlight = null;
      if (request !== null && !request.current) {
        // An abandoned request failed: the current reading goes on.
        sendNext();
        return;
      }
      waiting = [];
      endSpeaking();
    },
    onLinkLost() {
      // The engine answers on the connection it was asked on; nothing more comes.
      inFlight = null;
    },
    stop() {
      if (playing) {
        const clip = playing;
        playing = null;
        clip.pause();
      }
      if (inFlight) inFlight.current = false;
      waiting = [];
      received = new Map();
      total = 0;
      nextIndex = 0;
      speaking = false;
      paused = false;
    },
    pause() {
      if (!speaking || paused || playing === null) return;
      paused = true;
      playing.pause();
    },
    resume() {
      if (!paused) return;
      paused = false;
      if (playing) void playing.play().catch(() => {});
      else tryPlay();
    },
    isSpeaking: () => speaking,
    isPaused: () => paused,
  };
  return speaker;
}
