// Local AI without an account: a model is picked as the AI Model settings would pick it,
// the choice goes to the engine again on every connect, and the no-provider error leads
// to those settings.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { FakeSocket } from '../../test/fakeSocket';
import { resetAll } from '../../test/reset';
import { connectWebSocket, resetLinkState } from '../engine/link';
import { isNoProviderError } from '../chat/messageList';
import * as chat from './chat';
import { authState } from './auth';
import { preferences } from './preferences';
import { LOCAL_PICK_WAIT_MS, chooseLocalAI, pickLocalModel, RECOMMENDED_LOCAL_MODEL } from './localModel';

const model = (name: string, size: number) => ({ name, size, modified_at: '2026-01-01T00:00:00Z' });
const QWEN = model('qwen3:14b', 9_276_198_565);
const SMALL = model('llama3.2:3b', 2_019_393_189);
const MID = model('mistral:7b', 4_100_000_000);

const modelsReply = (models: unknown[], available = true) => ({
  type: 'models',
  ollama: { available, models, requires_setup: !available },
  proxy: { available: false, model: '' },
  gemini: { available: false, model: '' },
  active: null,
});

function open(): FakeSocket {
  connectWebSocket();
  const ws = FakeSocket.last();
  ws.open();
  return ws;
}

beforeEach(() => {
  vi.useFakeTimers();
  resetAll();
});
afterEach(() => {
  resetLinkState();
  vi.useRealTimers();
});

describe('pickLocalModel', () => {
  it.each([
    ['the recommended model when installed', [SMALL, MID, QWEN], RECOMMENDED_LOCAL_MODEL],
    ['else the first one large enough', [SMALL, MID], MID.name],
    ['else the first one (its size warning shows in Settings)', [SMALL], SMALL.name],
    ['a size of 0 counts as large enough', [SMALL, model('custom', 0)], 'custom'],
    ['nothing when none is installed', [], null],
  ])('%s', (_name, models, want) => {
    expect(pickLocalModel(models)?.name ?? null).toBe(want);
  });
});

describe('continuing without an account', () => {
  it('picks an installed model, and every later connect re-sends it before the queued chat', () => {
    let ws = open();
    ws.sent = [];
    chooseLocalAI();
    expect(ws.sent).toEqual(['{"type":"get_models"}']);
    ws.receiveJson(modelsReply([SMALL, QWEN]));
    expect(ws.sent.at(-1)).toBe('{"type":"set_model","provider":"ollama","model":"qwen3:14b"}');
    expect(get(preferences)).toMatchObject({ provider: 'ollama', ollamaModel: 'qwen3:14b' });

    // The engine restarts while the user types.
    ws.close();
    ws.finishClose();
    chat.sendMessage('make a beat');
    vi.runOnlyPendingTimers();
    ws = FakeSocket.last();
    ws.open();
    expect(ws.sent).toEqual([
      '{"type":"set_app_mode","mode":"learn"}',
      '{"type":"set_model","provider":"ollama","model":"qwen3:14b"}',
      '{"type":"chat","content":"make a beat","conversation_id":"default"}',
      '{"type":"get_education_state"}',
    ]);
  });

  it('before the link opens, the first open asks for the models and the reply picks one', () => {
    chooseLocalAI();
    const ws = open();
    expect(ws.sent).toContain('{"type":"get_models"}');
    ws.receiveJson(modelsReply([MID]));
    expect(ws.sent.at(-1)).toBe('{"type":"set_model","provider":"ollama","model":"mistral:7b"}');
  });

  it.each([
    ['Ollama is not running', () => {}, modelsReply([], false)],
    ['no model is installed', () => {}, modelsReply([])],
    [
      'the user signed in meanwhile',
      () => authState.set({ user: null, token: 't', loading: false }),
      modelsReply([QWEN]),
    ],
    [
      'the user chose a model in Settings meanwhile',
      () => preferences.update((p) => ({ ...p, ollamaModel: 'mine' })),
      modelsReply([QWEN]),
    ],
  ])('picks nothing when %s', (_name, meanwhile, reply) => {
    const ws = open();
    chooseLocalAI();
    meanwhile();
    ws.sent = [];
    ws.receiveJson(reply);
    expect(ws.sent).toEqual([]);
  });

  it('keeps a route the user chose: the cloud, or a model of their own', () => {
    preferences.update((p) => ({ ...p, provider: 'proxy' }));
    let ws = open();
    chooseLocalAI();
    expect(ws.sent).not.toContain('{"type":"get_models"}');
    resetLinkState();
    preferences.update((p) => ({ ...p, provider: 'ollama', ollamaModel: 'llama3.2:3b' }));
    ws = open();
    ws.sent = [];
    chooseLocalAI();
    expect(ws.sent).toEqual([]);
    ws.receiveJson(modelsReply([QWEN]));
    expect(ws.sent).toEqual([]);
  });

  it('models listed for the Settings screen pick nothing by themselves', () => {
    const ws = open();
    ws.sent = [];
    ws.receiveJson(modelsReply([QWEN]));
    expect(ws.sent).toEqual([]);
    expect(get(preferences).provider).toBe('');
  });
});

describe('an Ollama that starts after the page', () => {
  const CHAT = '{"type":"chat","content":"make a beat","conversation_id":"default"}';

  it('the pick is not spent while Ollama is away: the next chat asks again and follows the model it picks', () => {
    const ws = open();
    chooseLocalAI();
    ws.receiveJson(modelsReply([], false));
    ws.sent = [];
    // Ollama starts; the user writes.
    chat.sendMessage('make a beat');
    expect(ws.sent).toEqual(['{"type":"get_models"}']);
    ws.receiveJson(modelsReply([QWEN]));
    expect(ws.sent).toEqual([
      '{"type":"get_models"}',
      '{"type":"set_model","provider":"ollama","model":"qwen3:14b"}',
      CHAT,
    ]);
  });

  it('the list read for Settings picks a model when the local route has none', () => {
    const ws = open();
    chooseLocalAI();
    ws.receiveJson(modelsReply([], false));
    ws.sent = [];
    ws.receiveJson(modelsReply([MID]));
    expect(ws.sent).toEqual(['{"type":"set_model","provider":"ollama","model":"mistral:7b"}']);
  });

  it.each([
    ['Ollama is still away', (ws: FakeSocket) => ws.receiveJson(modelsReply([], false))],
    ['no reply comes', () => vi.advanceTimersByTime(LOCAL_PICK_WAIT_MS)],
  ])('the held chat goes as it is when %s', (_name, then) => {
    const ws = open();
    chooseLocalAI();
    ws.receiveJson(modelsReply([], false));
    ws.sent = [];
    chat.sendMessage('make a beat');
    then(ws);
    expect(ws.sent).toEqual(['{"type":"get_models"}', CHAT]);
    vi.advanceTimersByTime(LOCAL_PICK_WAIT_MS);
    expect(ws.sent).toEqual(['{"type":"get_models"}', CHAT]);
  });

  it('with a model chosen, or signed in, a chat goes at once', () => {
    const ws = open();
    preferences.update((p) => ({ ...p, provider: 'ollama', ollamaModel: 'mine' }));
    ws.sent = [];
    chat.sendMessage('make a beat');
    expect(ws.sent).toEqual([CHAT]);
  });
});

describe('the no-provider error', () => {
  it.each([
    ['Error: no AI provider configured. Sign in for cloud AI, or install Ollama for local AI', true],
    ['Error: No AI provider configured. Sign in for cloud AI, or set up Ollama for local AI.', true],
    ['Error: Ollama is not reachable at http://127.0.0.1:11434.', false],
    ['There is no AI provider configured, so...', false],
  ])('%s offers the AI Model settings: %s', (content, offered) => {
    expect(isNoProviderError(content)).toBe(offered);
  });
});
