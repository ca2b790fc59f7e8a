import { describe, expect, it } from 'vitest';
import { conversationSection, fitReportFrame, flaggedText, REPORT_TOO_LARGE, toolCallSection } from './reportData';

const entry = (i: number, content = `m${i}`) => ({ id: `msg_${i}`, role: i % 2 ? 'assistant' : 'user', content });
const bytes = (t: string) => new TextEncoder().encode(t).length;

describe('conversation section', () => {
  it('25 entries list entries 6 to 25 and name the 5 earlier ones', () => {
    const list = Array.from({ length: 25 }, (_, i) => entry(i + 1));
    const s = conversationSection(list);
    expect(s.title).toBe('Conversation (25 messages)');
    expect(s.lines.map((l) => l.text)).toEqual(Array.from({ length: 20 }, (_, i) => `m${i + 6}`));
    expect(s.lines[0].role).toBe('USER');
    expect(s.more).toBe('...and 5 earlier messages');
  });

  const texts: [string, Record<string, unknown>, string][] = [
    ['content', { role: 'user', content: 'hi' }, 'hi'],
    ['tool name when there is no content', { role: 'tool_use', content: '', toolName: 'create_clip' }, 'create_clip'],
    ['neither', { role: 'tool_result', content: '' }, '(tool)'],
    ['long content is cut at 120', { role: 'user', content: 'x'.repeat(130) }, `${'x'.repeat(120)}...`],
  ];
  it.each(texts)('entry text: %s', (_, e, text) => {
    expect(conversationSection([e]).lines[0].text).toBe(text);
  });

  it("a long history sent back as its newest 20 entries counts the report's whole history", () => {
    const newest = Array.from({ length: 20 }, (_, i) => entry(i + 71));
    const s = conversationSection(newest, 90);
    expect(s.title).toBe('Conversation (90 messages)');
    expect(s.lines.map((l) => l.text)).toEqual(newest.map((e) => e.content));
    expect(s.more).toBe('...and 70 earlier messages');
    // A count that cannot be right is not believed.
    expect(conversationSection(newest, 3).title).toBe('Conversation (20 messages)');
    expect(conversationSection(newest, '90').title).toBe('Conversation (20 messages)');
  });

  it('absent history counts 0 and shows no more line', () => {
    expect(conversationSection(undefined)).toEqual({ title: 'Conversation (0 messages)', lines: [], more: null });
  });
});

describe('tool call section and flagged box', () => {
  it('lists the first 20 calls with rounded durations', () => {
    const calls = Array.from({ length: 22 }, (_, i) => ({ tool_name: `t${i}`, result_status: 'ok', duration_ms: 1.6 }));
    const s = toolCallSection(calls);
    expect(s.title).toBe('Recent Tool Calls (22)');
    expect(s.lines).toHaveLength(20);
    expect(s.lines[0]).toEqual({ name: 't0', status: 'ok', duration: '2ms' });
    // The preview sends the newest 20 and the report's count.
    expect(toolCallSection(calls.slice(0, 20), 50).title).toBe('Recent Tool Calls (50)');
  });

  const flagged: [string, { content?: string } | null, string][] = [
    ['tool entry without content', { content: '' }, '(tool call)'],
    ['long text cut at 200', { content: 'y'.repeat(201) }, `${'y'.repeat(200)}...`],
    ['200 characters stay whole', { content: 'z'.repeat(200) }, 'z'.repeat(200)],
  ];
  it.each(flagged)('%s', (_, m, text) => expect(flaggedText(m)).toBe(text));
});

describe('fitReportFrame', () => {
  it('sends a small report whole', () => {
    const history = [entry(1), entry(2)];
    const fitted = fitReportFrame(' broke ', null, history, 'http://127.0.0.1:8888/api');
    expect(fitted).toEqual({
      frame:
        '{"type":"debug_report","description":"broke","flagged_message":null,' +
        `"conversation_history":${JSON.stringify(history)},"api_base":"http://127.0.0.1:8888/api"}`,
      kept: 2,
      cut: false,
    });
  });

  it('drops the oldest entries until the frame fits', () => {
    const history = Array.from({ length: 50 }, (_, i) => entry(i, 'c'.repeat(100)));
    const limit = 2000;
    const fitted = fitReportFrame('d', null, history, '', limit);
    if ('error' in fitted) throw new Error(fitted.error);
    expect(bytes(fitted.frame)).toBeLessThanOrEqual(limit);
    expect(fitted.kept).toBeGreaterThan(0);
    const kept = JSON.parse(fitted.frame).conversation_history;
    expect(kept[kept.length - 1].id).toBe('msg_49');
    expect(kept[0].id).toBe(`msg_${50 - fitted.kept}`);
    // One more entry would not have fitted.
    const oneMore = fitReportFrame('d', null, history.slice(49 - fitted.kept), '', Number.MAX_SAFE_INTEGER);
    if ('error' in oneMore) throw new Error(oneMore.error);
    expect(bytes(oneMore.frame)).toBeGreaterThan(limit);
  });

  it('cuts long contents once only the newest entry is left', () => {
    const history = [entry(1, 'a'.repeat(5000)), entry(2, 'b'.repeat(5000))];
    const fitted = fitReportFrame('d', null, history, '', 3000);
    if ('error' in fitted) throw new Error(fitted.error);
    const kept = JSON.parse(fitted.frame).conversation_history;
    expect(fitted.cut).toBe(true);
    expect(kept).toHaveLength(1);
    expect(kept[0].content).toBe(`${'b'.repeat(2000)}...`);
  });

  it('refuses what no trimming can fit', () => {
    expect(fitReportFrame('d'.repeat(5000), null, [entry(1)], '', 3000)).toEqual({ error: REPORT_TOO_LARGE });
  });
});
