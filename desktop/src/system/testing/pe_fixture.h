#pragma once
// Minimal Windows executables for tests: a PE32+ image whose only section holds a version
// resource with the given product version.

#include <cstdint>
#include <string>
#include <vector>

namespace velarion::desktop::testing {

std::vector<uint8_t> PeWithProductVersion(uint16_t major, uint16_t minor, uint16_t patch = 0, uint16_t build = 0);
// Writes the image to `path`; false when the file cannot be written.
bool WritePeWithProductVersion(const std::string& path, uint16_t major, uint16_t minor, uint16_t patch = 0,
                               uint16_t build = 0);

}  // namespace velarion::desktop::testing
