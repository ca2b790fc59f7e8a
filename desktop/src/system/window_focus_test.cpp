/*
 * Runs FocusWindowByTitle against an Xvfb server created per test, and checks QuotedTitleList on
 * plain data. The windows come from a spawned xmessage or are made directly through Xlib on the
 * test's own connection. FocusWindowByTitle opens a second connection, so tests that set up
 * windows or properties themselves call XSync first, otherwise the requests could still sit in the
 * client's buffer. The answer string is checked first, then in several tests the effect on the
 * server: input focus, map state or a message sent to the root. Display tests skip when Xvfb
 * cannot start.
 */
#include "system/window_focus.h"

// gtest before Xlib: Xlib's macros (None, Bool) would break gtest's headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <chrono>
#include <thread>

#include "system/testing/xvfb.h"

namespace velarion::desktop::system {
namespace {

using testing::Xvfb;

// Waits until a top-level window with exactly this title is mapped; its id, or 0.
Window WaitForMappedWindow(Display* d, const std::string& title) {
  // Polls up to 1000 times with a 10 ms pause, so about ten seconds at most, because the spawned
  // program maps its window in its own time.
  for (int i = 0; i < 1000; ++i) {
    Window root_out = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(d, DefaultRootWindow(d), &root_out, &parent, &children, &count);
    Window found = 0;
    for (unsigned int k = 0; k < count && !found; ++k) {
      char* name = nullptr;
      XWindowAttributes attrs{};
      // Title and map state are both required: a window can already carry its title while it is
      // not yet viewable. XFetchName hands over memory that the caller frees, which happens below
      // in the matching round too, before the loop condition sees `found`.
      if (XFetchName(d, children[k], &name) && name && title == name && XGetWindowAttributes(d, children[k], &attrs) &&
          attrs.map_state == IsViewable) {
        found = children[k];
      }
      if (name) XFree(name);
    }
    if (children) XFree(children);
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Owns one connection for the length of a scope. `d` is null when the display cannot be opened, so
// tests assert it before use. Tests declare the handle after the Xvfb, so it is destroyed, and the
// connection closed, before the server object goes away.
struct DisplayHandle {
  explicit DisplayHandle(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~DisplayHandle() {
    if (d) XCloseDisplay(d);
  }
  Display* d;
};

TEST(WindowFocus, FocusesTheMatchingVisibleWindow) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb cannot start here";
  const std::string title = "My Song - FL Studio 2025";
  x.Spawn({"xmessage", "-title", title, "hello"});
  DisplayHandle dh(x.display());
  ASSERT_TRUE(dh.d);
  Window w = WaitForMappedWindow(dh.d, title);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(FocusWindowByTitle(x.display(), "FL Studio"), "focused: " + title);
  // Reads the focus through a separate program instead of trusting the answer string. xdotool
  // prints the window id in decimal, the same form std::to_string gives.
  EXPECT_EQ(x.Capture({"xdotool", "getwindowfocus"}), std::to_string(w));
}

TEST(WindowFocus, HiddenMatchesAreListedAsNotFound) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb cannot start here";
  x.Spawn({"xmessage", "-title", "My Song - FL Studio 2025", "hello"});
  DisplayHandle dh(x.display());
  ASSERT_TRUE(dh.d);
  // Without this wait the expected list could come back empty, since xmessage may not have mapped
  // its window yet.
  ASSERT_NE(WaitForMappedWindow(dh.d, "My Song - FL Studio 2025"), 0u);
  // An unmapped window titled REAPER, and a visible one with a title too short to list.
  Window hidden = XCreateSimpleWindow(dh.d, DefaultRootWindow(dh.d), 0, 0, 10, 10, 0, 0, 0);
  XStoreName(dh.d, hidden, "REAPER");
  Window tiny = XCreateSimpleWindow(dh.d, DefaultRootWindow(dh.d), 0, 0, 10, 10, 0, 0, 0);
  XStoreName(dh.d, tiny, "ab");
  XMapWindow(dh.d, tiny);
  // XSync returns once the server has handled everything above, so the other connection sees both
  // windows and their titles.
  XSync(dh.d, False);
  EXPECT_EQ(FocusWindowByTitle(x.display(), "REAPER"),
            "not_found: searched 'REAPER', visible windows: [\"My Song - FL Studio 2025\"]");
}

// Gives both windows a matching title, so only the stacking order can decide the answer. The
// titles also differ in kind: one is UTF-8 in _NET_WM_NAME, the other is upper-case in the older
// WM_NAME, and "Ableton Live" has to match both.
TEST(WindowFocus, TheWindowManagersStackingListDecidesTheTopmost) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb cannot start here";
  DisplayHandle dh(x.display());
  ASSERT_TRUE(dh.d);
  Display* d = dh.d;
  Window root = DefaultRootWindow(d);
  Window a = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  Window b = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const std::string title_a = "Ableton Live 12 \xe2\x80\x94 A", title_b = "ABLETON LIVE 12 - B";
  XChangeProperty(d, a, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title_a.data()), static_cast<int>(title_a.size()));
  XStoreName(d, b, title_b.c_str());
  XMapWindow(d, a);
  XMapWindow(d, b);  // b is on top among the root's children
  // A window manager's list says a is on top (the list runs bottom to top).
  Window stacking[] = {b, a};
  // For format 32 Xlib expects an array of C longs, even where a long has 64 bits. Window is such
  // a type, so the array can be passed directly; the last argument counts items, not bytes.
  XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(stacking), 2);
  XSync(d, False);
  EXPECT_EQ(FocusWindowByTitle(x.display(), "Ableton Live"), "focused: " + title_a);
  // Without the list the root's children decide; focusing raised a, so raise b again.
  XDeleteProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False));
  XRaiseWindow(d, b);
  XSync(d, False);
  EXPECT_EQ(FocusWindowByTitle(x.display(), "Ableton Live"), "focused: " + title_b);
}

TEST(WindowFocus, AWindowManagerIsAskedToActivate) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb cannot start here";
  DisplayHandle wm(x.display());
  ASSERT_TRUE(wm.d);
  Display* d = wm.d;
  Window root = DefaultRootWindow(d);
  Window w = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  XStoreName(d, w, "Untitled - REAPER v7.22");
  XMapWindow(d, w);
  // This connection now plays the window manager: it announces _NET_ACTIVE_WINDOW and
  // receives the requests sent to the root.
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&active), 1);
  // Selecting this mask on the root is what makes a client the window manager, and messages sent
  // to the root with that mask are delivered to this connection. It has to be in place before
  // FocusWindowByTitle runs, or the request would not be received.
  XSelectInput(d, root, SubstructureRedirectMask);
  XSync(d, False);
  Window focus_before = 0;
  int revert = 0;
  XGetInputFocus(d, &focus_before, &revert);

  EXPECT_EQ(FocusWindowByTitle(x.display(), "REAPER"), "focused: Untitled - REAPER v7.22");
  XEvent ev{};
  bool asked = false;
  while (XPending(d) || !asked) {
    XNextEvent(d, &ev);
    // Other events may be queued ahead of the request, so they are read and passed over until the
    // matching client message arrives.
    if (ev.type == ClientMessage && ev.xclient.message_type == active) {
      asked = true;
      EXPECT_EQ(ev.xclient.window, w);
      // In an EWMH activation request the first data item is the source indication; 2 marks a
      // pager-like tool acting for the user, not an ordinary application.
      EXPECT_EQ(ev.xclient.data.l[0], 2);
      break;
    }
  }
  EXPECT_TRUE(asked);
  Window focus_after = 0;
  XGetInputFocus(d, &focus_after, &revert);
  EXPECT_EQ(focus_after, focus_before);  // the window manager decides, not us
}

TEST(WindowFocus, AMinimisedWindowIsRestoredFirst) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb cannot start here";
  DisplayHandle dh(x.display());
  ASSERT_TRUE(dh.d);
  Display* d = dh.d;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XStoreName(d, w, "REAPER");
  Atom wm_state = XInternAtom(d, "WM_STATE", False);
  // WM_STATE holds the state and the icon window, here none. This property is what separates the
  // window from the plain unmapped one in HiddenMatchesAreListedAsNotFound: both are unmapped, but
  // only an iconic one counts as a match.
  long iconic[2] = {IconicState, 0};
  XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(iconic), 2);
  XSync(d, False);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(FocusWindowByTitle(x.display(), "reaper"), "focused: REAPER");
  // Restoring is expected to take at least 100 ms before the function returns. The steady clock
  // cannot jump, so a change of system time does not disturb the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, w, &attrs);
  EXPECT_EQ(attrs.map_state, IsViewable);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_EQ(focus, w);
}

// An absent display name and a display number with no server behind it give the same answer, so
// callers cannot tell the cases apart.
TEST(WindowFocus, NoDisplayMeansNoTopWindow) {
  EXPECT_EQ(FocusWindowByTitle(std::nullopt, "REAPER"), "not_found: GetTopWindow failed");
  EXPECT_EQ(FocusWindowByTitle(std::string(""), "REAPER"), "not_found: GetTopWindow failed");
  EXPECT_EQ(FocusWindowByTitle(std::string(":987654"), "REAPER"), "not_found: GetTopWindow failed");
}

TEST(WindowFocus, TitleListEscapesLikeTheDiagnosticExpects) {
  EXPECT_EQ(QuotedTitleList({}), "[]");
  EXPECT_EQ(QuotedTitleList({"a\"b", "c\\d", "e\nf\x01"}), "[\"a\\\"b\", \"c\\\\d\", \"e\\nf\\u{1}\"]");
}

}  // namespace
}  // namespace velarion::desktop::system
