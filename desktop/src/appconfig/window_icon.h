#pragma once
// The default window icon: 16 x 16 pixels, raw RGBA, 8 bits a channel, no image format.

#include <array>
#include <cstdint>

namespace velarion::desktop::appconfig {

inline constexpr int kWindowIconSize = 16;
using WindowIconPixels = std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>;

const WindowIconPixels& DefaultWindowIcon();

}  // namespace velarion::desktop::appconfig
