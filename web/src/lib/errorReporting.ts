// Error reports and performance traces to the error-tracking service, through its own Svelte
// SDK. Off unless the build carries the service's key; every event, trace and breadcrumb
// passes the filter below before it leaves the page, so neither the sign-in token, a request
// body (the /login body holds the password), nor the engine's WebSocket traffic ever
// reaches the service.
import * as Sentry from '@sentry/svelte';
import type { Breadcrumb, BrowserOptions, Event as SentryEvent } from '@sentry/svelte';
import { settings } from './settings';

export type ReportEvent = SentryEvent;
export type { Breadcrumb };

const REDACTED = '[redacted]';

const PATH = /(?:[A-Za-z]:\\|~?\/)(?:[^\s/\\:'"]+[/\\])*[^\s/\\:'"]*/g;

function isWebSocketCrumb(b: Breadcrumb): boolean {
  const url = typeof b.data?.url === 'string' ? b.data.url : '';
  // The engine link logs what it hears from the engine under "[ws]".
  const linkLog = b.category === 'console' && typeof b.message === 'string' && b.message.startsWith('[ws]');
  return (
    b.category === 'websocket' || b.type === 'websocket' || url.startsWith('ws:') || url.startsWith('wss:') || linkLog
  );
}

/** The hook every breadcrumb passes before it is kept; null drops it. */
export function scrubBreadcrumb(b: Breadcrumb): Breadcrumb | null {
  if (isWebSocketCrumb(b)) return null;
  let out = b;
  if (typeof out.data?.url === 'string' && out.data.url.includes('token')) {
    out = { ...out, data: { ...out.data, url: REDACTED } };
  }
  // Console lines name the user's files (an installed script, the engine binary); the
  // message is their text, so the raw arguments are not kept.
  if (out.category === 'console') {
    const data = { ...out.data };
    delete data.arguments;
    out = {
      ...out,
      data,
      ...(typeof out.message === 'string' ? { message: out.message.replace(PATH, '[path]') } : {}),
    };
  }
  return out;
}

/** The first line of an error's text with local paths taken out. */
export function reportableText(text: string): string {
  const first = text.split(/\r?\n/, 1)[0] ?? '';
  return first.replace(PATH, '[path]');
}

/** The hook every event passes before it is sent; returns the event to send. */
export function scrubEvent<E extends ReportEvent>(event: E): E {
  const out: E = { ...event };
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
    out.breadcrumbs = out.breadcrumbs.map(scrubBreadcrumb).filter((b): b is Breadcrumb => b !== null);
  }
  // An error's text may carry later lines (a log tail) and the user's local paths.
  if (typeof out.message === 'string') out.message = reportableText(out.message);
  if (out.exception?.values) {
    out.exception = {
      ...out.exception,
      values: out.exception.values.map((v) => (v.value === undefined ? v : { ...v, value: reportableText(v.value) })),
    };
  }
  // Traces name the addresses the page fetched; one holding a token is not sent.
  if (out.spans) {
    out.spans = out.spans.map((span) => {
      const data = { ...span.data };
      for (const [k, v] of Object.entries(data)) {
        if (typeof v === 'string' && /url|query|target/i.test(k) && v.includes('token')) data[k] = REDACTED;
      }
      const description = span.description?.includes('token') ? REDACTED : span.description;
      return { ...span, data, description };
    });
  }
  return out;
}

let started = false;

/** A key of the form https://<public key>@<host>/<project>; anything else leaves reporting off. */
function usableKey(key: string): boolean {
  try {
    const dsn = new URL(key);
    return dsn.protocol === 'https:' && dsn.username !== '' && dsn.pathname.replace(/\//g, '') !== '';
  } catch {
    return false;
  }
}

/**
 * Starts reporting; with an empty key (or given none) it stays off. `transport` replaces the
 * SDK's own sender (tests read the envelopes it would post).
 */
export function startErrorReporting(
  key: string = settings.errorTrackingKey,
  transport?: BrowserOptions['transport'],
): void {
  if (key === '' || !usableKey(key)) return;
  const dev = import.meta.env.DEV;
  Sentry.init({
    dsn: key,
    release: settings.appVersion,
    environment: dev ? 'development' : 'production',
    integrations: [Sentry.browserTracingIntegration()],
    tracesSampleRate: dev ? 1.0 : 0.2,
    // Trace headers go to no other origin: the cloud API's CORS rules do not list them.
    tracePropagationTargets: [],
    sendDefaultPii: false,
    beforeBreadcrumb: (b) => scrubBreadcrumb(b),
    beforeSend: (event) => scrubEvent(event),
    beforeSendTransaction: (event) => scrubEvent(event),
    ...(transport ? { transport } : {}),
  });
  started = true;
  if (dev && typeof window !== 'undefined') {
    (window as unknown as Record<string, unknown>).velarionTestReport = () =>
      Sentry.captureMessage('Test message from the development console', 'info');
  }
}

export function reportingEnabled(): boolean {
  return started;
}

/** Reports a caught failure of an onboarding step. */
export function captureOnboardingError(step: string, error: unknown, extra?: Record<string, unknown>): void {
  if (!started) return;
  const err = error instanceof Error ? error : new Error(String(error));
  Sentry.withScope((scope) => {
    scope.setTag('flow', 'onboarding');
    scope.setTag('onboarding.step', step);
    if (extra) scope.setExtras(extra);
    Sentry.captureException(err);
  });
}

/** Sends what is queued; tests wait on it. */
export function flushErrorReports(timeoutMs = 2000): Promise<boolean> {
  return started ? Sentry.flush(timeoutMs) : Promise.resolve(true);
}

/** Back to the page-load state; unit tests call it between cases. */
export async function resetErrorReporting(): Promise<void> {
  if (started) await Sentry.close(2000);
  started = false;
}
