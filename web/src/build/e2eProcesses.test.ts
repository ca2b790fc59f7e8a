// @vitest-environment node
// The browser and window suites' children: a server that never listens, and a test file
// that never ends, are stopped with what they started and fail with their names.
import { describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startPreview } from '../../e2e/harness.mjs';
import { runFiles, waitFor } from '../../e2e/processes.mjs';

const processesModule = fileURLToPath(new URL('../../e2e/processes.mjs', import.meta.url));

/** Whether `pid` still runs (a killed process that is not reaped yet does not). */
const alive = (pid: number) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
};

/**
 * A script that writes its process id (and, with `child`, that of a child which ignores
 * SIGTERM) and then never ends.
 */
function hangingScript(dir: string, name: string, child = false): string {
  const file = join(dir, name);
  writeFileSync(
    file,
    `const { writeFileSync } = require('node:fs');
     const { spawn } = require('node:child_process');
     const pids = [process.pid];
     ${child ? "pids.push(spawn('sh', ['-c', 'trap \"\" TERM; exec sleep 600'], { stdio: 'ignore' }).pid);" : ''}
     writeFileSync(${JSON.stringify(`${file}.pids`)}, pids.join(' '));
     setInterval(() => {}, 1000);`,
  );
  return file;
}

const pidsOf = async (file: string) => {
  await waitFor(() => existsSync(`${file}.pids`), { what: `${file} to start` });
  return readFileSync(`${file}.pids`, 'utf8').split(' ').map(Number);
};

describe('suite processes', () => {
  it('a vite preview that never listens fails the start and is stopped', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'e2e-processes-'));
    const vite = hangingScript(dir, 'vite.cjs');
    const started = startPreview({ vite, timeoutMs: 1500 });
    await expect(started).rejects.toThrow(/vite preview did not listen on port 5173 within 1\.5 s/);
    const [pid] = await pidsOf(vite);
    expect(alive(pid)).toBe(false);
  });

  it('a test file past its limit fails with its name and nothing it started is left', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'e2e-processes-'));
    const hanging = hangingScript(dir, 'hangs.cjs', true);
    const quick = join(dir, 'quick.cjs');
    writeFileSync(quick, 'console.log("done")');
    const reports: Record<string, { verdict: string; output: string }> = {};
    const failed = await runFiles([hanging, quick], {
      width: 2,
      limitMs: 1500,
      command: (file) => [process.execPath, file],
      report: (file, verdict, output) => (reports[file] = { verdict, output }),
    });
    expect(failed).toEqual([hanging]);
    expect(reports[hanging].verdict).toMatch(/^FAILED \(timed out after 1\.5 s\)/);
    expect(reports[hanging].output).toContain(`${hanging}: stopped after its limit of 1.5 s`);
    expect(reports[quick].verdict).toMatch(/^passed in /);
    expect(reports[quick].output).toContain('done');
    for (const pid of await pidsOf(hanging)) expect(alive(pid), `process ${pid}`).toBe(false);
  }, 20000);

  it('a runner told to stop stops the test files it started', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'e2e-processes-'));
    const hanging = hangingScript(dir, 'hangs.cjs', true);
    const runner = join(dir, 'runner.mjs');
    writeFileSync(
      runner,
      `import { runFiles } from ${JSON.stringify(processesModule)};
       await runFiles([${JSON.stringify(hanging)}], {
         width: 1,
         limitMs: 600000,
         command: (file) => [process.execPath, file],
         report: () => {},
       });`,
    );
    const child = spawn(process.execPath, [runner], { stdio: 'ignore' });
    const ended = new Promise((r) => child.once('exit', (code, signal) => r(signal)));
    const pids = await pidsOf(hanging);
    child.kill('SIGTERM');
    expect(await ended).toBe('SIGTERM');
    for (const pid of pids) expect(alive(pid), `process ${pid}`).toBe(false);
  }, 20000);
});
