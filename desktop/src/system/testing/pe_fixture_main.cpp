// velarion_pe_fixture <path> <major.minor[.patch[.build]]>: writes a minimal Windows
// executable with that product version, for tests that drive the built application.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "system/testing/pe_fixture.h"

// Returns 2 for bad arguments and 1 when the file can't be written, so a calling test can tell
// them apart.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <path> <major.minor[.patch[.build]]>\n", argv[0]);
    return 2;
  }
  // Parts left out stay 0, so "7.12" becomes 7.12.0.0.
  unsigned parts[4] = {0, 0, 0, 0};
  std::string v = argv[2];
  size_t i = 0, start = 0;
  // The test lets start equal the length so that an empty last part is still seen: "7." is
  // refused, and so is an empty version.
  while (i < 4 && start <= v.size()) {
    size_t dot = v.find('.', start);
    std::string part = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || part.size() > 5) {
      std::fprintf(stderr, "bad version %s\n", argv[2]);
      return 2;
    }
    parts[i++] = static_cast<unsigned>(std::strtoul(part.c_str(), nullptr, 10)) & 0xFFFF;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!velarion::desktop::testing::WritePeWithProductVersion(
          argv[1], static_cast<uint16_t>(parts[0]), static_cast<uint16_t>(parts[1]), static_cast<uint16_t>(parts[2]),
          static_cast<uint16_t>(parts[3]))) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
