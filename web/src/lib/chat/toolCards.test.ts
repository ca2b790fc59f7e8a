import { describe, expect, it } from 'vitest';
import type { ChatMessage } from '../stores/chat';
import {
  beatPosition,
  buildToolGroupSummary,
  findToolResult,
  getCardType,
  levelText,
  loopText,
  meterColour,
  meterWidth,
  safeColour,
  snapshotProps,
  summaryLine,
  toolData,
  toolResultSummary,
  type ToolGroupEntry,
} from './toolCards';

const entry = (label: string, result?: string): ToolGroupEntry => ({
  toolName: 't',
  label,
  category: 'general',
  result,
  success: true,
});

describe('group summaries', () => {
  it.each([
    [
      'five distinct texts give two and +3 more',
      ['a', 'b', 'c', 'd', 'e'].map((r) => entry('L...', r)),
      'a · b',
      '+3 more',
    ],
    [
      'five calls of one tool give one text',
      Array.from({ length: 5 }, () => entry('Reading tracks...')),
      'Reading tracks',
      '',
    ],
    ['three texts are all shown', [entry('A...'), entry('B...'), entry('C...')], 'A · B · C', ''],
    [
      'ok and success give the label',
      [entry('Playing...', 'ok'), entry('Stopping...', 'success')],
      'Playing · Stopping',
      '',
    ],
    ['a 59-character result is used', [entry('L...', 'x'.repeat(59))], 'x'.repeat(59), ''],
    ['a 60-character result is not', [entry('Checking session...', 'x'.repeat(60))], 'Checking session', ''],
    ['only one trailing ... goes', [entry('Wait......')], 'Wait...', ''],
  ])('%s', (_name, entries, text, more) => {
    const s = buildToolGroupSummary(entries);
    expect(s).toEqual({ text, more });
    expect(summaryLine(s)).toBe(more ? `${text} ${more}` : text);
  });
});

describe('reading results', () => {
  it.each([
    ['write_midi_grid', 'grid'],
    ['read_midi_grid', 'grid'],
    ['generate_arpeggio', 'piano_roll'],
    ['get_all_tracks', 'tracks'],
    ['get_track_devices', 'tracks'],
    ['get_tracks', 'tracks'],
    ['get_session_info', 'snapshot'],
    ['set_tempo', null],
    [undefined, null],
  ])('card of %s is %s', (tool, kind) => {
    expect(getCardType(tool)).toBe(kind);
  });

  it.each([
    [undefined, ''],
    [{ status: 'error', message: 'not connected' }, 'not connected'],
    [{ status: 'needs_confirmation', message: '' }, 'needs_confirmation'],
    [{ content: 'y'.repeat(100) }, JSON.stringify({ content: 'y'.repeat(100) }).slice(0, 80)],
  ])('summary of %j', (result, text) => {
    expect(toolResultSummary(result)).toBe(text);
  });

  it('toolData takes data, else the result, else an empty record', () => {
    expect(toolData({ status: 'ok', data: { tempo: 120 } })).toEqual({ tempo: 120 });
    expect(toolData({ status: 'ok', rows: [] })).toEqual({ status: 'ok', rows: [] });
    expect(toolData(undefined)).toEqual({});
  });

  it('pairs by name and order: a repeated call takes the first result, the earlier one none', () => {
    const m = (role: ChatMessage['role'], toolName: string): ChatMessage => ({
      id: `${role}${toolName}`,
      role,
      content: '',
      timestamp: 0,
      toolName,
    });
    const list = [
      m('tool_use', 'a'),
      m('tool_use', 'a'),
      m('tool_use', 'b'),
      m('tool_result', 'b'),
      m('tool_result', 'a'),
    ];
    expect(findToolResult(list, 0)).toBeNull();
    expect(findToolResult(list, 1)).toBe(list[4]);
    expect(findToolResult(list, 2)).toBe(list[3]);
    expect(findToolResult([{ ...list[0], toolName: undefined }, list[4]], 0)).toBeNull();
  });
});

describe('meters and levels', () => {
  it.each([
    [-80, 0, 'accent', '-80.0 dB'],
    [12, 100, 'peach', '+12.0 dB'],
    [-6, 84, 'accent', '-6.0 dB'],
    [-5.9, 84, 'gold', '-5.9 dB'],
    [0, 92, 'gold', '0.0 dB'],
    [3, 96, 'peach', '+3.0 dB'],
    [-12.5, 76, 'accent', '-12.5 dB'],
  ])('%d dB fills %d %% in %s and reads %s', (db, width, colour, text) => {
    expect(meterWidth(db)).toBe(width);
    expect(meterColour(db)).toBe(colour);
    expect(levelText(db)).toBe(text);
  });
});

describe('snapshot', () => {
  it.each([
    [0, '1.1.1'],
    [undefined, '1.1.1'],
    [6, '2.3'],
    [4, '2.1'],
    [17.5, '5.2'],
  ])('position %s reads %s', (p, text) => {
    expect(beatPosition(p)).toBe(text);
  });

  it.each([
    [{ loopEnabled: true, loopStart: 0, loopLength: 4 }, '1.1.1 - 2.1'],
    [{ loopEnabled: false, loopStart: 0, loopLength: 4 }, ''],
    [{ loopEnabled: true, loopStart: 8, loopLength: 0 }, ''],
    [{ loopRange: '1-5', loopEnabled: false, loopStart: 0, loopLength: 0 }, '1-5'],
  ])('loop %j reads %j', (s, text) => {
    expect(loopText(s)).toBe(text);
  });

  it('reads engine and alternative keys; a present 0 or false counts', () => {
    expect(
      snapshotProps({
        tempo: 120,
        time_signature_num: 3,
        time_signature_den: 4,
        track_count: 2,
        is_playing: true,
        loop_enabled: false,
        metronome_enabled: false,
        song_time: 6,
      }),
    ).toMatchObject({ bpm: 120, timeSignature: '3/4', trackCount: 2, isPlaying: true, songTime: 6, sceneCount: 0 });
    expect(
      snapshotProps({ bpm: 0, tempo: 99, time_signature: '7/8', time_signature_num: 0, time_signature_den: 8 }),
    ).toMatchObject({ bpm: 0, timeSignature: '7/8' });
    expect(
      snapshotProps({ time_signature_numerator: 5, time_signature_denominator: 4, bar_count: 8, key: 'C minor' }),
    ).toMatchObject({ timeSignature: '5/4', barCount: 8, key: 'C minor' });
    expect(snapshotProps(null)).toMatchObject({ bpm: undefined, isPlaying: false, loopEnabled: false, songTime: 0 });
  });
});

describe('track colours', () => {
  it.each([
    ['#abc', '#abc'],
    ['#A0B1C2', '#A0B1C2'],
    ['rgb(10, 20, 30)', 'rgb(10, 20, 30)'],
    ['rgb(10 20 30 / 50%)', 'rgb(10 20 30 / 50%)'],
    ['hsl(120deg, 50%, 40%)', 'hsl(120deg, 50%, 40%)'],
    ['hsl(120, 50%, 40%)', 'hsl(120, 50%, 40%)'],
    ['red', null],
    ['#abcd', null],
    ['url(https://example.org/x.png)', null],
    ['#fff; position: fixed', null],
    ['rgb(1,2,3)); background: url(x)', null],
    ['expression(alert(1))', null],
    [16711680, null],
    ['', null],
    [undefined, null],
  ])('%j draws %j', (value, drawn) => {
    expect(safeColour(value)).toBe(drawn);
  });
});
