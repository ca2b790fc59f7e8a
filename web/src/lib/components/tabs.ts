// The tabs of the icon rail and of the Strudel layout's panel bar, for each mode.
import type { AppMode } from '../stores/mode';

export type TabId = 'chat' | 'learn' | 'sessions' | 'tools' | 'dashboard' | 'settings';

export const TAB_LABELS: Record<TabId, string> = {
  chat: 'Chat',
  learn: 'Learn',
  sessions: 'Sessions',
  tools: 'Tools',
  dashboard: 'Status',
  settings: 'Settings',
};

export function tabsFor(mode: AppMode): TabId[] {
  return mode === 'create'
    ? ['chat', 'sessions', 'tools', 'dashboard', 'settings']
    : ['chat', 'learn', 'dashboard', 'settings'];
}

export type StrudelTab = 'chat' | 'learn' | 'sessions' | 'tools' | 'settings';

/** The Strudel layout's panel bar; saved sessions are reachable there too in Create mode. */
export function strudelTabsFor(mode: AppMode): StrudelTab[] {
  return mode === 'create' ? ['chat', 'sessions', 'tools', 'settings'] : ['chat', 'learn', 'settings'];
}
