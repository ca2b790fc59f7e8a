export function mark() {
  window.__lazyRan = true;
}
