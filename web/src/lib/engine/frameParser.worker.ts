// Parses one engine frame away from the page's main thread: a long session's history is
// megabytes of JSON, whose parse alone held the window for up to a tenth of a second.
// Gets `{ id, text }`, answers `{ id, value }`, or `{ id, failed: true }` for text that
// is not JSON.
const scope = self as unknown as {
  onmessage: ((e: MessageEvent<{ id: number; text: string }>) => void) | null;
  postMessage(m: unknown): void;
};

scope.onmessage = (e) => {
  const { id, text } = e.data;
  try {
    scope.postMessage({ id, value: JSON.parse(text) });
  } catch {
    scope.postMessage({ id, failed: true });
  }
};
