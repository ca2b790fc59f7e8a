// Asks a top-level window, found by its title, to close as a window manager does: a
// WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. Usage: x_close <title> [seconds].

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Prefers the UTF-8 _NET_WM_NAME and falls back to WM_NAME, then to an empty string. A missing
// property still returns Success, hence the check of data. The length of 1024 counts 32-bit units,
// so up to 4096 bytes are read.
std::string Title(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    std::string t(reinterpret_cast<char*>(data), count);
    XFree(data);
    return t;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string t = name;
    XFree(name);
    return t;
  }
  return "";
}

// Searches depth first for an exact title and returns 0 when there is none. It descends the whole
// tree because a window manager may put a top-level window inside its own frame.
Window Find(Display* d, Window w, const std::string& title) {
  if (Title(d, w) == title) return w;
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = Find(d, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: x_close <title> [seconds]\n");
    return 2;
  }
  int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x_close: no display\n");
    return 1;
  }
  Window w = 0;
  // Ten tries a second: the default of 20 gives 200 tries, 100 ms apart.
  for (int i = 0; i < seconds * 10 && !w; ++i) {
    w = Find(d, DefaultRootWindow(d), argv[1]);
    if (!w) usleep(100000);
  }
  if (!w) {
    std::fprintf(stderr, "x_close: no window titled %s\n", argv[1]);
    return 1;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the X server delivers the event to the client that created the
  // window. Exit code 0 means the request was sent; nothing here waits for the window to close.
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
