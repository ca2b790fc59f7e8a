// Watches for a top-level window, found by its title, to be mapped and reads its pixels from
// the X server at once, before the program that owns it can have drawn much, then again and
// again while the window shows a single colour. Prints each distinct single colour seen, as
// "R,G,B", and "content" once the window shows more than one colour (the page's first frame).
// Usage: x_first_frame <title> [seconds].

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

std::string Title(Display* d, Window w) {
  char* name = nullptr;
  std::string t;
  if (XFetchName(d, w, &name) && name) {
    t = name;
    XFree(name);
  }
  return t;
}

// The window's single colour, or nullopt when it shows more than one.
std::optional<unsigned long> SingleColour(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  unsigned long first = XGetPixel(image, 0, 0);
  bool single = true;
  for (int y = 0; y < a.height && single; y += 3) {
    for (int x = 0; x < a.width; x += 3) {
      if (XGetPixel(image, x, y) != first) {
        single = false;
        break;
      }
    }
  }
  XDestroyImage(image);
  if (!single) return std::nullopt;
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: x_first_frame <title> [seconds]\n");
    return 2;
  }
  std::string title = argv[1];
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x_first_frame: no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  std::printf("watching\n");
  std::fflush(stdout);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  Window found = 0;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify && Title(d, e.xmap.window) == title) found = e.xmap.window;
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!found) {
    std::fprintf(stderr, "x_first_frame: no window \"%s\" was mapped\n", title.c_str());
    return 1;
  }
  std::optional<unsigned long> last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto colour = SingleColour(d, found);
    if (!colour) {
      std::printf("content\n");
      return 0;
    }
    if (colour != last) {
      std::printf("%lu,%lu,%lu\n", (*colour >> 16) & 0xff, (*colour >> 8) & 0xff, *colour & 0xff);
      std::fflush(stdout);
      last = colour;
    }
  }
  std::fprintf(stderr, "x_first_frame: the window showed one colour until the time ran out\n");
  return 1;
}
