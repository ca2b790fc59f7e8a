import { describe, expect, it } from 'vitest';
import * as m from './messages';

const entry = { id: 'msg_1_5', role: 'user', content: 'hi', timestamp: 5 };

describe('message catalogue', () => {
  const cases: [string, string, string][] = [
    ['chat', m.chat('hi "there"'), '{"type":"chat","content":"hi \\"there\\"","conversation_id":"default"}'],
    ['stop', m.stop(), '{"type":"stop"}'],
    ['stop of one mode', m.stop('create'), '{"type":"stop","mode":"create"}'],
    ['lesson_start retry', m.lessonStart('L', true), '{"type":"lesson_start","lesson_id":"L","retry":true}'],
    ['new_conversation', m.newConversation(), '{"type":"new_conversation","conversation_id":"default"}'],
    [
      'set_auth_token',
      m.setAuthToken('tok', false, 'http://127.0.0.1:8888/api/v1/chat/stream'),
      '{"type":"set_auth_token","token":"tok","beta_lessons":false,"proxy_url":"http://127.0.0.1:8888/api/v1/chat/stream"}',
    ],
    [
      'set_auth_token without cloud',
      m.setAuthToken('t', true, ''),
      '{"type":"set_auth_token","token":"t","beta_lessons":true,"proxy_url":""}',
    ],
    ['logout', m.logout(), '{"type":"logout"}'],
    ['set_model', m.setModel('ollama', 'qwen3:14b'), '{"type":"set_model","provider":"ollama","model":"qwen3:14b"}'],
    ['set_model empty base', m.setModel('ollama', 'q', ''), '{"type":"set_model","provider":"ollama","model":"q"}'],
    [
      'set_model with base',
      m.setModel('ollama', 'q', 'http://127.0.0.1:11434'),
      '{"type":"set_model","provider":"ollama","model":"q","base_url":"http://127.0.0.1:11434"}',
    ],
    ['get_models', m.getModels(), '{"type":"get_models"}'],
    ['set_app_mode', m.setAppMode('create'), '{"type":"set_app_mode","mode":"create"}'],
    ['switch_daw', m.switchDaw('strudel'), '{"type":"switch_daw","daw":"strudel"}'],
    ['reset_progress', m.resetProgress(), '{"type":"reset_progress"}'],
    ['get_education_state', m.getEducationState(), '{"type":"get_education_state"}'],
    ['lesson_start', m.lessonStart('drums_101'), '{"type":"lesson_start","lesson_id":"drums_101"}'],
    ['lesson_advance', m.lessonAdvance('drums_101'), '{"type":"lesson_advance","lesson_id":"drums_101"}'],
    ['lesson_advance false skip', m.lessonAdvance('x', false), '{"type":"lesson_advance","lesson_id":"x"}'],
    ['lesson_advance skip', m.lessonAdvance('x', true), '{"type":"lesson_advance","lesson_id":"x","skip":true}'],
    ['lesson_leave', m.lessonLeave(), '{"type":"lesson_leave"}'],
    ['goto_step', m.gotoStep('x', 3), '{"type":"goto_step","lesson_id":"x","step_number":3}'],
    ['get_course_lessons', m.getCourseLessons('c1'), '{"type":"get_course_lessons","course_id":"c1"}'],
    ['select_course', m.selectCourse('c1'), '{"type":"select_course","course_id":"c1"}'],
    ['sound_check', m.soundCheck(), '{"type":"sound_check"}'],
    ['save_session', m.saveSession(), '{"type":"save_session"}'],
    ['new_session', m.newSession(), '{"type":"new_session"}'],
    ['load_session', m.loadSession('s1'), '{"type":"load_session","session_id":"s1"}'],
    ['list_sessions', m.listSessions(), '{"type":"list_sessions"}'],
    ['delete_session', m.deleteSession('s1'), '{"type":"delete_session","session_id":"s1"}'],
    ['rename_session', m.renameSession('s1', '  Beat  '), '{"type":"rename_session","session_id":"s1","name":"Beat"}'],
    ['get_session_state', m.getSessionState(), '{"type":"get_session_state"}'],
    [
      'debug_report',
      m.debugReport('  broken ', null, [entry], 'http://127.0.0.1:8888/api'),
      '{"type":"debug_report","description":"broken","flagged_message":null,' +
        '"conversation_history":[{"id":"msg_1_5","role":"user","content":"hi","timestamp":5}],"api_base":"http://127.0.0.1:8888/api"}',
    ],
    [
      'debug_report flagged',
      m.debugReport('d', entry, [], ''),
      '{"type":"debug_report","description":"d","flagged_message":{"id":"msg_1_5","role":"user","content":"hi","timestamp":5},"conversation_history":[],"api_base":""}',
    ],
    [
      'debug_report_confirm',
      m.debugReportConfirm('abc'),
      '{"type":"debug_report_confirm","content_hash":"abc","save_locally":false}',
    ],
    [
      'debug_report_confirm local',
      m.debugReportConfirm('abc', true),
      '{"type":"debug_report_confirm","content_hash":"abc","save_locally":true}',
    ],
    [
      'voice_audio',
      m.voiceAudio('QUJD', 'en-US'),
      '{"type":"voice_audio","data":{"audio":"QUJD","language":"en-US","conversation_id":"default"}}',
    ],
    [
      'voice_audio no language',
      m.voiceAudio('QUJD', ''),
      '{"type":"voice_audio","data":{"audio":"QUJD","language":"en","conversation_id":"default"}}',
    ],
    [
      'voice_synthesize',
      m.voiceSynthesize(['One.', 'Two.']),
      '{"type":"voice_synthesize","data":{"sentences":["One.","Two."],"voice_id":""}}',
    ],
  ];

  it.each(cases)('%s', (_name, got, want) => {
    expect(got).toBe(want);
  });

  it('covers every message type the interface sends', () => {
    const types = new Set(cases.map(([, text]) => (JSON.parse(text) as { type: string }).type));
    expect(types.size).toBe(29);
  });

  it('is deterministic: the same values give the same bytes', () => {
    expect(m.setAuthToken('a', false, 'u')).toBe(m.setAuthToken('a', false, 'u'));
  });

  it('has one frame limit of 8 MiB', () => {
    expect(m.MAX_ENGINE_MESSAGE_BYTES).toBe(8 * 1024 * 1024);
  });
});
