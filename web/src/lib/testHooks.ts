// The e2e build's window.__velarionTest: stores to read and actions to call from browser
// tests, plus the calls the test shell back end recorded.
import { mount, unmount } from 'svelte';
import { get, type Readable } from 'svelte/store';
import InstrumentSetupOverlay from './components/InstrumentSetupOverlay.svelte';
import type { RoleReadiness } from './stores/educationState';
import * as chat from './stores/chat';
import * as link from './engine/link';
import * as configStore from './stores/config';
import * as connection from './stores/connection';
import * as auth from './stores/auth';
import * as education from './stores/education';
import * as mode from './stores/mode';
import { preferences } from './stores/preferences';
import * as strudel from './stores/strudel';
import * as updater from './stores/updater';
import * as sessions from './stores/sessions';
import * as dawSession from './stores/dawSession';
import { settings } from './settings';
import { emit, invoke, listen } from './shell/shell';
import { detectPlatform } from './stores/platform';
import { settingsTabRequest } from './stores/localModel';

const stores: Record<string, Readable<unknown>> = {
  messages: chat.messages,
  freeMessages: chat.freeMessages,
  isLoading: chat.isLoading,
  wsConnected: chat.wsConnected,
  activeProvider: chat.activeProvider,
  availableModels: chat.availableModels,
  ollamaRequired: chat.ollamaRequired,
  chatEndEvent: chat.chatEndEvent,
  debugReportPreview: chat.debugReportPreview,
  debugReportResult: chat.debugReportResult,
  config: configStore.config,
  connectionState: connection.connectionState,
  authState: auth.authState,
  isAuthenticated: auth.isAuthenticated,
  logoutSignal: auth.logoutSignal,
  education: education.education,
  hasActiveLesson: education.hasActiveLesson,
  activeLessonProgress: education.activeLessonProgress,
  soundCheck: education.soundCheck,
  nextCourseLesson: education.nextCourseLesson,
  appMode: mode.appMode,
  preferences,
  strudelReady: strudel.strudelReady,
  strudelPlaying: strudel.strudelPlaying,
  modeChosen: mode.modeChosen,
  updateState: updater.updateState,
  settingsTabRequest,
  strudelTempo: strudel.strudelTempo,
  strudelPatterns: strudel.strudelPatterns,
  strudelCode: strudel.strudelCode,
  strudelError: strudel.strudelError,
  strudelVizMode: strudel.strudelVizMode,
  activeSession: sessions.activeSession,
  saveState: sessions.saveState,
  sessionList: sessions.sessionList,
  sessionState: dawSession.sessionState,
  session: dawSession.session,
};

const writables = {
  authState: auth.authState,
  education: education.education,
  soundCheck: education.soundCheck,
  nextCourseLesson: education.nextCourseLesson,
  preferences,
  connectionState: connection.connectionState,
  strudelPlaying: strudel.strudelPlaying,
  strudelTempo: strudel.strudelTempo,
  strudelPatterns: strudel.strudelPatterns,
};

/**
 * Installs the hooks. A script with `storesOnly` asks for the page without its screens:
 * the stores load as the application would load them, and nothing is mounted, so tests of
 * the stores and the engine link drive everything themselves.
 */
export function installTestHooks(): { mountApp: boolean } {
  (window as unknown as Record<string, unknown>).__velarionTest = {
    settings,
    invoke,
    emit,
    /** Collects the payloads of window event `event` into window.__velarionEvents[event]. */
    collect: (event: string) => {
      const w = window as unknown as { __velarionEvents?: Record<string, unknown[]> };
      const all = (w.__velarionEvents = w.__velarionEvents ?? {});
      const got = (all[event] = all[event] ?? []);
      return listen(event, (payload) => got.push(payload));
    },
    get: (name: string) => get(stores[name]),
    set: (name: keyof typeof writables, value: unknown) => (writables[name] as { set(v: unknown): void }).set(value),
    /**
     * Mounts the instrument set-up dialog over the page (no screen opens it yet); its
     * callbacks are counted in window.__instrumentSetupCalls. Returns nothing; a second
     * call replaces the first dialog.
     */
    mountInstrumentSetup: (lessonTitle: string, missingRoles: Record<string, RoleReadiness>) => {
      const w = window as unknown as { __instrumentSetup?: object; __instrumentSetupCalls?: string[] };
      if (w.__instrumentSetup) void unmount(w.__instrumentSetup);
      const calls: string[] = (w.__instrumentSetupCalls = []);
      w.__instrumentSetup = mount(InstrumentSetupOverlay, {
        target: document.body,
        props: {
          lessonTitle,
          missingRoles,
          onStartAnyway: () => calls.push('start'),
          onDismiss: () => calls.push('dismiss'),
        },
      });
    },
    shellCalls: () => (window as unknown as { __velarionShellCalls?: unknown[] }).__velarionShellCalls ?? [],
    actions: {
      ...chat,
      connectWebSocket: link.connectWebSocket,
      isWsConnected: link.isWsConnected,
      getLastAuth: link.getLastAuth,
      loadConfig: configStore.loadConfig,
      saveConfig: configStore.saveConfig,
      setAppMode: mode.setAppMode,
      logout: auth.logout,
      loadAuth: auth.loadAuth,
      login: auth.login,
      register: auth.register,
      refreshUser: auth.refreshUser,
      startOAuth: auth.startOAuth,
      pollOAuthToken: auth.pollOAuthToken,
      checkForUpdate: updater.checkForUpdate,
      installUpdate: updater.installUpdate,
      dismissUpdate: updater.dismissUpdate,
      startLessonInChat: education.startLessonInChat,
      resumeLessonInChat: education.resumeLessonInChat,
      leaveLesson: education.leaveLesson,
      advanceLesson: education.advanceLesson,
      retryStep: education.retryStep,
      gotoStep: education.gotoStep,
      requestCourseLessons: education.requestCourseLessons,
      selectCourse: education.selectCourse,
      refreshEducationState: education.refreshEducationState,
      requestSoundCheck: education.requestSoundCheck,
      markLessonCompleted: education.markLessonCompleted,
      startPolling: connection.startPolling,
      stopPolling: connection.stopPolling,
      reportDawConnected: connection.reportDawConnected,
      reportDawDisconnected: connection.reportDawDisconnected,
      handleStrudelWsEvent: strudel.handleStrudelWsEvent,
      evaluateStrudel: strudel.evaluate,
      setStrudelVizMode: strudel.setVizMode,
      saveSession: sessions.saveSession,
      saveOnUnload: sessions.saveOnUnload,
    },
  };
  const script = (window as unknown as { __velarionShellScript?: { storesOnly?: boolean } }).__velarionShellScript;
  if (script?.storesOnly) {
    detectPlatform();
    void configStore.loadConfig();
    return { mountApp: false };
  }
  return { mountApp: true };
}
