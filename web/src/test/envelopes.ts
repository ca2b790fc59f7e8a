// A transport for the error-tracking SDK that keeps what it would post: the envelopes, split
// into their items, so tests read exactly what would leave the page.
import * as Sentry from '@sentry/svelte';
import type { BrowserOptions } from '@sentry/svelte';

export interface EnvelopeItem {
  type: string;
  payload: Record<string, unknown>;
}

/** An envelope is a header line, then an item header line and a payload line per item. */
export function parseEnvelope(body: string | Uint8Array): EnvelopeItem[] {
  const text = typeof body === 'string' ? body : new TextDecoder().decode(body);
  const lines = text.split('\n').filter((l) => l !== '');
  const items: EnvelopeItem[] = [];
  for (let i = 1; i + 1 < lines.length; i += 2) {
    const header = JSON.parse(lines[i]) as { type: string };
    items.push({ type: header.type, payload: JSON.parse(lines[i + 1]) as Record<string, unknown> });
  }
  return items;
}

export function recordingTransport() {
  const items: EnvelopeItem[] = [];
  const transport: NonNullable<BrowserOptions['transport']> = (options) =>
    Sentry.createTransport(options, async (request) => {
      items.push(...parseEnvelope(request.body));
      return { statusCode: 200 };
    });
  return {
    transport,
    items,
    of: (type: string) => items.filter((i) => i.type === type).map((i) => i.payload),
  };
}
