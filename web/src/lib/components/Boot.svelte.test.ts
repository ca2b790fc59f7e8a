// The boot screen's Launch: which Ableton Live it asks the desktop to start.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { resetAll, recordingShell } from '../../test/reset';
import { setShellBackend } from '../shell/shell';
import Boot from './Boot.svelte';

const SAVED = '/home/u/.wine/drive_c/ProgramData/Ableton/Live 11 Suite';
const FOUND = '/home/u/.wine/drive_c/ProgramData/Ableton/Live 12 Suite';

let target: HTMLElement | null = null;
let component: ReturnType<typeof mount> | null = null;

afterEach(() => {
  if (component) unmount(component);
  component = null;
  target?.remove();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('Launch on the boot screen', () => {
  it.each([
    ['the saved folder still holds Live', `${SAVED}/Resources/MIDI Remote Scripts`, true, SAVED],
    ['the saved folder no longer holds Live', `${SAVED}/Resources/MIDI Remote Scripts`, false, FOUND],
    ['nothing was saved', null, false, FOUND],
  ])('%s', async (_name, abletonPath, savedValid, launched) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    resetAll({ selected_daw: 'ableton', ableton_path: abletonPath });
    const shell = recordingShell({
      start_server: () => Promise.reject(new Error('Address already in use')),
      validate_ableton_path: (args) => ({ valid: savedValid && args.path === SAVED, install_path: args.path }),
      detect_ableton: () => [{ version: '12.1', install_path: FOUND, remote_scripts_path: '' }],
      launch_ableton: (args) =>
        args.installPath === SAVED && !savedValid
          ? Promise.reject(new Error(`Unknown installation path: ${SAVED}`))
          : null,
    });
    setShellBackend(shell);
    target = document.createElement('div');
    document.body.append(target);
    component = mount(Boot, { target, props: { onReady: () => {} } });
    flushSync();
    const button = await vi.waitFor(() => {
      const b = [...target!.querySelectorAll('button')].find((x) => x.textContent === 'Launch Ableton Live');
      if (!b) throw new Error('no Launch button yet');
      return b;
    });
    button.click();
    await vi.waitFor(() => expect(shell.calls.some((c) => c.cmd === 'launch_ableton')).toBe(true));
    const launches = shell.calls.filter((c) => c.cmd === 'launch_ableton');
    expect(launches).toEqual([{ cmd: 'launch_ableton', args: { installPath: launched } }]);
    expect(target.textContent).not.toContain('Unknown installation path');
  });
});
