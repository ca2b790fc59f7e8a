import { describe, expect, it } from 'vitest';
import { AUDIO_TOO_LARGE, LINK_LOST, transcribeEnhanced } from './transcribe';

// A blob whose base64 text is exactly `chars` long (a multiple of 4).
const blobOfBase64Length = (chars: number) => new Blob([new Uint8Array((chars / 4) * 3)], { type: 'audio/webm' });

describe('transcribeEnhanced', () => {
  it('sends the recording as voice_audio without the data-URL prefix', async () => {
    const sent: string[] = [];
    await transcribeEnhanced(new Blob(['hi'], { type: 'audio/webm' }), (t) => sent.push(t) > 0, 'en-US');
    expect(sent).toEqual([
      '{"type":"voice_audio","data":{"audio":"aGk=","language":"en-US","conversation_id":"default"}}',
    ]);
  });

  const limits: [string, number, boolean][] = [
    ['just below the refusal', 7182744, true],
    ['at the refusal', 7182748, false],
  ];
  it.each(limits)('%s', async (_, chars, ok) => {
    const sent: string[] = [];
    const run = transcribeEnhanced(blobOfBase64Length(chars), (t) => sent.push(t) > 0, 'en');
    if (ok) await expect(run).resolves.toBeUndefined();
    else await expect(run).rejects.toThrow(AUDIO_TOO_LARGE);
    expect(sent).toHaveLength(ok ? 1 : 0);
  });

  it('refuses a frame over the engine limit before sending', async () => {
    const sent: string[] = [];
    await expect(transcribeEnhanced(blobOfBase64Length(400), (t) => sent.push(t) > 0, 'en', 300)).rejects.toThrow(
      AUDIO_TOO_LARGE,
    );
    expect(sent).toEqual([]);
  });

  it('fails when the link is down', async () => {
    await expect(transcribeEnhanced(new Blob(['x']), () => false)).rejects.toThrow(LINK_LOST);
  });
});
