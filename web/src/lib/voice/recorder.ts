// Microphone recording with a live level and an end on silence or after a minute.
import { createWavRecorder, type RecorderLike } from './wavRecorder';

export const SILENCE_THRESHOLD = 0.01;
export const SILENCE_MS = 2000;
export const MAX_RECORDING_MS = 60000;
export const ANALYSIS_SIZE = 2048;
export const CHUNK_MS = 250;

export interface VoiceRecorder {
  start(): Promise<void>;
  stop(): Promise<Blob>;
  cancel(): void;
  isRecording(): boolean;
  onSilence: () => void;
  onVolumeChange: (level: number) => void;
}

function preferredFormat(): string {
  for (const type of ['audio/webm;codecs=opus', 'audio/webm']) {
    if (typeof MediaRecorder !== 'undefined' && MediaRecorder.isTypeSupported(type)) return type;
  }
  return '';
}

/** A MediaRecorder for `stream`, or null where this engine cannot record with one. */
function mediaRecorder(stream: MediaStream, format: string): RecorderLike | null {
  if (typeof MediaRecorder === 'undefined') return null;
  try {
    const made = format ? new MediaRecorder(stream, { mimeType: format }) : new MediaRecorder(stream);
    // Its events carry more than the recorder reads.
    return made as unknown as RecorderLike;
  } catch (e) {
    if (e instanceof DOMException && e.name === 'NotSupportedError') return null;
    throw e;
  }
}

/** Root-mean-square level of one frame of samples in -1..1. */
export function rmsLevel(samples: Float32Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.sqrt(sum / samples.length);
}

export function createRecorder(): VoiceRecorder {
  let stream: MediaStream | null = null;
  let context: AudioContext | null = null;
  let analyser: AnalyserNode | null = null;
  let recorder: RecorderLike | null = null;
  let pieces: Blob[] = [];
  let recording = false;
  let silenceTimer: ReturnType<typeof setTimeout> | null = null;
  let maxTimer: ReturnType<typeof setTimeout> | null = null;
  let frame: number | null = null;
  let pendingStop: ((blob: Blob) => void) | null = null;
  let format = '';

  function release() {
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    if (silenceTimer !== null) clearTimeout(silenceTimer);
    silenceTimer = null;
    if (maxTimer !== null) clearTimeout(maxTimer);
    maxTimer = null;
    stream?.getTracks().forEach((t) => t.stop());
    stream = null;
    void context?.close().catch(() => {});
    context = null;
    analyser = null;
    recording = false;
  }

  function watch() {
    if (!recording || !analyser) return;
    const samples = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(samples);
    const level = rmsLevel(samples);
    self.onVolumeChange(Math.min(1, level * 10));
    if (level < SILENCE_THRESHOLD) {
      if (silenceTimer === null) {
        silenceTimer = setTimeout(() => {
          silenceTimer = null;
          if (recording) self.onSilence();
        }, SILENCE_MS);
      }
    } else if (silenceTimer !== null) {
      clearTimeout(silenceTimer);
      silenceTimer = null;
    }
    frame = requestAnimationFrame(watch);
  }

  const self: VoiceRecorder = {
    onSilence: () => {},
    onVolumeChange: () => {},
    async start() {
      if (recording) return;
      pieces = [];
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      try {
        context = new AudioContext();
        analyser = context.createAnalyser();
        analyser.fftSize = ANALYSIS_SIZE;
        const source = context.createMediaStreamSource(stream);
        source.connect(analyser);
        format = preferredFormat();
        const begin = (mine: RecorderLike) => {
          recorder = mine;
          mine.ondataavailable = (e) => {
            if (e.data.size > 0) pieces.push(e.data);
          };
          mine.onstop = () => {
            const done = pendingStop;
            pendingStop = null;
            if (recorder === mine) recorder = null;
            release();
            done?.(new Blob(pieces, { type: format || mine.mimeType || 'audio/webm' }));
          };
          mine.start(CHUNK_MS);
        };
        const wav = () => {
          format = 'audio/wav';
          begin(createWavRecorder(context!, source));
        };
        const media = mediaRecorder(stream, format);
        if (!media) {
          wav();
        } else {
          try {
            begin(media);
          } catch (e) {
            // WebKitGTK makes the recorder, then refuses to start it without an encoder.
            if (!(e instanceof DOMException && e.name === 'NotSupportedError')) throw e;
            recorder = null;
            wav();
          }
        }
      } catch (e) {
        release();
        throw e;
      }
      recording = true;
      maxTimer = setTimeout(() => {
        maxTimer = null;
        if (recording) self.onSilence();
      }, MAX_RECORDING_MS);
      frame = requestAnimationFrame(watch);
    },
    stop() {
      if (!recording || !recorder) return Promise.reject(new Error('Not recording'));
      const r = recorder;
      return new Promise<Blob>((resolve) => {
        pendingStop = resolve;
        if (r.state !== 'inactive') r.stop();
        else r.onstop?.(new Event('stop'));
      });
    },
    cancel() {
      pendingStop = null;
      const r = recorder;
      recorder = null;
      if (r && r.state !== 'inactive') {
        r.onstop = null;
        r.stop();
      }
      release();
    },
    isRecording: () => recording,
  };
  return self;
}
