/*
 * Finds an open X11 window whose title contains a text, brings it to the front and reports the
 * outcome as one line of text. A call opens its own display connection, lists top-level windows
 * from the top down, and activates the first visible match. Without a match it walks the same list
 * again to report visible titles. The connection registers itself with a process-wide error
 * handler, so windows that close midway don't end the program.
 */
#include "system/window_focus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velarion::desktop::system {
namespace {

constexpr size_t kFindTitleUnits = 511;  // a 512-unit title buffer less its terminator
constexpr size_t kListTitleUnits = 255;
// Counts titles kept, not windows looked at.
constexpr size_t kMaxListedTitles = 20;

// Windows can vanish between listing and reading them; the resulting BadWindow errors on
// our own connections are expected and ignored. Errors of any other connection (the
// toolkit's) go on to the handler that was installed before.
std::mutex g_displays_mu;
// Read by the error handler and changed by Connection, under g_displays_mu in both places.
std::set<Display*> g_our_displays;
XErrorHandler g_previous_handler = nullptr;

// Xlib has one error handler for the whole process, so the display decides who deals with the
// error. The lock is released before the earlier handler runs, so that handler isn't called with
// our mutex held.
int IgnoreOurErrors(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_displays_mu);
    if (g_our_displays.count(display)) return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

class Connection {
 public:
  explicit Connection(const std::string& name) {
    static std::once_flag installed;
    // Installed once and kept. A second installation would record this handler as its own
    // predecessor, and passing an error on would then recurse without end.
    std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(IgnoreOurErrors); });
    display_ = XOpenDisplay(name.c_str());
    if (display_) {
      std::lock_guard lock(g_displays_mu);
      g_our_displays.insert(display_);
    }
  }
  ~Connection() {
    if (!display_) return;
    // Closing still flushes requests and can raise errors, so the display stays registered until
    // that is done.
    XCloseDisplay(display_);
    std::lock_guard lock(g_displays_mu);
    g_our_displays.erase(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_ = nullptr;
};

Atom Intern(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The items of a 32-bit property (windows, atoms, cardinals).
std::vector<unsigned long> Property32(Display* d, Window w, Atom property, Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // The length counts 32-bit units, so up to 65536 items are read. A missing property, another
  // type or a vanished window gives an empty result.
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual_type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32 && actual_type == type) {
    // Xlib hands over 32-bit items as unsigned long, even where that is 64 bits wide, so the data
    // must be stepped through as such.
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 codes equal the Unicode ones, so two bytes are enough: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME, converting it by its
// declared encoding. A window with neither gives an empty title, which FocusWindowByTitle skips.
std::string Title(Display* d, Window w) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Atom utf8 = Intern(d, "UTF8_STRING");
  std::string title;
  if (XGetWindowProperty(d, w, Intern(d, "_NET_WM_NAME"), 0, 4096, False, utf8, &actual_type, &format, &count, &after,
                         &data) == Success &&
      data && format == 8 && actual_type == utf8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  if (!title.empty()) return title;
  XTextProperty prop{};
  if (!XGetWMName(d, w, &prop) || !prop.value) return "";
  if (prop.format == 8 && prop.encoding == XA_STRING) {
    title = Latin1ToUtf8(std::string_view(reinterpret_cast<char*>(prop.value), prop.nitems));
  } else if (prop.format == 8 && prop.encoding == utf8) {
    title.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
  } else {
    char** list = nullptr;
    int n = 0;
    // Positive results count characters that couldn't be converted and negative ones are errors,
    // so a partly converted title is still used.
    if (Xutf8TextPropertyToTextList(d, &prop, &list, &n) >= Success && list && n > 0 && list[0]) title = list[0];
    if (list) XFreeStringList(list);
  }
  XFree(prop.value);
  return title;
}

// The title cut to what a buffer of `units` UTF-16 units holds, never inside a character.
std::string CutToUtf16Units(const std::string& s, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A four-byte character is a surrogate pair in UTF-16 and takes two units. With one unit left
    // it is dropped whole, so the result can be one unit short of the limit.
    size_t need = len == 4 ? 2 : 1;
    if (used + need > units) break;
    used += need;
    i += len;
  }
  // A title that ends in a broken character can push i past the end, hence the clamp.
  return s.substr(0, i < s.size() ? i : s.size());
}

// Changes only ASCII letters. Bytes of longer UTF-8 characters are all 0x80 or above, so they stay
// intact, and "É" doesn't match "é".
std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool Iconic(Display* d, Window w) {
  Atom wm_state = Intern(d, "WM_STATE");
  // The property's type is the WM_STATE atom itself, so it is passed as both name and type. The
  // first item holds the state.
  auto state = Property32(d, w, wm_state, wm_state);
  return !state.empty() && state[0] == IconicState;
}

// Visible as a window list means it: mapped and viewable, or minimised by the window
// manager (its client window is then unmapped, yet it is the user's open window).
bool Visible(Display* d, Window w) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, w, &attrs)) return false;
  return attrs.map_state == IsViewable || Iconic(d, w);
}

// Top-level windows, the topmost first: the window manager's client list in stacking order
// when it keeps one, else the root window's children.
std::optional<std::vector<Window>> TopLevelWindows(Display* d) {
  Window root = DefaultRootWindow(d);
  auto stacking = Property32(d, root, Intern(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  std::vector<Window> windows;
  if (!stacking.empty()) {
    // The property lists windows bottom first, so it is copied in reverse.
    windows.assign(stacking.rbegin(), stacking.rend());
    return windows;
  }
  Window root_out = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &root_out, &parent, &children, &count)) return std::nullopt;
  // Children also come bottom first. Counting down with i - 1 keeps the unsigned index from
  // wrapping, and a count of zero skips the loop.
  for (unsigned int i = count; i > 0; --i) windows.push_back(children[i - 1]);
  if (children) XFree(children);
  return windows;
}

bool WindowManagerActivates(Display* d) {
  Atom active = Intern(d, "_NET_ACTIVE_WINDOW");
  for (unsigned long a : Property32(d, DefaultRootWindow(d), Intern(d, "_NET_SUPPORTED"), XA_ATOM)) {
    if (a == active) return true;
  }
  return false;
}

void Activate(Display* d, Window w) {
  // Read before any request goes out, since activation itself changes this state.
  bool minimised = Iconic(d, w);
  if (WindowManagerActivates(d)) {
    // The window manager's own request: it restores, raises and focuses as its policy says.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = Intern(d, "_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager, acting for the user
    ev.xclient.data.l[1] = CurrentTime;
    // Client messages for the window manager go to the root window with these masks; that is how
    // it receives them although the event names another window.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(d);
    if (minimised) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  if (minimised) {
    // X refuses focus to a window that isn't viewable, so a minimised one is mapped first and
    // given a moment to appear.
    XMapRaised(d, w);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
}

}  // namespace

// Writes the titles as a bracketed list with quotes and control characters escaped, so the report
// stays on one line: a"b and c give ["a\"b", "c"]. Bytes from 0x80 up pass through, which keeps
// UTF-8 readable.
std::string QuotedTitleList(const std::vector<std::string>& titles) {
  std::string out = "[";
  for (size_t i = 0; i < titles.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (unsigned char c : titles[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// Failures come back as text starting with "not_found:", never as an exception of its own. An
// empty search text matches the topmost visible window that has a title.
std::string FocusWindowByTitle(const std::optional<std::string>& display, std::string_view search_text) {
  const std::string kNoTop = "not_found: GetTopWindow failed";
  if (!display || display->empty()) return kNoTop;
  Connection conn(*display);
  Display* d = conn.get();
  if (!d) return kNoTop;
  auto windows = TopLevelWindows(d);
  if (!windows) return kNoTop;
  std::string needle = AsciiLower(std::string(search_text));
  for (Window w : *windows) {
    std::string title = CutToUtf16Units(Title(d, w), kFindTitleUnits);
    if (title.empty()) continue;
    // The title is tested first, so the extra server requests for visibility are made only for
    // windows that match.
    if (AsciiLower(title).find(needle) == std::string::npos || !Visible(d, w)) continue;
    Activate(d, w);
    return "focused: " + title;
  }
  std::vector<std::string> titles;
  for (Window w : *windows) {
    if (titles.size() >= kMaxListedTitles) break;
    if (!Visible(d, w)) continue;
    std::string title = CutToUtf16Units(Title(d, w), kListTitleUnits);
    // The size is in bytes: "ab" is left out and "abc" is listed.
    if (title.size() > 2) titles.push_back(std::move(title));
  }
  return "not_found: searched '" + std::string(search_text) + "', visible windows: " + QuotedTitleList(titles);
}

}  // namespace velarion::desktop::system
