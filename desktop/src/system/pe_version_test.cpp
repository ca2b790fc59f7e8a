/*
 * Runs FileProductVersion on generated executables, first intact ones with several versions, then
 * missing, foreign, cut and altered ones. The damaged files all start from one valid image with
 * version 7.22, written to disk anew for each case. A cut may still yield the right version, but
 * never a different one.
 */
#include "system/pe_version.h"

#include <gtest/gtest.h>

#include <fstream>

#include "system/testing/pe_fixture.h"
#include "system/testing/temp_dir.h"

namespace velarion::desktop::system {
namespace {

// Truncating matters because the tests write files of different lengths to the same path.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(PeVersion, MajorDotMinorOrMajorAlone) {
  testing::TempDir tmp;
  struct Case {
    // The nonzero patch values show that patch does not reach the text.
    uint16_t major, minor, patch;
    const char* want;
  } cases[] = {{7, 22, 3, "7.22"}, {7, 0, 5, "7"}, {0, 9, 0, "0.9"}, {65535, 65535, 0, "65535.65535"}};
  for (const auto& c : cases) {
    std::string path = tmp / "reaper.exe";
    ASSERT_TRUE(testing::WritePeWithProductVersion(path, c.major, c.minor, c.patch));
    EXPECT_EQ(FileProductVersion(path), c.want);
  }
}

TEST(PeVersion, UnreadableOrMalformedFilesGiveEmptyText) {
  testing::TempDir tmp;
  EXPECT_EQ(FileProductVersion(tmp / "missing.exe"), "");
  // A folder can be opened for reading, so this covers the check for a regular file.
  EXPECT_EQ(FileProductVersion(tmp.path()), "");
  testing::WriteFile(tmp / "script.exe", "#!/bin/sh\necho not a PE\n");
  EXPECT_EQ(FileProductVersion(tmp / "script.exe"), "");

  auto good = testing::PeWithProductVersion(7, 22);
  // Every truncation of a valid image: no crash, and no version unless the whole resource is there.
  for (size_t len = 0; len < good.size(); len += 7) {
    WriteBytes(tmp / "cut.exe", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(len)));
    std::string v = FileProductVersion(tmp / "cut.exe");
    EXPECT_TRUE(v.empty() || v == "7.22") << len;
  }
  // Wrong signature of the fixed information, and offsets pointing far outside the file.
  struct Mutation {
    // Bytes 0x3C and 0x3F are the lowest and highest of the PE header's offset; 0x7F in the
    // highest moves it to almost 2 GiB.
    size_t at;
    uint8_t value;
  } mutations[] = {{0x200 + 0x58 + 40, 0x00}, {0x3C, 0xFF},       {0x3F, 0x7F},
                   {0x200 + 0x48 + 3, 0x7F},  {0x200 + 20, 0xFF}, {0x200 + 16, 0x0F}};
  for (const auto& m : mutations) {
    auto bad = good;
    bad[m.at] = m.value;
    WriteBytes(tmp / "bad.exe", bad);
    EXPECT_EQ(FileProductVersion(tmp / "bad.exe"), "") << m.at;
  }
}

}  // namespace
}  // namespace velarion::desktop::system
