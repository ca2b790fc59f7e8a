// The sign-in state of the page. The token lives only in this store, the desktop
// application's sign-in file and the engine: never in local storage or the console.
import { derived, get, writable } from 'svelte/store';
import { settings } from '../settings';
import { invoke } from '../shell/shell';
import { sendLogout } from './chat';

export interface AuthUser {
  id: number;
  name: string;
  display_name?: string;
  handle?: string;
  email: string;
  beta_lessons?: boolean;
}

export interface AuthState {
  user: AuthUser | null;
  token: string | null;
  loading: boolean;
}

export const NO_CLOUD_ADDRESS = 'No cloud address is configured';

export function signedOut(): AuthState {
  return { user: null, token: null, loading: false };
}

export const authState = writable<AuthState>(signedOut());
export const isAuthenticated = derived(authState, (s) => typeof s.token === 'string' && s.token !== '');
export const currentUser = derived(authState, (s) => s.user);
/** Raised by one at every sign-out; the shell returns to the sign-in screen when it changes. */
export const logoutSignal = writable(0);

export interface CloudRequest {
  method?: string;
  body?: unknown;
  token?: string | null;
}

/** A request to the cloud API; fails at once when the build has no cloud address. */
export async function cloudRequest(route: string, req: CloudRequest = {}): Promise<Response> {
  if (settings.cloudApiBase === '') throw new Error(NO_CLOUD_ADDRESS);
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (req.body !== undefined) headers['Content-Type'] = 'application/json';
  if (req.token) headers.Authorization = `Bearer ${req.token}`;
  return fetch(`${settings.cloudApiBase}${route}`, {
    method: req.method ?? 'GET',
    headers,
    body: req.body === undefined ? undefined : JSON.stringify(req.body),
  });
}

export async function logout(): Promise<void> {
  const token = get(authState).token;
  if (token) {
    try {
      await cloudRequest('/logout', { method: 'POST', token });
    } catch {
      // The cloud's answer changes nothing: the page signs out either way.
    }
  }
  authState.set(signedOut());
  try {
    await invoke('clear_auth');
  } catch {
    // No desktop shell or no saved sign-in.
  }
  sendLogout();
  logoutSignal.update((n) => n + 1);
}
