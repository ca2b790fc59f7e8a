// What the error-tracking SDK would post, read from its envelopes: the filter runs on every
// event, trace and breadcrumb on the way out.
import * as Sentry from '@sentry/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { recordingTransport } from '../test/envelopes';
import {
  captureOnboardingError,
  flushErrorReports,
  reportingEnabled,
  resetErrorReporting,
  startErrorReporting,
} from './errorReporting';
import { settings } from './settings';

const KEY = 'https://pub@errors.example.com/42';

afterEach(async () => {
  await resetErrorReporting();
});

describe('error reporting on the SDK', () => {
  it.each([
    '',
    'not a key',
    'http://pub@errors.example.com/42',
    'https://errors.example.com/42',
    'https://pub@errors.example.com/',
  ])('stays off with the key %j', async (key) => {
    const sent = recordingTransport();
    startErrorReporting(key, sent.transport);
    expect(reportingEnabled()).toBe(false);
    captureOnboardingError('install', new Error('boom'));
    Sentry.captureMessage('not sent');
    await Sentry.flush(100);
    expect(sent.items).toEqual([]);
  });

  it('sends errors with the filter applied: no token, body, WebSocket traffic or local path', async () => {
    const sent = recordingTransport();
    startErrorReporting(KEY, sent.transport);
    expect(reportingEnabled()).toBe(true);

    Sentry.addBreadcrumb({
      category: 'fetch',
      data: { url: 'https://api.example.com/oauth/poll?token=abc', method: 'GET' },
    });
    Sentry.addBreadcrumb({ category: 'fetch', data: { url: 'https://api.example.com/user', method: 'GET' } });
    Sentry.addBreadcrumb({ category: 'websocket', message: '{"type":"set_auth_token","token":"t"}' });
    Sentry.addBreadcrumb({ category: 'ui.click', data: { url: 'wss://127.0.0.1:9876' } });
    // Through the console the SDK watches (the lines print).
    console.info('[ws] DAW switched:', 'ableton', 'connected:', true);
    console.info('[boot] Remote Script installed:/home/ana/Music/Ableton/User Library/Remote');
    Sentry.captureEvent({
      message: 'login failed',
      request: {
        url: 'http://127.0.0.1:8888/api/login',
        headers: { Authorization: 'Bearer a', authorization: 'Bearer b', Accept: 'application/json' },
        data: '{"email":"a@b.c","password":"hunter22"}',
      },
    });
    captureOnboardingError('start_server', 'spawn failed: /home/ana/bin/velarion-go not found\n[log] tail', {
      attempt: 1,
    });
    expect(await flushErrorReports()).toBe(true);

    const events = sent.of('event');
    expect(events).toHaveLength(2);
    const [login, onboarding] = events;
    expect(login).toMatchObject({ message: 'login failed', release: settings.appVersion, environment: 'development' });
    const headers = (login.request as { headers: Record<string, string> }).headers;
    expect(headers).toMatchObject({ Accept: 'application/json' });
    expect(Object.keys(headers).map((h) => h.toLowerCase())).not.toContain('authorization');
    expect(login.request).not.toHaveProperty('data');
    const crumbs = (login.breadcrumbs as { category: string; data?: { url?: string } }[]).filter((b) =>
      ['fetch', 'websocket', 'ui.click'].includes(b.category),
    );
    expect(crumbs.map((b) => b.data?.url)).toEqual(['[redacted]', 'https://api.example.com/user']);
    const logged = (login.breadcrumbs as { category: string; message?: string; data?: object }[]).filter(
      (b) => b.category === 'console',
    );
    expect(logged).toHaveLength(1);
    expect(logged[0].message).toMatch(/^\[boot\] Remote Script installed:\[path\]/);
    expect(logged[0].message).not.toContain('ana');
    expect(logged[0].data).toEqual({ logger: 'console' });

    expect(onboarding).toMatchObject({
      exception: { values: [{ type: 'Error', value: 'spawn failed: [path] not found' }] },
      tags: { flow: 'onboarding', 'onboarding.step': 'start_server' },
      extra: { attempt: 1 },
    });
    const wire = JSON.stringify(sent.items);
    expect(wire).not.toMatch(/hunter22|Bearer|set_auth_token|token=abc|\/home\/ana|9876|\[log\]|DAW switched/);
  });

  it('sends performance traces, without addresses that hold a token', async () => {
    const sent = recordingTransport();
    startErrorReporting(KEY, sent.transport);
    Sentry.startSpan({ name: 'sign-in', forceTransaction: true }, () => {
      Sentry.startInactiveSpan({
        name: 'GET https://api.example.com/oauth/poll?token=abc',
        op: 'http.client',
        attributes: { url: 'https://api.example.com/oauth/poll?token=abc', 'http.method': 'GET' },
      }).end();
      Sentry.startInactiveSpan({ name: 'GET https://api.example.com/user', op: 'http.client' }).end();
    });
    expect(await flushErrorReports()).toBe(true);

    const traces = sent.of('transaction');
    expect(traces).toHaveLength(1);
    const spans = traces[0].spans as { description?: string; data: Record<string, unknown> }[];
    expect(spans.map((s) => s.description)).toEqual(['[redacted]', 'GET https://api.example.com/user']);
    expect(spans[0].data).toMatchObject({ url: '[redacted]', 'http.method': 'GET' });
    expect(JSON.stringify(sent.items)).not.toContain('token=abc');
  });
});
