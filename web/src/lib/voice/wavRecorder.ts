// Where MediaRecorder cannot record (WebKitGTK builds whose media framework has no encoder
// for it), the microphone is recorded through Web Audio instead: 16 kHz mono 16-bit WAV,
// which the engine's transcription takes as it takes the encoded formats.

/** The part of MediaRecorder the voice recorder uses. */
export interface RecorderLike {
  readonly mimeType: string;
  readonly state: 'inactive' | 'recording' | 'paused';
  ondataavailable: ((e: { data: Blob }) => void) | null;
  onstop: ((e: Event) => void) | null;
  start(timeslice?: number): void;
  stop(): void;
}

export const WAV_RATE = 16000;

/** Averages `input` (at `rate`) down to WAV_RATE. */
export function downsample(input: Float32Array, rate: number): Float32Array {
  if (rate <= WAV_RATE) return input;
  const ratio = rate / WAV_RATE;
  const out = new Float32Array(Math.floor(input.length / ratio));
  for (let i = 0; i < out.length; i++) {
    const from = Math.floor(i * ratio);
    const to = Math.min(input.length, Math.floor((i + 1) * ratio));
    let sum = 0;
    for (let j = from; j < to; j++) sum += input[j];
    out[i] = to > from ? sum / (to - from) : 0;
  }
  return out;
}

/** A WAV file (RIFF, PCM 16-bit mono) of `samples` in -1..1 at `rate`. */
export function encodeWav(samples: Float32Array, rate: number): Blob {
  const buffer = new ArrayBuffer(44 + samples.length * 2);
  const view = new DataView(buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + samples.length * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, samples.length * 2, true);
  samples.forEach((s, i) => {
    const v = Math.max(-1, Math.min(1, s));
    view.setInt16(44 + i * 2, v < 0 ? v * 0x8000 : v * 0x7fff, true);
  });
  return new Blob([buffer], { type: 'audio/wav' });
}

/** Records `source` of `context` as WAV until stopped; one data event with the whole file. */
export function createWavRecorder(context: AudioContext, source: AudioNode): RecorderLike {
  const chunks: Float32Array[] = [];
  const tap = context.createScriptProcessor(4096, 1, 1);
  const self: RecorderLike & { state: RecorderLike['state'] } = {
    mimeType: 'audio/wav',
    state: 'inactive',
    ondataavailable: null,
    onstop: null,
    start() {
      tap.onaudioprocess = (e) => {
        if (self.state === 'recording') chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
      };
      source.connect(tap);
      // A processor runs only while connected onwards; its output stays silent.
      tap.connect(context.destination);
      self.state = 'recording';
    },
    stop() {
      if (self.state === 'inactive') return;
      self.state = 'inactive';
      source.disconnect(tap);
      tap.disconnect();
      const all = new Float32Array(chunks.reduce((n, c) => n + c.length, 0));
      let at = 0;
      for (const c of chunks) {
        all.set(c, at);
        at += c.length;
      }
      self.ondataavailable?.({ data: encodeWav(downsample(all, context.sampleRate), WAV_RATE) });
      self.onstop?.(new Event('stop'));
    },
  };
  return self;
}
