/*
 * Tests the table generated from the fixture folder, the decompressor and the packer program. The
 * fixture tests compare the compiled-in table with the files still on disk, and take script hashes
 * from the openssl command as an independent reference. The Packer tests run the real executable
 * through Shell in a temporary folder of their own and look at its exit status, its messages and
 * the source it writes.
 */
#include "assets/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "velarion_fixture_assets.h"

namespace velarion::desktop::assets {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Runs a shell command and returns its standard output; `status` gets its exit status.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose returns a wait status, not an exit code. A shell ended by a signal has no exit code and
  // is reported as -1.
  int rc = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string Brotli(const std::string& content) {
  // size goes in as the buffer's capacity and comes back as the number of bytes written, which is
  // why the string is cut to it afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                        reinterpret_cast<const uint8_t*>(content.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The span borrows the string's bytes. Passing a temporary, as in Decompress(Bytes(Brotli(big))),
// works because the temporary lives until the whole expression ends.
std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(FixtureTable, HoldsEveryFileOfTheDistUnderItsCaseKeptKey) {
  AssetTable table = FixtureAssets();
  std::vector<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(FIXTURE_DIST)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + e.path().lexically_relative(FIXTURE_DIST).generic_string();
    expected.push_back(key);
    auto content = table.Get(key);
    ASSERT_TRUE(content.has_value()) << key;
    EXPECT_EQ(*content, ReadFile(e.path())) << key;
  }
  // Directory iteration has no defined order, while Keys() returns byte order, so the expected
  // list is sorted before the two are compared.
  std::sort(expected.begin(), expected.end());
  auto views = table.Keys();
  std::vector<std::string> keys(views.begin(), views.end());
  EXPECT_EQ(keys, expected);
  // The same name in two cases: only the spelling used on disk may be found.
  EXPECT_TRUE(table.Contains("/samples/bd/BD0050.WAV"));
  EXPECT_FALSE(table.Contains("/samples/bd/bd0050.wav"));
}

TEST(FixtureTable, EmptyFileIsAOneByteStream) {
  AssetTable table = FixtureAssets();
  auto content = table.Get("/setup/.gitkeep");
  // A file that is present but empty must give an empty string, not the nullopt that stands for an
  // absent key.
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "");
}

TEST(FixtureTable, OneHashSourcePerScriptInKeyOrderMatchingOpenssl) {
  AssetTable table = FixtureAssets();
  std::vector<std::string> expected;
  for (std::string_view key : table.Keys()) {
    if (!key.ends_with(".js")) continue;
    // The key already begins with "/", so joining it to the folder gives the path on disk.
    std::string file = std::string(FIXTURE_DIST) + std::string(key);
    std::string b64 = Shell("openssl dgst -sha256 -binary '" + file + "' | base64");
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
    expected.push_back("'sha256-" + b64 + "'");
  }
  // Pins the number of scripts in the fixture, so the comparison below cannot pass on two empty
  // lists.
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(table.ScriptHashes("/index.html"), expected);
  // The length is 8 characters for the opening quote and "sha256-", 44 for the base64 of a 32-byte
  // digest, and 1 for the closing quote: 53.
  for (const std::string& h : expected) EXPECT_EQ(h.size(), 53u);
}

TEST(Decompress, DamagedStreamsGiveNothing) {
  std::string good = Brotli("hello, asset table");
  std::string flipped = good;
  // XOR with a nonzero value is certain to change the byte, whatever it was.
  flipped[flipped.size() / 2] ^= 0x5a;
  struct Case {
    const char* name;
    std::string stored;
    bool ok;
  } cases[] = {
      {"whole", good, true},
      {"truncated", good.substr(0, good.size() - 2), false},
      {"trailing bytes", good + "xx", false},
      {"empty input", "", false},
      {"garbage", std::string("\xff\xff\xff\xff", 4), false},
  };
  for (const Case& c : cases) {
    auto out = Decompress(Bytes(c.stored));
    EXPECT_EQ(out.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*out, "hello, asset table");
    }
  }
  // A flipped bit either fails or yields other bytes; it never yields the original.
  auto out = Decompress(Bytes(flipped));
  if (out) {
    EXPECT_NE(*out, "hello, asset table");
  }
}

TEST(Decompress, LargeContentGrowsPastTheStoredLength) {
  std::string big(3 * 1024 * 1024, 'a');
  // Changes one byte in 97 so that the content is not a single run: offset 0 gets 'a', offset 97
  // gets 't' (97 % 26 = 19). At 3 MiB the output needs at least 48 of the decoder's 64 KiB chunks.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  auto out = Decompress(Bytes(Brotli(big)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, big);
}

class Packer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("asset-pack-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Packer, MissingDistFailsNamingTheCommand) {
  int status = 0;
  // Shell captures standard output only, so 2>&1 is needed to see the packer's messages. The
  // single quotes keep the shell from running the backquoted command in the hint.
  std::string err = Shell(std::string(ASSET_PACK) + " '" + (dir_ / "dist").string() + "' '" + (dir_ / "out").string() +
                              "' t T 'run `npm run build` in web/' 2>&1",
                          &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find((dir_ / "dist").string()), std::string::npos) << err;
  EXPECT_NE(err.find("run `npm run build` in web/"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "out" / "t.cpp"));
}

TEST_F(Packer, DistWithoutIndexPageFails) {
  fs::create_directories(dir_ / "dist" / "assets");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // packer starts.
  std::ofstream(dir_ / "dist" / "assets" / "a.js") << "1;";
  int status = 0;
  std::string err =
      Shell(std::string(ASSET_PACK) + " '" + (dir_ / "dist").string() + "' '" + (dir_ / "out").string() + "' t T 2>&1",
            &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("index.html"), std::string::npos) << err;
}

TEST_F(Packer, OddFileNamesBecomeEscapedKeys) {
  fs::create_directories(dir_ / "dist");
  std::ofstream(dir_ / "dist" / "index.html") << "<p>";
  // On disk the name is q"uote\?.txt, holding three characters that the packer must escape in a C
  // literal.
  std::ofstream(dir_ / "dist" / "q\"uote\\?.txt") << "x";
  int status = 0;
  Shell(std::string(ASSET_PACK) + " '" + (dir_ / "dist").string() + "' '" + (dir_ / "out").string() + "' t T 2>&1",
        &status);
  ASSERT_EQ(status, 0);
  std::string source = ReadFile(dir_ / "out" / "t.cpp");
  // The generated source must hold the octal escapes as text: the quote is \042, the backslash
  // \134 and the question mark \077.
  EXPECT_NE(source.find("\"/q\\042uote\\134\\077.txt\""), std::string::npos) << source;
  EXPECT_NE(source.find(".incbin"), std::string::npos);
}

}  // namespace
}  // namespace velarion::desktop::assets
