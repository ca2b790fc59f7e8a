import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Markdown from './Markdown.svelte';

describe('Markdown links', () => {
  let target: HTMLElement;
  let component: ReturnType<typeof mount> | null = null;
  afterEach(() => {
    if (component) unmount(component);
    target.remove();
  });

  // The handler is the last guard: whatever link-like element reaches the page, its click
  // never navigates the window away from the chat.
  it.each([
    ['a relative link', '<a href="settings">x</a>', 'a'],
    ['an image-map area', '<map name="m"><area href="settings" shape="rect" coords="0,0,9,9"></map>', 'area'],
    ['a link inside an svg', '<svg><a href="settings"><text>x</text></a></svg>', 'text'],
  ])('a click on %s is intercepted', (_name, html, selector) => {
    target = document.createElement('div');
    document.body.append(target);
    component = mount(Markdown, { target, props: { html } });
    flushSync();
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    target.querySelector(selector)!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});
