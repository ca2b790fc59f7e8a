#include "appconfig/window_icon.h"

namespace velarion::desktop::appconfig {
namespace {

// A moss disc carrying a lavender eighth note, drawn once at compile time.
constexpr WindowIconPixels Draw() {
  WindowIconPixels px{};
  for (int y = 0; y < kWindowIconSize; ++y) {
    for (int x = 0; x < kWindowIconSize; ++x) {
      // Distances in half pixels, measured from pixel centres, so everything stays integral.
      int dx = 2 * x + 1 - kWindowIconSize, dy = 2 * y + 1 - kWindowIconSize;
      int d2 = dx * dx + dy * dy;
      std::uint8_t r = 0, g = 0, b = 0, a = 0;
      if (d2 <= 15 * 15) {
        r = 0x6b, g = 0x8f, b = 0x5b, a = 0xff;          // moss-500
        if (d2 > 13 * 13) r = 0x53, g = 0x73, b = 0x47;  // moss-600 rim
        int hx = 2 * x + 1 - 11, hy = 2 * y + 1 - 21;    // note head near (5.5, 10.5)
        bool head = hx * hx * 4 + hy * hy * 9 <= 4 * 9 * 4;
        bool stem = x == 8 && y >= 3 && y <= 10;
        bool flag = (x == 9 && (y == 4 || y == 5)) || (x == 10 && y == 6);
        if (head || stem || flag) r = 0xbf, g = 0xb0, b = 0xff;  // lavender-300
      }
      int i = (y * kWindowIconSize + x) * 4;
      px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
    }
  }
  return px;
}

constexpr WindowIconPixels kIcon = Draw();

}  // namespace

const WindowIconPixels& DefaultWindowIcon() { return kIcon; }

}  // namespace velarion::desktop::appconfig
