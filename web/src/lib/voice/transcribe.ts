// The engine route of voice input: the recording goes to the engine, which relays it to
// the cloud's transcription and answers later with `voice_transcript`.
import * as msg from '../engine/messages';

export const AUDIO_TOO_LARGE = 'Audio too large (max 60 seconds)';
export const LINK_LOST = 'Connection lost. Please try again.';
/** 5 MiB of audio as base64, about a minute of speech. */
export const MAX_AUDIO_CHARS = 5 * 1024 * 1024 * 1.37;

function readAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('Could not read the recording'));
    reader.readAsDataURL(blob);
  });
}

/**
 * Sends `recording` as `voice_audio`. Fails when it is too long, when its frame would pass
 * the engine's limit (the engine would close the link and the answer never come), and
 * when the link is down (the message would be dropped).
 */
export async function transcribeEnhanced(
  recording: Blob,
  send: (text: string) => boolean,
  language = 'en',
  maxFrameBytes = msg.MAX_ENGINE_MESSAGE_BYTES,
): Promise<void> {
  const url = await readAsDataUrl(recording);
  const audio = url.slice(url.indexOf(',') + 1);
  if (audio.length > MAX_AUDIO_CHARS) throw new Error(AUDIO_TOO_LARGE);
  const text = msg.voiceAudio(audio, language);
  if (new TextEncoder().encode(text).length > maxFrameBytes) throw new Error(AUDIO_TOO_LARGE);
  if (!send(text)) throw new Error(LINK_LOST);
}
