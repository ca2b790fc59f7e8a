import { describe, expect, it } from 'vitest';
import { counted, dawDetail, dawDisplayName, formatTempo, readableToolName, sessionAge, toolAge } from './format';
import { recentTools, toolFailed } from './recentTools';
import { SNIPPETS, snippetMessage } from './catalogue';
import type { ChatMessage } from '../stores/chat';

const NOW = Date.parse('2026-12-14T12:00:00Z');
const MIN = 60_000;
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe('session age', () => {
  const cases: [string, string, string][] = [
    ['a future time', ago(-5 * MIN), 'just now'],
    ['59 s', ago(59_000), 'just now'],
    ['59 min', ago(59 * MIN), '59m ago'],
    ['60 min', ago(60 * MIN), '1h ago'],
    ['23 h 59 min', ago((24 * 60 - 1) * MIN), '23h ago'],
    ['6 d 23 h', ago((6 * 24 + 23) * 60 * MIN), '6d ago'],
    ['7 d', ago(7 * 24 * 60 * MIN), 'Dec 7'],
    ['not a date', 'yesterday-ish', ''],
  ];
  it.each(cases)('%s', (_, iso, expected) => {
    expect(sessionAge(iso, NOW, 'en-US')).toBe(expected);
  });
});

describe('tool age', () => {
  const cases: [number, string][] = [
    [59_000, 'just now'],
    [61_000, '1m ago'],
    [3_599_000, '59m ago'],
    [2 * 3600_000, '2h ago'],
    [24 * 3600_000, '24h ago'],
  ];
  it.each(cases)('%i ms old reads %s', (age, expected) => {
    expect(toolAge(NOW - age, NOW)).toBe(expected);
  });
});

describe('names and figures', () => {
  it.each([
    ['strudel', 'Strudel', 'In-browser'],
    ['flstudio', 'FL Studio', 'SysEx MIDI'],
    ['reaper', 'REAPER', 'TCP :9877'],
    ['ableton', 'Ableton Live', 'TCP :9877'],
    [null, 'Ableton Live', 'TCP :9877'],
    ['bitwig', 'Ableton Live', 'TCP :9877'],
  ])('%s is %s over %s', (key, name, detail) => {
    expect(dawDisplayName(key)).toBe(name);
    expect(dawDetail(key)).toBe(detail);
  });

  it('tool names, tempo and counts', () => {
    expect(readableToolName('set_tempo')).toBe('Set Tempo');
    expect(readableToolName('get_session_info')).toBe('Get Session Info');
    expect(formatTempo(120)).toBe('120.0 BPM');
    expect(formatTempo(98.25)).toBe('98.3 BPM');
    expect(formatTempo('fast')).toBe('fast BPM');
    expect([counted(1, 'Track', 'Tracks'), counted(0, 'Track', 'Tracks'), counted(3, 'Pattern', 'Patterns')]).toEqual([
      '1 Track',
      '0 Tracks',
      '3 Patterns',
    ]);
  });
});

let seq = 0;
function result(tool: string, at: number, extra: Partial<ChatMessage> = {}): ChatMessage {
  seq += 1;
  return { id: `r${seq}`, role: 'tool_result', content: '', timestamp: at, toolName: tool, ...extra };
}

describe('recent tools', () => {
  it('five set_tempo and two get_tracks give two rows, the newest of each, newest first', () => {
    const list: ChatMessage[] = [];
    for (let i = 0; i < 5; i++) list.push(result('set_tempo', 1000 + i, { toolResult: { status: 'ok' } }));
    list.push(result('get_tracks', 2000, { toolResult: { status: 'ok' } }));
    list.push({ id: 'u', role: 'user', content: 'hi', timestamp: 2500 });
    list.push(result('set_tempo', 3000, { toolResult: { status: 'error', content: '' } }));
    list.push(result('get_tracks', 4000, { toolResult: { status: 'ok' } }));
    list.push({ id: 'tu', role: 'tool_use', content: 'Calling x...', timestamp: 5000, toolName: 'x' });
    expect(recentTools(list)).toEqual([
      { toolName: 'get_tracks', time: 4000, success: true },
      { toolName: 'set_tempo', time: 3000, success: false },
    ]);
  });

  it('stops at eight tools and skips results without a tool name', () => {
    const list = Array.from({ length: 12 }, (_, i) => result(`tool_${i}`, i));
    list.push({ id: 'n', role: 'tool_result', content: '', timestamp: 99 });
    expect(recentTools(list).map((r) => r.toolName)).toEqual([
      'tool_11',
      'tool_10',
      'tool_9',
      'tool_8',
      'tool_7',
      'tool_6',
      'tool_5',
      'tool_4',
    ]);
  });

  // A live result is judged by its record; the quoted-word rule is only for entries without one.
  it.each<[string, Partial<ChatMessage>, boolean]>([
    ['live error with empty content', { toolResult: { status: 'error', content: '' } }, true],
    ['live ok whose text quotes "error"', { toolResult: { status: 'ok', content: '{"error": 0}' } }, false],
    ['live partial (a kit loaded in part)', { toolResult: { status: 'partial', content: 'Loaded 1 of 2' } }, true],
    ['live needs_confirmation', { toolResult: { status: 'needs_confirmation' } }, false],
    ['restored text with a quoted status', { content: '{"status":"error"}' }, true],
    ['restored text with an error key', { content: '{"error":"no track"}' }, true],
    ['restored text with the bare word', { content: 'an error happened' }, false],
    ['restored empty text', { content: '' }, false],
  ])('%s', (_, extra, failed) => {
    expect(toolFailed(result('t', 0, extra))).toBe(failed);
  });
});

describe('snippets', () => {
  it('ten snippets; the House Beat message quotes its code exactly', () => {
    expect(SNIPPETS.map((s) => s.label)).toEqual([
      'House Beat',
      'Synthwave Pad',
      'Acid Bass',
      'Lo-Fi Drums',
      'FM Bell',
      'DJ Filter Sweep',
      'Chopped Amen',
      'Cascading Arp',
      'Polyrhythm',
      'Organic Drift',
    ]);
    expect(snippetMessage(SNIPPETS[0])).toBe(
      'I just loaded this "House Beat" pattern:\n```js\nstack(\n  s("bd bd bd bd"),\n  s("~ cp ~ cp"),\n  s("hh*8").gain(0.5)\n)\n```\nBreak down what each part does and help me customize it — what could I change to make it my own?',
    );
    expect(SNIPPETS[7].code).toBe(
      '"0 2 [4 6] 3"\n  .off(1/3, add(2)).off(1/2, add(4))\n  .n().scale("C:minor").s("triangle")\n  .room(0.5).delay(0.3).gain(0.5)',
    );
  });
});
