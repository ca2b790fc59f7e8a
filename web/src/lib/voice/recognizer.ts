// The browser's own continuous speech recognition, with interim text while the user speaks.

export interface TranscriptResult {
  text: string;
  confidence: number;
}

export interface LiveRecognizer {
  start(): void;
  stop(): Promise<TranscriptResult>;
  cancel(): void;
  isActive(): boolean;
  onInterim: (text: string) => void;
}

interface RecognitionAlternative {
  transcript: string;
}
interface RecognitionResult {
  isFinal: boolean;
  0: RecognitionAlternative;
}
interface RecognitionEvent {
  resultIndex: number;
  results: ArrayLike<RecognitionResult>;
}
interface Recognition {
  continuous: boolean;
  interimResults: boolean;
  lang: string;
  onresult: ((e: RecognitionEvent) => void) | null;
  onend: (() => void) | null;
  onerror: ((e: { error: string }) => void) | null;
  start(): void;
  stop(): void;
  abort(): void;
}
type RecognitionClass = new () => Recognition;

function recognitionClass(): RecognitionClass | null {
  if (typeof window === 'undefined') return null;
  const w = window as unknown as { SpeechRecognition?: RecognitionClass; webkitSpeechRecognition?: RecognitionClass };
  return w.SpeechRecognition ?? w.webkitSpeechRecognition ?? null;
}

export function isBrowserSTTAvailable(): boolean {
  return recognitionClass() !== null;
}

export function createLiveRecognizer(language = 'en-US'): LiveRecognizer | null {
  const Klass = recognitionClass();
  if (!Klass) return null;
  const recognition = new Klass();
  recognition.continuous = true;
  recognition.interimResults = true;
  recognition.lang = language;
  let active = false;
  let finalText = '';
  let interimText = '';
  let pending: ((r: TranscriptResult) => void) | null = null;

  const settle = (result: TranscriptResult) => {
    const done = pending;
    pending = null;
    done?.(result);
  };

  recognition.onresult = (e) => {
    interimText = '';
    for (let i = e.resultIndex; i < e.results.length; i++) {
      const r = e.results[i];
      if (r.isFinal) finalText += r[0].transcript;
      else interimText += r[0].transcript;
    }
    self.onInterim(finalText + interimText);
  };
  recognition.onend = () => {
    active = false;
    const text = (finalText + interimText).trim();
    settle({ text, confidence: text ? 0.9 : 0 });
  };
  recognition.onerror = (e) => {
    active = false;
    if (e.error === 'no-speech' || e.error === 'aborted') settle({ text: finalText.trim(), confidence: 0.5 });
    else settle({ text: '', confidence: 0 });
  };

  const self: LiveRecognizer = {
    onInterim: () => {},
    start() {
      if (active) return;
      finalText = '';
      interimText = '';
      active = true;
      recognition.start();
    },
    stop() {
      if (!active) {
        const text = finalText.trim();
        return Promise.resolve({ text, confidence: text ? 0.9 : 0 });
      }
      return new Promise((resolve) => {
        pending = resolve;
        recognition.stop();
      });
    },
    cancel() {
      pending = null;
      if (active) recognition.abort();
      active = false;
      finalText = '';
      interimText = '';
    },
    isActive: () => active,
  };
  return self;
}
