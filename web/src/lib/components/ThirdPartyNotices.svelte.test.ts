import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ThirdPartyNotices from './ThirdPartyNotices.svelte';

let component: ReturnType<typeof mount> | null = null;
let target: HTMLElement;

afterEach(() => {
  if (component) unmount(component);
  component = null;
  target?.remove();
  vi.unstubAllGlobals();
});

async function open(body: string, status: number): Promise<HTMLElement> {
  const fetched = vi.fn(async () => new Response(body, { status }));
  vi.stubGlobal('fetch', fetched);
  target = document.createElement('div');
  document.body.append(target);
  component = mount(ThirdPartyNotices, { target });
  flushSync();
  const details = target.querySelector('details')!;
  details.open = true;
  details.dispatchEvent(new Event('toggle'));
  await vi.waitFor(() => expect(target.querySelector('p.muted')?.textContent ?? '').not.toBe('Loading...'));
  expect(fetched).toHaveBeenCalledWith('third-party-notices.txt');
  return target;
}

describe('Settings → Help third-party licences', () => {
  it('shows the notice the build wrote', async () => {
    const shown = await open('Third-party software in Velarion\n@strudel/core 1.2.6\nLicence: AGPL-3.0-or-later', 200);
    await vi.waitFor(() => expect(shown.querySelector('[data-testid="third-party-notices"]')).not.toBeNull());
    expect(shown.querySelector('summary')?.textContent).toBe('Third-party licences');
    expect(shown.querySelector('pre')?.textContent).toContain('Licence: AGPL-3.0-or-later');
  });

  it.each([
    ['a missing file', 'not found', 404],
    ['the page served in its place', '<!doctype html><html></html>', 200],
  ])('says so for %s', async (_what, body, status) => {
    const shown = await open(body, status);
    await vi.waitFor(() => expect(shown.textContent).toContain('this build has none'));
    expect(shown.querySelector('pre')).toBeNull();
  });
});
