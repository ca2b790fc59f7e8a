import { describe, expect, it } from 'vitest';
import { strudelShortcut } from './shortcuts';

function field(kind: string): HTMLElement {
  if (kind === 'textarea') return document.createElement('textarea');
  if (kind === 'contenteditable') {
    const div = document.createElement('div');
    div.setAttribute('contenteditable', 'true');
    document.body.append(div);
    return div;
  }
  if (kind === 'body') return document.body;
  const input = document.createElement('input');
  input.type = kind;
  return input;
}

describe('strudelShortcut', () => {
  it.each([
    // key, ctrl, meta, focus, result
    ['.', true, false, 'textarea', 'stop'],
    ['.', false, true, 'textarea', 'stop'],
    ['.', true, false, 'text', 'stop'],
    ['.', true, false, 'contenteditable', 'stop'],
    ['.', true, false, 'body', 'stop'],
    ['.', false, false, 'body', null],
    ['Enter', true, false, 'text', 'play'],
    ['Enter', false, true, 'search', 'play'],
    ['Enter', true, false, 'body', 'play'],
    ['Enter', true, false, 'textarea', null],
    ['Enter', false, true, 'contenteditable', null],
    ['Enter', false, false, 'text', null],
    ['s', true, false, 'body', null],
  ] as const)('%s with ctrl %s, meta %s in %s: %s', (key, ctrlKey, metaKey, focus, expected) => {
    expect(strudelShortcut({ key, ctrlKey, metaKey, target: field(focus) })).toBe(expected);
  });
});
