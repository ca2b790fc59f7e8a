import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ReportModal from './ReportModal.svelte';
import { debugReportResult, wsConnected } from '../../stores/chat';

describe('ReportModal', () => {
  let target: HTMLElement;
  let component: ReturnType<typeof mount>;
  let props: { open: boolean; flaggedMessage: null; onClose: () => void };
  let closes: number;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame'] });
    // The store says up while no socket exists: the request goes nowhere and no answer comes.
    wsConnected.set(true);
    closes = 0;
    target = document.createElement('div');
    document.body.append(target);
    const live = $state({ open: true, flaggedMessage: null, onClose: () => (closes += 1) });
    props = live;
    component = mount(ReportModal, { target, props });
    flushSync();
  });
  afterEach(() => {
    unmount(component);
    target.remove();
    vi.useRealTimers();
  });

  const q = <T extends Element>(s: string) => target.querySelector(s) as T;
  const state = () => q<HTMLElement>('[data-testid=report-modal]')?.dataset.state;
  const button = (text: string) =>
    [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
  const describeAs = (text: string) => {
    const area = q<HTMLTextAreaElement>('textarea');
    area.value = text;
    area.dispatchEvent(new Event('input'));
    flushSync();
  };

  it('blank descriptions keep Preview disabled', () => {
    describeAs('   ');
    expect(button('Preview Report').disabled).toBe(true);
  });

  it('a preview that never comes times out after 15 s; reopening shows a clean form', async () => {
    describeAs('broke');
    button('Preview Report').click();
    await Promise.resolve();
    flushSync();
    expect(state()).toBe('loading');
    vi.advanceTimersByTime(15000);
    flushSync();
    expect(state()).toBe('editing');
    expect(q('[data-testid=report-error]').textContent).toBe(
      'Report generation timed out. Please wait half a minute, then try again.',
    );
    props.open = false;
    flushSync();
    props.open = true;
    flushSync();
    expect(q<HTMLTextAreaElement>('textarea').value).toBe('');
    expect(q('[data-testid=report-error]')).toBeNull();
  });

  it('a late result switches to the result view, and Close clears it', () => {
    debugReportResult.set({ type: 'debug_report_result', status: 'error', message: '' });
    flushSync();
    expect(state()).toBe('result');
    expect(q('[data-testid=report-result]').textContent).toContain('Something went wrong.');
    button('Close').click();
    expect(closes).toBe(1);
  });
});
