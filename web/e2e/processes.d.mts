// The interface of the suites' process helpers, for their unit test.
import type { ChildProcess } from 'node:child_process';

export function waitFor<T>(
  check: () => T | Promise<T>,
  options?: { timeoutMs?: number; intervalMs?: number; what?: string },
): Promise<T>;
export function portAnswers(port: number, timeoutMs?: number): Promise<boolean>;
export function stopChild(child: ChildProcess, options?: { graceMs?: number; group?: boolean }): Promise<void>;
export function startListening(
  command: string,
  args: string[],
  options: { cwd?: string; port: number; what: string; timeoutMs?: number; env?: NodeJS.ProcessEnv },
): Promise<{ child: ChildProcess; stop: () => Promise<void> }>;
export function runFiles(
  files: string[],
  options: {
    width: number;
    limitMs: number;
    command: (file: string) => string[];
    cwd?: string;
    env?: NodeJS.ProcessEnv;
    report: (file: string, verdict: string, output: string) => void;
  },
): Promise<string[]>;
