// Saved Create-mode sessions. The library and its replies come later; the chat already
// marks changes and the link asks here before the unload save.

/** Marks the active saved session as changed since its last save. */
export function markUnsaved(): void {}

/** True when the page should save the active session as it unloads. */
export function needsSaveOnUnload(): boolean {
  return false;
}

/** Replies of the session routes: `session_saved`, `session_list`, `session_deleted`, `session_renamed`, `session_restored`, `active_session`. */
export function handleSessionMessage(_message: Record<string, unknown>): void {}
