// Fixture interface script: loads its on-demand module and reports that it ran.
window.__mainRan = true;
import("./lazy-fixture.js").then((m) => m.mark());

// Window tests drive the page from a recording server on the engine's port: it sends
// {id, cmd, args} (a desktop command) or {id, eval} (an expression), the page answers
// {id, ok} or {id, err}; window events are forwarded as {type: "event", detail}.
// Inside a frame the page tries the desktop channel once and reports what it got.
const framed = window.top !== window;
const label = framed ? "frame" : new URLSearchParams(location.search).get("window") === "overlay" ? "setup-overlay" : "main";
const socket = new WebSocket("ws://127.0.0.1:9876/?window=" + label);
const send = (m) => socket.readyState === 1 && socket.send(JSON.stringify(m));
window.addEventListener("velarion:event", (e) => send({ type: "event", window: label, detail: e.detail }));
socket.onopen = async () => {
  send({ type: "hello", window: label, href: location.href, inlineRan: window.__inlineRan === true });
  if (!framed) {
    // Events the shell held for this page, before it was there to hear them, come now.
    for (const event of ["overlay-init"]) {
      window.webkit.messageHandlers.velarion.postMessage({ cmd: "plugin:event|listen", args: { event } }).catch(() => {});
    }
    return;
  }
  const config = { first_run_complete: true, selected_daw: "reaper" };
  // ?keys=N adds N more keys to the message, as a hostile frame would.
  const message = { cmd: "set_config", args: { config } };
  const keys = Number(new URLSearchParams(location.search).get("keys") || 0);
  for (let i = 0; i < keys; i++) message["k" + i] = i;
  try {
    const value = await window.webkit.messageHandlers.velarion.postMessage(message);
    send({ type: "frame", ok: value === undefined ? null : value });
  } catch (e) {
    send({ type: "frame", err: e && e.message !== undefined ? String(e.message) : String(e) });
  }
};
socket.onmessage = async (m) => {
  const req = JSON.parse(m.data);
  try {
    const value = req.eval !== undefined
      ? await (0, eval)(req.eval)
      : await window.webkit.messageHandlers.velarion.postMessage({ cmd: req.cmd, args: req.args || {} });
    send({ id: req.id, ok: value === undefined ? null : value });
  } catch (e) {
    send({ id: req.id, err: e && e.message !== undefined ? String(e.message) : String(e) });
  }
};
