/*
 * Builds a small 64-bit Windows image in memory and can write it to disk. The headers come first,
 * then one resource section at file offset 0x200 that holds a three-level resource tree, its data
 * entry and the version block. The pieces refer to each other by fixed offsets, so moving one
 * means changing the values that point at it.
 */
#include "system/testing/pe_fixture.h"

#include <filesystem>
#include <fstream>

namespace velarion::desktop::testing {
namespace {

// Stores the low 16 bits, least significant byte first, as the format requires on any host. The
// caller must leave room, as the index isn't checked.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

}  // namespace

std::vector<uint8_t> PeWithProductVersion(uint16_t major, uint16_t minor, uint16_t patch, uint16_t build) {
  constexpr size_t kPe = 0x40;            // e_lfanew
  constexpr size_t kOptional = kPe + 24;  // after "PE\0\0" and the COFF header
  // The 240 bytes are 112 of fixed fields plus 16 directories of 8 bytes. The resource directory
  // is the third one, hence the offset 112 + 16 below.
  constexpr size_t kOptionalSize = 240;   // PE32+ with 16 data directories
  constexpr size_t kSectionTable = kOptional + kOptionalSize;
  constexpr size_t kRaw = 0x200;
  constexpr uint32_t kVa = 0x1000;
  // The tree takes three tables of 24 bytes, a 16-byte header and one 8-byte entry, at 0, 0x18 and
  // 0x30. The data entry follows at 0x48 and is 16 bytes long, which puts the version block at
  // 0x58.
  constexpr size_t kVersionAt = 0x58;  // inside the section
  constexpr size_t kVersionLength = 92;
  constexpr size_t kSectionSize = 0x200;
  std::vector<uint8_t> b(kRaw + kSectionSize, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, kPe);
  b[kPe] = 'P';
  b[kPe + 1] = 'E';
  Put16(b, kPe + 4, 0x8664);          // machine
  Put16(b, kPe + 6, 1);               // sections
  Put16(b, kPe + 20, kOptionalSize);  // size of the optional header
  Put16(b, kPe + 22, 0x22);           // characteristics: executable, large-address aware
  Put16(b, kOptional, 0x20B);
  Put32(b, kOptional + 108, 16);                 // data directories
  Put32(b, kOptional + 112 + 16, kVa);           // resource directory RVA
  Put32(b, kOptional + 112 + 20, kSectionSize);  // and size
  size_t s = kSectionTable;
  const char name[] = ".rsrc";
  for (size_t i = 0; i < 5; ++i) b[s + i] = static_cast<uint8_t>(name[i]);
  Put32(b, s + 8, kSectionSize);
  Put32(b, s + 12, kVa);
  Put32(b, s + 16, kSectionSize);
  Put32(b, s + 20, kRaw);
  // Resource tree: type 16 -> name 1 -> language 0x409 -> data entry.
  size_t r = kRaw;
  Put16(b, r + 14, 1);
  Put32(b, r + 16, 16);
  // The high bit says the offset leads to another table; the last level leaves it clear because it
  // leads to the data entry. These offsets count from the start of the section.
  Put32(b, r + 20, 0x80000000u | 0x18);
  Put16(b, r + 0x18 + 14, 1);
  Put32(b, r + 0x18 + 16, 1);
  Put32(b, r + 0x18 + 20, 0x80000000u | 0x30);
  Put16(b, r + 0x30 + 14, 1);
  Put32(b, r + 0x30 + 16, 0x409);
  Put32(b, r + 0x30 + 20, 0x48);
  // Unlike the tree's own offsets, this is an address in the loaded image, so the section's
  // virtual address is added.
  Put32(b, r + 0x48, kVa + kVersionAt);
  Put32(b, r + 0x48 + 4, kVersionLength);
  size_t v = r + kVersionAt;
  Put16(b, v, kVersionLength);
  Put16(b, v + 2, 52);
  const char key[] = "VS_VERSION_INFO";
  for (size_t i = 0; i < sizeof key; ++i) Put16(b, v + 6 + 2 * i, static_cast<uint8_t>(key[i]));
  // The key ends at 6 + 16 * 2 = 38 bytes, terminator included, and 40 is the next multiple of
  // four. Adding the 52-byte value gives the block's length of 92.
  size_t f = v + 40;
  Put32(b, f, 0xFEEF04BD);
  Put32(b, f + 4, 0x00010000);
  Put32(b, f + 8, static_cast<uint32_t>(major) << 16 | minor);  // file version
  Put32(b, f + 12, static_cast<uint32_t>(patch) << 16 | build);
  // The major number goes in the upper half, so 7.12 is stored as 0x0007000C.
  Put32(b, f + 16, static_cast<uint32_t>(major) << 16 | minor);  // product version
  Put32(b, f + 20, static_cast<uint32_t>(patch) << 16 | build);
  return b;
}

bool WritePeWithProductVersion(const std::string& path, uint16_t major, uint16_t minor, uint16_t patch,
                               uint16_t build) {
  auto bytes = PeWithProductVersion(major, minor, patch, build);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace velarion::desktop::testing
