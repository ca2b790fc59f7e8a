// The browser's speech-synthesis voices, for the voice picker and the voice output.

export interface BrowserVoice {
  name: string;
  lang: string;
}

export function getBrowserVoices(): BrowserVoice[] {
  if (typeof window === 'undefined' || !('speechSynthesis' in window)) return [];
  try {
    return window.speechSynthesis.getVoices().map((v) => ({ name: v.name, lang: v.lang }));
  } catch {
    return [];
  }
}

/** Calls `handler` whenever the browser's voice list changes; returns the unsubscribe. */
export function onVoicesChanged(handler: () => void): () => void {
  if (typeof window === 'undefined' || !('speechSynthesis' in window)) return () => {};
  const synth = window.speechSynthesis;
  synth.addEventListener('voiceschanged', handler);
  return () => synth.removeEventListener('voiceschanged', handler);
}
