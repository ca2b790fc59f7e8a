// The part of the browser-test harness its unit test uses.
import type { ChildProcess } from 'node:child_process';

export const PREVIEW_PORT: number;
export function startPreview(options?: {
  vite?: string;
  timeoutMs?: number;
}): Promise<{ child: ChildProcess; stop: () => Promise<void> }>;
