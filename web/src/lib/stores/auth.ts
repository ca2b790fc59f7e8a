// The sign-in state of the page. The token lives only in this store, the desktop
// application's sign-in file and the engine: never in local storage or the console.
import { derived, get, writable } from 'svelte/store';
import { settings } from '../settings';
import { invoke, openUrl } from '../shell/shell';
import { sendLogout, sendProviderAuth } from './chat';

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
  /** Gives up after this many milliseconds. */
  timeoutMs?: number;
}

/** How long sign-out lets the cloud take to hear about it. */
export const LOGOUT_REQUEST_LIMIT_MS = 5000;

/** A request to the cloud API; fails at once when the build has no cloud address. */
export async function cloudRequest(route: string, req: CloudRequest = {}): Promise<Response> {
  if (settings.cloudApiBase === '') throw new Error(NO_CLOUD_ADDRESS);
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (req.body !== undefined) headers['Content-Type'] = 'application/json';
  if (req.token) headers.Authorization = `Bearer ${req.token}`;
  const init: RequestInit = {
    method: req.method ?? 'GET',
    headers,
    body: req.body === undefined ? undefined : JSON.stringify(req.body),
  };
  if (req.timeoutMs !== undefined) init.signal = AbortSignal.timeout(req.timeoutMs);
  return fetch(`${settings.cloudApiBase}${route}`, init);
}

export async function logout(): Promise<void> {
  const token = get(authState).token;
  // The cloud's answer changes nothing, so nothing waits for it: a cloud that never
  // answers must not keep the user signed in.
  if (token) {
    cloudRequest('/logout', { method: 'POST', token, timeoutMs: LOGOUT_REQUEST_LIMIT_MS }).catch(() => {});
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

// --- Sign-in, registration and the start-up check of the saved sign-in ---

export const OAUTH_EXPIRED = 'OAuth session expired. Please try again.';
export const OAUTH_TIMED_OUT = 'Sign-in timed out. Please try again.';

type Json = Record<string, unknown>;

function isObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** The error text of a failed /register or /login reply. */
export function authErrorText(body: unknown, fallback: string): string {
  if (isObject(body)) {
    const errors = body.errors;
    if (isObject(errors) && Array.isArray(errors.email) && typeof errors.email[0] === 'string') return errors.email[0];
    if (typeof body.message === 'string' && body.message !== '') return body.message;
  }
  return fallback;
}

/** The shared end of every sign-in: store, save and hand the token to the engine. */
function signIn(user: AuthUser, token: string): void {
  authState.set({ user, token, loading: false });
  invoke('save_auth', { token, user: JSON.stringify(user) }).catch(() => {
    // Not saved: the sign-in lasts for this run only.
  });
  sendProviderAuth(token, user.beta_lessons);
}

function setLoading(loading: boolean): void {
  authState.update((s) => ({ ...s, loading }));
}

/** The saved user, which the shell may hand back as an object or as its JSON text. */
function savedUser(value: unknown): AuthUser | null {
  if (typeof value === 'string') {
    try {
      return savedUser(JSON.parse(value));
    } catch {
      return null;
    }
  }
  return isObject(value) ? (value as unknown as AuthUser) : null;
}

/**
 * Checks the saved sign-in against the cloud at start. Only a refusal (401 or 403) deletes
 * it: a server error or a rate limit says nothing about the token, so like no reply at
 * all it leaves the saved record in use.
 */
export async function loadAuth(): Promise<void> {
  let saved: unknown;
  try {
    saved = await invoke('load_auth');
  } catch {
    return;
  }
  if (!isObject(saved) || typeof saved.token !== 'string' || saved.token === '') return;
  const token = saved.token;
  let fresh: AuthUser | null = null;
  try {
    const res = await cloudRequest('/user', { token });
    if (res.status === 401 || res.status === 403) {
      await invoke('clear_auth').catch(() => {});
      return;
    }
    if (res.ok) {
      const body: unknown = await res.json();
      if (isObject(body)) fresh = body as unknown as AuthUser;
    }
  } catch {
    // Offline, or a body that does not parse: the saved record stands.
  }
  if (fresh) {
    signIn(fresh, token);
    return;
  }
  const user = savedUser(saved.user);
  authState.set({ user, token, loading: false });
  sendProviderAuth(token, user?.beta_lessons);
}

/** Shown when the cloud cannot be reached at all, in place of the browser's own words. */
export const CLOUD_UNREACHABLE = "Can't reach the Velarion servers. Check your internet connection and try again.";

async function credentialRequest(route: string, body: Json, fallback: string): Promise<void> {
  setLoading(true);
  try {
    let res: Response;
    try {
      res = await cloudRequest(route, { method: 'POST', body });
    } catch (e) {
      // fetch rejects with a TypeError (or an abort) when nothing answers; other errors are ours.
      throw e instanceof TypeError || (e instanceof DOMException && e.name !== 'SyntaxError')
        ? new Error(CLOUD_UNREACHABLE)
        : e;
    }
    // A reply that is not JSON (a proxy's error page) says nothing a person can use.
    const reply: unknown = await res.json().catch(() => null);
    if (!res.ok) throw new Error(authErrorText(reply, fallback));
    if (!isObject(reply) || !isObject(reply.user) || typeof reply.token !== 'string') throw new Error(fallback);
    signIn(reply.user as unknown as AuthUser, reply.token);
  } catch (e) {
    setLoading(false);
    throw e;
  }
}

export function register(
  name: string,
  displayName: string,
  email: string,
  password: string,
  passwordConfirmation: string,
): Promise<void> {
  return credentialRequest(
    '/register',
    { name, display_name: displayName, email, password, password_confirmation: passwordConfirmation },
    'Registration failed',
  );
}

export function login(email: string, password: string): Promise<void> {
  return credentialRequest('/login', { email, password }, 'Login failed');
}

export async function refreshUser(): Promise<void> {
  const { token, user: old } = get(authState);
  if (!token) return;
  try {
    const res = await cloudRequest('/user', { token });
    if (!res.ok) return;
    const body: unknown = await res.json();
    if (!isObject(body)) return;
    const user = body as unknown as AuthUser;
    authState.update((s) => ({ ...s, user }));
    invoke('save_auth', { token, user: JSON.stringify(user) }).catch(() => {});
    if ((user.beta_lessons === true) !== (old?.beta_lessons === true)) sendProviderAuth(token, user.beta_lessons);
  } catch {
    // No reply: nothing changes.
  }
}

/** Only https, or http to this machine, may be opened from a cloud reply. */
export function isSafeRedirect(url: unknown): url is string {
  if (typeof url !== 'string') return false;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol === 'https:') return true;
  return parsed.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(parsed.hostname);
}

export async function startOAuth(provider: string): Promise<string> {
  setLoading(true);
  let reply: unknown;
  try {
    const res = await cloudRequest('/oauth/init', { method: 'POST', body: { provider } });
    if (!res.ok) throw new Error(`Failed to start ${provider} sign-in`);
    reply = await res.json();
  } catch (e) {
    setLoading(false);
    throw e;
  }
  const body = isObject(reply) ? reply : {};
  // Anything else (javascript:, file:, plain http elsewhere) is dropped without a word.
  if (isSafeRedirect(body.redirect_url)) {
    const url = body.redirect_url;
    try {
      await openUrl(url);
    } catch {
      window.open(url, '_blank', 'noopener');
    }
  }
  return typeof body.state === 'string' ? body.state : '';
}

export function startGoogleOAuth(): Promise<string> {
  return startOAuth('google');
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function pollOAuthToken(state: string, maxAttempts = 120, intervalMs = 2000): Promise<void> {
  for (let attempt = 0; attempt < maxAttempts; attempt++) {
    await sleep(intervalMs);
    let res: Response;
    let body: unknown;
    try {
      res = await cloudRequest(`/oauth/poll/${encodeURIComponent(state)}`);
      if (res.status === 404 || res.status === 410) {
        setLoading(false);
        throw new Error(OAUTH_EXPIRED);
      }
      body = await res.json();
    } catch (e) {
      if (e instanceof Error && e.message === OAUTH_EXPIRED) throw e;
      continue;
    }
    if (isObject(body) && body.status === 'ready' && isObject(body.user) && typeof body.token === 'string') {
      signIn(body.user as unknown as AuthUser, body.token);
      return;
    }
  }
  setLoading(false);
  throw new Error(OAUTH_TIMED_OUT);
}

/** The platform as the start-up ping names it; Windows wins here when both are named. */
export function pingPlatform(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes('windows')) return 'windows';
  if (ua.includes('macintosh') || ua.includes('mac os')) return 'macos';
  if (ua.includes('linux')) return 'linux';
  return 'unknown';
}

export function sendStartupPing(selectedDaw?: string | null): void {
  const body: Json = {
    app_version: settings.appVersion,
    platform: pingPlatform(typeof navigator === 'undefined' ? '' : navigator.userAgent),
  };
  if (selectedDaw) body.daw = selectedDaw;
  cloudRequest('/ping', { method: 'POST', body }).catch(() => {});
}
