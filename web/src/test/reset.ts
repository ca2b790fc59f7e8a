// Puts every page-wide module back to its page-load state between unit tests.
import { vi } from 'vitest';
import { FakeSocket } from './fakeSocket';
import { resetLinkState } from '../lib/engine/link';
import { wireEngineLink } from '../lib/engine/wiring';
import { resetChatState, wsConnected } from '../lib/stores/chat';
import { config, defaultConfig, type VelarionConfig } from '../lib/stores/config';
import { education, initialEducation, nextCourseLesson, soundCheck } from '../lib/stores/educationState';
import { resetEducationModule } from '../lib/stores/education';
import { connectionState, disconnectedState, stopPolling } from '../lib/stores/connection';
import { authState, logoutSignal, signedOut } from '../lib/stores/auth';
import { preferences, defaultPreferences } from '../lib/stores/preferences';
import { setShellBackend } from '../lib/shell/shell';
import { resetSessionState } from '../lib/stores/sessions';
import { resetLocalModel } from '../lib/stores/localModel';
import { resetDawSession } from '../lib/stores/dawSession';
import { resetStrudelTempo, strudelPatterns, strudelPlaying } from '../lib/stores/strudel';
import type { ShellBackend } from '../lib/shell/backend';

export interface RecordingShell extends ShellBackend {
  calls: { cmd: string; args: Record<string, unknown> }[];
}

/** A shell back end that records calls and answers from a table (missing: null). */
export function recordingShell(
  answers: Record<string, (args: Record<string, unknown>) => unknown> = {},
): RecordingShell {
  const calls: RecordingShell['calls'] = [];
  return {
    calls,
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      const a = answers[cmd];
      return a ? await a(args) : null;
    },
    listen: () => () => {},
  };
}

export function resetAll(cfg: Partial<VelarionConfig> = {}): RecordingShell {
  vi.stubGlobal('WebSocket', FakeSocket);
  resetLinkState();
  wireEngineLink();
  wsConnected.set(false);
  FakeSocket.reset();
  resetChatState();
  stopPolling();
  config.set({ ...defaultConfig(), ...cfg });
  education.set(initialEducation());
  nextCourseLesson.set(null);
  soundCheck.set(null);
  resetEducationModule();
  connectionState.set(disconnectedState());
  authState.set(signedOut());
  logoutSignal.set(0);
  preferences.set(defaultPreferences());
  resetSessionState();
  resetLocalModel();
  resetDawSession();
  strudelPlaying.set(false);
  resetStrudelTempo();
  strudelPatterns.set([]);
  const shell = recordingShell();
  setShellBackend(shell);
  return shell;
}
