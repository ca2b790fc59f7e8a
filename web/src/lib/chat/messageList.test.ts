import { describe, expect, it } from 'vitest';
import type { ChatMessage } from '../stores/chat';
import {
  derivationStart,
  deriveList,
  drawKind,
  isConnectionTrouble,
  lastFinishedReply,
  showThinking,
} from './messageList';

let n = 0;
function m(role: ChatMessage['role'], fields: Partial<ChatMessage> = {}): ChatMessage {
  n += 1;
  return { id: `m${n}`, role, content: '', timestamp: 0, ...fields };
}
const use = (toolName: string) => m('tool_use', { toolName });
const result = (toolName: string, status = 'ok', message?: string) =>
  m('tool_result', { toolName, toolResult: { status, message } });

const kinds = (list: ChatMessage[]) => {
  const d = deriveList(list);
  return list.map((_, i) => drawKind(list, i, d));
};

describe('tool runs', () => {
  it('a call done in part is marked as not done, like a failed one', () => {
    const list = [use('load_drum_kit'), result('load_drum_kit', 'partial'), use('play'), result('play')];
    const d = deriveList(list);
    expect(d.toolGroups.get(0)!.entries.map((e) => [e.toolName, e.success])).toEqual([
      ['load_drum_kit', false],
      ['play', true],
    ]);
  });

  it('a run interrupted by an assistant message becomes two groups; a stray result belongs to none', () => {
    const list = [
      result('get_tracks'),
      use('get_session_info'),
      result('get_session_info'),
      m('assistant', { content: 'between' }),
      use('play'),
      use('set_tempo'),
      result('set_tempo', 'error', 'tempo out of range'),
    ];
    const d = deriveList(list);
    expect([...d.toolGroups.keys()]).toEqual([1, 4]);
    expect(d.toolGroups.get(1)!.summary).toEqual({ text: 'Checking session', more: '' });
    const second = d.toolGroups.get(4)!;
    expect(second.entries.map((e) => [e.toolName, e.result, e.success])).toEqual([
      ['play', undefined, true],
      ['set_tempo', 'tempo out of range', false],
    ]);
    expect(second.summary.text).toBe('Playing · tempo out of range');
    expect(kinds(list)).toEqual([
      'tool_result',
      'tool_group',
      'tool_result',
      'assistant',
      'tool_group',
      'nothing',
      'tool_result',
    ]);
  });

  it('two calls of one tool then two results: the first pairs with none, the second with the first result', () => {
    const list = [use('get_tracks'), use('get_tracks'), result('get_tracks', 'error', 'A'), result('get_tracks')];
    const e = deriveList(list).toolGroups.get(0)!.entries;
    expect(e.map((x) => [x.label, x.result, x.success])).toEqual([
      ['Reading tracks...', undefined, true],
      ['Reading tracks...', 'A', false],
    ]);
  });

  it('a call without a name is "unknown"', () => {
    const e = deriveList([m('tool_use')]).toolGroups.get(0)!.entries[0];
    expect([e.toolName, e.label, e.category]).toEqual(['unknown', 'Working...', 'general']);
  });
});

describe('step content', () => {
  it('takes teaching, then follow-up threads up to the next card; intro and resume are still drawn', () => {
    const list = [
      m('lesson_intro'),
      m('lesson_step_card', { lessonStep: 1 }),
      m('assistant', { content: 'Teach A' }),
      use('create_midi_track'),
      result('create_midi_track'),
      m('assistant', { content: '' }),
      m('assistant', { content: 'Teach B' }),
      m('lesson_resume'),
      m('user', { content: 'why?' }),
      use('get_tracks'),
      result('get_tracks'),
      m('assistant', { content: 'Because', isStreaming: true }),
      m('user', { content: 'and?' }),
      m('lesson_step_card', { lessonStep: 2 }),
      m('assistant', { content: 'Step two' }),
    ];
    const d = deriveList(list);
    const one = d.stepContentMap.get(list[1].id)!;
    expect(one.teachingIndices).toEqual([2, 5, 6]);
    expect(one.toolUseIndices).toEqual([3]);
    expect(one.toolResultIndices).toEqual([4]);
    expect(one.teachContent).toBe('Teach A\n\nTeach B');
    expect(one.teachStreaming).toBe(false);
    expect(one.followups).toEqual([
      {
        questionIdx: 8,
        questionContent: 'why?',
        responseIndices: [9, 10, 11],
        answerContent: 'Because',
        answerStreaming: true,
      },
      { questionIdx: 12, questionContent: 'and?', responseIndices: [], answerContent: '', answerStreaming: false },
    ]);
    expect(one.allConsumedIndices).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
    expect(d.stepContentMap.get(list[13].id)!.teachContent).toBe('Step two');
    expect(kinds(list)).toEqual([
      'intro',
      'step',
      ...Array(5).fill('nothing'),
      'resume',
      ...Array(5).fill('nothing'),
      'step',
      'nothing',
    ]);
  });
});

describe('deriving only the drawn part', () => {
  const chat = [
    m('user', { content: 'hello' }),
    m('assistant', { content: 'hi' }),
    use('get_tracks'),
    result('get_tracks'),
    use('play'),
    result('play', 'error', 'connection refused'),
    m('assistant', { content: 'played' }),
    m('user', { content: 'more' }),
    m('assistant', { content: 'sure' }),
  ];
  const lesson = [
    m('user', { content: 'before' }),
    m('lesson_step_card', { lessonStep: 1 }),
    m('assistant', { content: 'Teach' }),
    use('create_midi_track'),
    result('create_midi_track'),
    m('user', { content: 'why?' }),
    m('assistant', { content: 'Because' }),
  ];

  it.each([
    ['a plain message starts there', chat, 7, 7],
    ['inside a tool run: back before the run', chat, 4, 1],
    ['on the first call of a run: back before it', chat, 2, 1],
    ['after a step card: back to the card', lesson, 5, 1],
    ['nothing drawn before the first card moves', lesson, 0, 0],
    ['past the end stays at the end', chat, 20, chat.length],
  ])('%s', (_, list, first, start) => {
    expect(derivationStart(list, first)).toBe(start);
  });

  it.each([
    ['a chat with tool runs', chat],
    ['a lesson with a step card', lesson],
  ])('%s: every drawn entry comes out as from the whole list', (_, list) => {
    const whole = deriveList(list);
    for (let first = 0; first < list.length; first++) {
      const start = derivationStart(list, first);
      const part = list.slice(start);
      const d = deriveList(part);
      for (let i = first; i < list.length; i++) {
        const at = `entry ${i} drawn from ${first}`;
        expect(drawKind(part, i - start, d), at).toBe(drawKind(list, i, whole));
        expect(d.toolGroups.get(i - start)?.summary, at).toEqual(whole.toolGroups.get(i)?.summary);
        expect(d.stepContentMap.get(list[i].id)?.teachContent, at).toBe(
          whole.stepContentMap.get(list[i].id)?.teachContent,
        );
      }
    }
  });
});

describe('keys', () => {
  it('repeated ids from a restored list still give one key per entry', () => {
    const a = m('user', { id: 'restored_1' });
    const card = m('lesson_step_card', { id: 'restored_1', lessonStep: 1 });
    const d = deriveList([a, card, m('assistant', { content: 'x' })]);
    expect(d.keys).toEqual(['restored_1', 'restored_1#1', expect.any(String)]);
    expect(new Set(d.keys).size).toBe(3);
    expect(d.stepContentMap.get('restored_1#1')!.teachContent).toBe('x');
  });
});

describe('drawing rules and indicators', () => {
  it.each([
    [m('assistant', { content: '', isStreaming: true }), 'nothing'],
    [m('assistant', { content: '', retryable: true }), 'assistant'],
    [m('user', { content: '**x**' }), 'user'],
    [m('voice' as ChatMessage['role']), 'nothing'],
  ])('%j draws as %s', (msg, kind) => {
    expect(kinds([msg])).toEqual([kind]);
  });

  it.each([
    ['ok', 'connection lost', false],
    ['error', 'Connection refused', true],
    ['error', 'not connected to REAPER', true],
    ['error', 'request timed out', true],
    ['error', 'track 3 not found', false],
    ['error', undefined, false],
  ])('status %s, message %j: connection trouble %s', (status, message, trouble) => {
    expect(isConnectionTrouble(result('x', status, message))).toBe(trouble);
  });

  it('thinking dots show until a streaming reply has text; the announcement takes the last finished reply', () => {
    const waiting = [m('user', { content: 'hi' }), m('assistant', { isStreaming: true })];
    expect(showThinking(waiting, true)).toBe(true);
    expect(showThinking(waiting, false)).toBe(false);
    const streaming = [m('assistant', { content: 'Old' }), m('assistant', { content: 'Ne', isStreaming: true })];
    expect(showThinking(streaming, true)).toBe(false);
    expect(lastFinishedReply(streaming)).toBe('Old');
  });
});
