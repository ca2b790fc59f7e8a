import { describe, expect, it } from 'vitest';
import { WAV_RATE, downsample, encodeWav } from './wavRecorder';

describe('WAV recording', () => {
  it('writes a 16-bit mono PCM file the transcriber reads', async () => {
    const blob = encodeWav(new Float32Array([0, 1, -1, 0.5, 2]), WAV_RATE);
    expect(blob.type).toBe('audio/wav');
    const view = new DataView(await blob.arrayBuffer());
    const text = (at: number, n: number) =>
      String.fromCharCode(...Array.from({ length: n }, (_, i) => view.getUint8(at + i)));
    expect([text(0, 4), text(8, 4), text(12, 4), text(36, 4)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
    expect(view.getUint32(4, true)).toBe(36 + 10);
    expect([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true)]).toEqual([1, 1, WAV_RATE]);
    expect([view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true)]).toEqual([
      WAV_RATE * 2,
      2,
      16,
    ]);
    expect(view.getUint32(40, true)).toBe(10);
    // Samples outside -1..1 are clipped, not wrapped.
    const samples = [0, 1, 2, 3, 4].map((i) => view.getInt16(44 + i * 2, true));
    expect(samples).toEqual([0, 0x7fff, -0x8000, Math.trunc(0.5 * 0x7fff), 0x7fff]);
  });

  it.each([
    [48000, 48000, 16000],
    [44100, 44100, 16000],
    [16000, 16000, 16000],
  ])('takes one second at %i Hz down to %i samples at 16 kHz', (rate, length) => {
    const out = downsample(new Float32Array(length).fill(0.25), rate);
    expect(out.length).toBe(16000);
    expect(out.every((v) => Math.abs(v - 0.25) < 1e-6)).toBe(true);
  });
});
