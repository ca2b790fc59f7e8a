// Error reports to the error-tracking service. Off unless the build carries the service's
// key; every event passes the filter below before it leaves the page, so neither the
// sign-in token, a request body (the /login body holds the password), nor the engine's
// WebSocket traffic ever reaches the service.
import { settings } from './settings';

export interface Breadcrumb {
  category?: string;
  type?: string;
  message?: string;
  data?: Record<string, unknown>;
}

export interface ReportEvent {
  message: string;
  level: 'error' | 'warning' | 'info';
  release: string;
  environment: string;
  tags: Record<string, string>;
  extra?: Record<string, unknown>;
  request?: { url?: string; headers?: Record<string, string>; data?: unknown };
  breadcrumbs?: Breadcrumb[];
}

export type Transport = (event: ReportEvent) => void;

function isWebSocketCrumb(b: Breadcrumb): boolean {
  const url = typeof b.data?.url === 'string' ? b.data.url : '';
  return b.category === 'websocket' || b.type === 'websocket' || url.startsWith('ws:') || url.startsWith('wss:');
}

/** The hook every event passes before it is sent; returns the event to send. */
export function scrubEvent(event: ReportEvent): ReportEvent {
  const out: ReportEvent = { ...event };
  if (out.request) {
    const request = { ...out.request };
    if (request.headers) {
      const headers = { ...request.headers };
      delete headers.Authorization;
      delete headers.authorization;
      request.headers = headers;
    }
    delete request.data;
    out.request = request;
  }
  if (out.breadcrumbs) {
    out.breadcrumbs = out.breadcrumbs
      .filter((b) => !isWebSocketCrumb(b))
      .map((b) => {
        if (typeof b.data?.url === 'string' && b.data.url.includes('token')) {
          return { ...b, data: { ...b.data, url: '[redacted]' } };
        }
        return b;
      });
  }
  return out;
}

const PATH = /(?:[A-Za-z]:\\|~?\/)(?:[^\s/\\:'"]+[/\\])*[^\s/\\:'"]*/g;

/** The first line of an error's text with local paths taken out. */
export function reportableText(text: string): string {
  const first = text.split(/\r?\n/, 1)[0] ?? '';
  return first.replace(PATH, '[path]');
}

const MAX_BREADCRUMBS = 50;

let transport: Transport | null = null;
let breadcrumbs: Breadcrumb[] = [];

export function addBreadcrumb(b: Breadcrumb): void {
  if (!transport) return;
  breadcrumbs = [...breadcrumbs.slice(-(MAX_BREADCRUMBS - 1)), b];
}

function send(partial: Pick<ReportEvent, 'message'> & Partial<ReportEvent>): void {
  if (!transport) return;
  const event: ReportEvent = {
    level: 'error',
    release: settings.appVersion,
    environment: import.meta.env.DEV ? 'development' : 'production',
    tags: {},
    breadcrumbs: [...breadcrumbs],
    ...partial,
  };
  try {
    transport(scrubEvent(event));
  } catch {
    // Reporting must never break the page.
  }
}

/** Where the key says events go: a key of the form https://<public key>@<host>/<project>. */
function httpTransport(key: string): Transport | null {
  let dsn: URL;
  try {
    dsn = new URL(key);
  } catch {
    return null;
  }
  const project = dsn.pathname.replace(/^\/+|\/+$/g, '');
  if (dsn.protocol !== 'https:' || dsn.username === '' || project === '') return null;
  const endpoint = `https://${dsn.host}/api/${project}/store/?sentry_version=7&sentry_key=${dsn.username}`;
  return (event) => {
    void fetch(endpoint, { method: 'POST', body: JSON.stringify(event), keepalive: true }).catch(() => {});
  };
}

/** Starts reporting; with an empty key (or given none) it stays off. */
export function startErrorReporting(key: string = settings.errorTrackingKey, via?: Transport): void {
  if (key === '') return;
  transport = via ?? httpTransport(key);
  if (!transport || typeof window === 'undefined') return;
  window.addEventListener('error', (e) => send({ message: reportableText(String(e.message ?? 'Error')) }));
  window.addEventListener('unhandledrejection', (e) => {
    const reason: unknown = e.reason;
    send({ message: reportableText(reason instanceof Error ? reason.message : String(reason)) });
  });
  if (import.meta.env.DEV) {
    (window as unknown as Record<string, unknown>).velarionTestReport = () =>
      send({ message: 'Test message from the development console', level: 'info' });
  }
}

export function reportingEnabled(): boolean {
  return transport !== null;
}

/** Reports a caught failure of an onboarding step. */
export function captureOnboardingError(step: string, error: unknown, extra?: Record<string, unknown>): void {
  if (!transport) return;
  const err = error instanceof Error ? error : new Error(String(error));
  send({
    message: reportableText(err.message),
    tags: { flow: 'onboarding', 'onboarding.step': step },
    ...(extra ? { extra } : {}),
  });
}

/** Back to the page-load state; unit tests call it between cases. */
export function resetErrorReporting(): void {
  transport = null;
  breadcrumbs = [];
}
