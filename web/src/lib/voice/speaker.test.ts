import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBrowserSpeaker, createElevenLabsSpeaker, splitRequests, type ClipPlayer } from './speaker';
import * as msg from '../engine/messages';

class FakeClip implements ClipPlayer {
  onended: (() => void) | null = null;
  onerror: (() => void) | null = null;
  paused = false;
  constructor(
    public src: string,
    private refusal: Error | null,
  ) {}
  play() {
    return this.refusal ? Promise.reject(this.refusal) : Promise.resolve();
  }
  pause() {
    this.paused = true;
  }
}

function engineSpeaker(opts: { refuse?: Error; maxFrameBytes?: number; linkUp?: boolean } = {}) {
  const sent: string[] = [];
  const clips: FakeClip[] = [];
  const events: string[] = [];
  const speaker = createElevenLabsSpeaker({
    wsSend: (t) => {
      if (opts.linkUp === false) return false;
      sent.push(t);
      return true;
    },
    maxFrameBytes: opts.maxFrameBytes,
    newClip: (src) => {
      const c = new FakeClip(src, opts.refuse ?? null);
      clips.push(c);
      return c;
    },
  });
  speaker.onStart = () => events.push('start');
  speaker.onEnd = () => events.push('end');
  const played = () => clips.map((c) => c.src.replace('data:audio/mpeg;base64,', ''));
  return { speaker, sent, clips, events, played };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('engine speaker', () => {
  it('sends one request for the prepared sentences and plays the chunks in index order', async () => {
    const { speaker, sent, clips, events, played } = engineSpeaker();
    speaker.speak('**Dr. Smith** plays bass. Great!');
    expect(sent).toEqual([
      '{"type":"voice_synthesize","data":{"sentences":["Dr. Smith plays bass.","Great!"],"voice_id":""}}',
    ]);
    speaker.onAudioChunk!(1, 'B');
    expect(clips).toHaveLength(0);
    speaker.onAudioChunk!(0, 'A');
    expect(played()).toEqual(['A']);
    clips[0].onended!();
    expect(played()).toEqual(['A', 'B']);
    expect(speaker.isSpeaking()).toBe(true);
    clips[1].onended!();
    expect(events).toEqual(['start', 'end']);
    expect(speaker.isSpeaking()).toBe(false);
  });

  it('a synthesis error ends reading at once and later chunks are ignored', () => {
    const { speaker, events, played } = engineSpeaker();
    speaker.speak('One. Two. Three.');
    speaker.onSynthesisError!('server returned 500');
    expect(events).toEqual(['start', 'end']);
    speaker.onAudioChunk!(0, 'A');
    expect(played()).toEqual([]);
  });

  it('a new reading waits for the chunks the previous request still owes and never plays them', () => {
    const { speaker, sent, played } = engineSpeaker();
    speaker.speak('Old one. Old two.');
    speaker.speak('New reply.');
    expect(sent).toHaveLength(1);
    speaker.onAudioChunk!(0, 'old0');
    expect(sent).toHaveLength(1);
    speaker.onAudioChunk!(1, 'old1');
    expect(sent).toHaveLength(2);
    expect(JSON.parse(sent[1]).data.sentences).toEqual(['New reply.']);
    expect(played()).toEqual([]);
    speaker.onAudioChunk!(0, 'new0');
    expect(played()).toEqual(['new0']);
  });

  it('an abandoned request that fails lets the next reading go out', () => {
    const { speaker, sent, events } = engineSpeaker();
    speaker.speak('Old.');
    speaker.speak('New.');
    speaker.onSynthesisError!('boom');
    expect(sent).toHaveLength(2);
    expect(speaker.isSpeaking()).toBe(true);
    expect(events).toEqual(['start', 'start']);
  });

  it('a lost link frees the queue for the next reading', () => {
    const { speaker, sent } = engineSpeaker();
    speaker.speak('Old.');
    speaker.onLinkLost!();
    speaker.speak('New.');
    expect(sent).toHaveLength(2);
  });

  it('splits a reply whose frame passes the limit and maps chunk indexes across requests', () => {
    const limit = msg.voiceSynthesize(['Aaaa.', 'Bbbb.']).length;
    const { speaker, sent, clips, played } = engineSpeaker({ maxFrameBytes: limit });
    speaker.speak('Aaaa. Bbbb. Cccc.');
    expect(sent.map((t) => JSON.parse(t).data.sentences)).toEqual([['Aaaa.', 'Bbbb.']]);
    speaker.onAudioChunk!(0, 'a');
    speaker.onAudioChunk!(1, 'b');
    expect(sent.map((t) => JSON.parse(t).data.sentences)).toEqual([['Aaaa.', 'Bbbb.'], ['Cccc.']]);
    speaker.onAudioChunk!(0, 'c');
    clips[0].onended!();
    clips[1].onended!();
    expect(played()).toEqual(['a', 'b', 'c']);
  });

  it('refused autoplay ends reading', async () => {
    const refusal = new Error('blocked');
    refusal.name = 'NotAllowedError';
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { speaker, events } = engineSpeaker({ refuse: refusal });
    speaker.speak('One. Two.');
    speaker.onAudioChunk!(0, 'A');
    await flush();
    expect(events).toEqual(['start', 'end']);
    expect(warn).toHaveBeenCalledWith('Audio autoplay blocked. User interaction required.');
    warn.mockRestore();
  });
});

describe('splitRequests', () => {
  it('cuts one sentence longer than a frame into pieces that fit', () => {
    const long = 'x'.repeat(500);
    const limit = msg.voiceSynthesize(['x'.repeat(100)]).length;
    const groups = splitRequests([long], '', limit);
    expect(groups.flat().join('')).toBe(long);
    for (const g of groups) expect(msg.voiceSynthesize(g).length).toBeLessThanOrEqual(limit);
  });
});

describe('browser speaker', () => {
  let spoken: { text: string; onend?: () => void; onerror?: (e: { error: string }) => void }[];
  let cancels: number;
  beforeEach(() => {
    spoken = [];
    cancels = 0;
    class Utterance {
      volume = 1;
      rate = 1;
      pitch = 1;
      lang = '';
      voice: unknown = null;
      onend?: () => void;
      onerror?: (e: { error: string }) => void;
      constructor(public text: string) {}
    }
    vi.stubGlobal('SpeechSynthesisUtterance', Utterance);
    vi.stubGlobal('speechSynthesis', {
      speak: (u: Utterance) => spoken.push(u),
      cancel: () => (cancels += 1),
      pause: () => {},
      resume: () => {},
      getVoices: () => [{ name: 'Alex', lang: 'en-US' }],
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  it('speaks sentence after sentence and ends', () => {
    const s = createBrowserSpeaker({ voiceName: 'Alex', rate: 1.5 });
    const ends: number[] = [];
    s.onEnd = () => ends.push(1);
    s.speak('One. Two.');
    expect(spoken.map((u) => u.text)).toEqual(['', 'One.']);
    spoken[1].onend!();
    expect(spoken.map((u) => u.text)).toEqual(['', 'One.', 'Two.']);
    spoken[2].onend!();
    expect(ends).toHaveLength(1);
  });

  it('a cancelled utterance never advances the queue of a later reading', () => {
    const s = createBrowserSpeaker();
    s.speak('Old one. Old two.');
    const old = spoken[1];
    s.speak('New one. New two.');
    expect(cancels).toBeGreaterThan(0);
    old.onerror!({ error: 'interrupted' });
    old.onend!();
    expect(spoken.map((u) => u.text)).toEqual(['', 'Old one.', 'New one.']);
  });
});
