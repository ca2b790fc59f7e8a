/*
 * Walks a PE image from its DOS header to the version resource and formats the product version
 * found there. File does the bounded little-endian reads, RvaToOffset turns addresses of the
 * loaded image into file offsets, and DirectoryEntry picks one entry at each level of the resource
 * tree. FileProductVersion chains them, and each step needs the offset found by the one before.
 * The first read or check that fails ends the walk with the empty text.
 */
#include "system/pe_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace velarion::desktop::system {
namespace {

constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr size_t kMaxSections = 96;
constexpr size_t kMaxDirectoryEntries = 4096;
constexpr uint32_t kMaxVersionBlock = 1 << 20;

// Owns the descriptor. size_ stays 0 when the open fails or the path is not a regular file, so
// each later read of at least one byte fails and callers need no separate check.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool Read(uint64_t offset, void* out, size_t n) const {
    // The offset is compared first so that size_ - offset cannot wrap; offset + n could overflow,
    // so it is not computed.
    if (fd_ < 0 || offset > size_ || n > size_ - offset) return false;
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      // Zero here means the file has shrunk since its size was taken.
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  }
  std::optional<uint16_t> U16(uint64_t offset) const {
    uint8_t b[2];
    if (!Read(offset, b, 2)) return std::nullopt;
    return static_cast<uint16_t>(b[0] | b[1] << 8);
  }
  std::optional<uint32_t> U32(uint64_t offset) const {
    uint8_t b[4];
    if (!Read(offset, b, 4)) return std::nullopt;
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

struct Section {
  uint32_t va = 0, virtual_size = 0, raw_size = 0, raw_offset = 0;
};

// Finds the section that covers the address and moves it by the section's place in the file. With
// va 0x1000, raw_offset 0x200 and raw_size 0x400, address 0x1058 becomes 0x258.
std::optional<uint64_t> RvaToOffset(const std::vector<Section>& sections, uint32_t rva) {
  for (const auto& s : sections) {
    uint32_t span = s.virtual_size > s.raw_size ? s.virtual_size : s.raw_size;
    // Subtracting after the first test avoids va + span, which could wrap in 32 bits.
    if (rva >= s.va && rva - s.va < span) {
      uint32_t delta = rva - s.va;
      if (delta >= s.raw_size) return std::nullopt;  // in the zero-filled tail: no file bytes
      return static_cast<uint64_t>(s.raw_offset) + delta;
    }
  }
  return std::nullopt;
}

// The OffsetToData of a resource directory's entry: the one whose id is `id`, or the first
// entry when `id` is absent.
std::optional<uint32_t> DirectoryEntry(const File& f, uint64_t dir, std::optional<uint32_t> id) {
  // A directory has a 16-byte header with the counts of named and numbered entries at 12 and 14,
  // then 8 bytes for each entry, named ones first.
  auto named = f.U16(dir + 12);
  auto ids = f.U16(dir + 14);
  if (!named || !ids) return std::nullopt;
  size_t count = static_cast<size_t>(*named) + *ids;
  if (count > kMaxDirectoryEntries) count = kMaxDirectoryEntries;
  for (size_t i = 0; i < count; ++i) {
    auto name = f.U32(dir + 16 + 8 * i);
    auto data = f.U32(dir + 16 + 8 * i + 4);
    if (!name || !data) return std::nullopt;
    // The high bit marks a name given as a string, so such an entry cannot match a numeric id.
    if (!id || (!(*name & 0x80000000u) && *name == *id)) return *data;
  }
  return std::nullopt;
}

}  // namespace

std::string FileProductVersion(const std::string& path) {
  File f(path);
  auto mz = f.U16(0);
  if (!mz || *mz != 0x5A4D) return "";
  auto pe = f.U32(0x3C);
  if (!pe) return "";
  auto sig = f.U32(*pe);
  if (!sig || *sig != 0x00004550) return "";
  // The 20-byte COFF header follows the 4-byte signature, and the optional header starts right
  // after it.
  uint64_t coff = static_cast<uint64_t>(*pe) + 4;
  auto section_count = f.U16(coff + 2);
  auto optional_size = f.U16(coff + 16);
  if (!section_count || !optional_size) return "";
  uint64_t opt = coff + 20;
  auto magic = f.U16(opt);
  if (!magic) return "";
  uint64_t count_at = 0, dirs_at = 0;
  // PE32 and PE32+ differ in the width of some fields, which puts the data directories 16 bytes
  // later in the 64-bit form.
  if (*magic == 0x10B) {
    count_at = opt + 92;
    dirs_at = opt + 96;
  } else if (*magic == 0x20B) {
    count_at = opt + 108;
    dirs_at = opt + 112;
  } else {
    return "";
  }
  auto dir_count = f.U32(count_at);
  // Directories take 8 bytes each and the resource table is the third, so three of them, 24 bytes,
  // must lie inside the optional header. Its address is therefore at 16.
  if (!dir_count || *dir_count < 3 || dirs_at + 24 > opt + *optional_size) return "";
  auto res_rva = f.U32(dirs_at + 16);
  if (!res_rva || *res_rva == 0) return "";

  std::vector<Section> sections;
  // The section table starts where the optional header ends by its stated size; each section
  // header takes 40 bytes.
  uint64_t table = opt + *optional_size;
  for (size_t i = 0; i < *section_count && i < kMaxSections; ++i) {
    uint64_t at = table + 40 * i;
    auto vs = f.U32(at + 8), va = f.U32(at + 12), rs = f.U32(at + 16), ro = f.U32(at + 20);
    if (!vs || !va || !rs || !ro) return "";
    sections.push_back(Section{*va, *vs, *rs, *ro});
  }
  auto root = RvaToOffset(sections, *res_rva);
  if (!root) return "";

  // Three levels: type (RT_VERSION), name (first), language (first), then the data entry.
  // Offsets inside the tree are relative to its root; only the last level leads to data.
  auto type_entry = DirectoryEntry(f, *root, kResourceTypeVersion);
  // A set high bit means the entry leads to another directory, and the low 31 bits are its offset
  // from the root. The language level must have it clear.
  if (!type_entry || !(*type_entry & 0x80000000u)) return "";
  auto name_entry = DirectoryEntry(f, *root + (*type_entry & 0x7FFFFFFFu), std::nullopt);
  if (!name_entry || !(*name_entry & 0x80000000u)) return "";
  auto lang_entry = DirectoryEntry(f, *root + (*name_entry & 0x7FFFFFFFu), std::nullopt);
  if (!lang_entry || (*lang_entry & 0x80000000u)) return "";
  uint64_t data_entry = *root + *lang_entry;
  auto data_rva = f.U32(data_entry);
  auto data_size = f.U32(data_entry + 4);
  if (!data_rva || !data_size || *data_size > kMaxVersionBlock) return "";
  // The data entry holds an image address, not an offset in the tree, so it goes through the
  // sections again.
  auto block = RvaToOffset(sections, *data_rva);
  if (!block) return "";

  // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO", padding to 32 bits,
  // then VS_FIXEDFILEINFO.
  auto length = f.U16(*block);
  auto value_length = f.U16(*block + 2);
  if (!length || !value_length || *value_length < 52 || *length > *data_size) return "";
  static const char kKey[] = "VS_VERSION_INFO";
  // sizeof counts the closing zero, so 16 UTF-16 units are compared, 32 bytes in all.
  for (size_t i = 0; i < sizeof kKey; ++i) {
    auto ch = f.U16(*block + 6 + 2 * i);
    if (!ch || *ch != static_cast<uint8_t>(kKey[i])) return "";
  }
  uint64_t fixed = *block + 40;  // 6 + 32 bytes of key, rounded up to a multiple of 4
  if (fixed + 52 > *block + *length) return "";
  auto signature = f.U32(fixed);
  auto product_ms = f.U32(fixed + 16);
  if (!signature || *signature != kFixedInfoSignature || !product_ms) return "";
  // The high half is major and the low half minor: 0x00070016 gives "7.22", and 0x00070000 gives
  // "7".
  uint32_t major = *product_ms >> 16;
  uint32_t minor = *product_ms & 0xFFFF;
  return minor == 0 ? std::to_string(major) : std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace velarion::desktop::system
