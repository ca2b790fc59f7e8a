/*
 * Runs the key reader and the signature check against keys and signatures made by the real
 * minisign program. Each test gets a fresh folder with two key pairs, so a signature by the wrong
 * key is a genuine one. Verify() passes the content through a file and a descriptor, as the
 * checker expects. EditLines() turns a good signature into a bad one by changing chosen lines,
 * which lets a test reach one particular refusal.
 */
#include "updater/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <functional>

#include "fixture.h"

namespace velarion::desktop::updater {
namespace {

using testing::Base64;
using testing::MakeKey;
using testing::ReadFile;
using testing::Sign;
using testing::SigningKey;
using testing::TempDir;
using testing::WriteFile;

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = MakeKey(dir_ / "ours");
    other_ = MakeKey(dir_ / "theirs");
  }

  // A key that can't be read ends here with its own error, before the file is written, so key and
  // signature failures come back through the same result.
  Result<std::string> Verify(const std::string& public_base64, const std::string& signature, const std::string& bytes) {
    auto key = ReadMinisignKey(public_base64);
    if (!key.ok()) return Fail(key.error());
    std::string path = dir_ / "artifact";
    WriteFile(path, bytes);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto verdict = VerifyMinisign(*key, signature, fd, bytes.size());
    close(fd);
    return verdict;
  }

  // The .minisig file of `signature` with its lines changed by `edit`.
  static std::string EditLines(const std::string& signature,
                               const std::function<void(std::vector<std::string>&)>& edit) {
    std::string file;
    // Decoded data is shorter than its base64 text, so a buffer of the text's length is large
    // enough.
    std::vector<uint8_t> raw(signature.size());
    size_t len = 0;
    sodium_base642bin(raw.data(), raw.size(), signature.data(), signature.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    std::string text(raw.begin(), raw.begin() + static_cast<long>(len));
    std::vector<std::string> lines;
    size_t start = 0;
    // Takes the lines that end in a newline; text after the last newline would be dropped. The
    // lines are joined again below with a newline after each, so an edit that changes nothing
    // gives back the same file.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    edit(lines);
    for (const auto& l : lines) file += l + "\n";
    return Base64(file);
  }

  TempDir dir_;
  SigningKey key_;
  SigningKey other_;
};

TEST_F(MinisignTest, AcceptsBothFormsAndReturnsTheTrustedComment) {
  // The explicit length keeps the zero byte inside the content: 7 + 1 + 5 = 13. Without it the
  // string would end at "release".
  const std::string bytes = std::string("release\0bytes", 13);
  for (bool legacy : {false, true}) {
    auto verdict = Verify(key_.public_base64(), Sign(key_, bytes, "velarion 2.1.0 linux-x86_64", legacy), bytes);
    ASSERT_TRUE(verdict.ok()) << (legacy ? "legacy: " : "hashed: ") << verdict.error();
    EXPECT_EQ(*verdict, "velarion 2.1.0 linux-x86_64");
  }
  // An empty file has a valid signature too. This goes through the branch of the checker that
  // skips mmap.
  auto empty = Verify(key_.public_base64(), Sign(key_, "", "velarion 2.1.0 linux-x86_64"), "");
  EXPECT_TRUE(empty.ok()) << empty.error();
}

TEST_F(MinisignTest, RefusesWhatTheKeyDidNotSign) {
  const std::string bytes = "the release archive";
  std::string altered = bytes;
  // Flips the lowest bit of the fifth character, turning "release" into "selease"; the length
  // stays the same, so just the content differs.
  altered[4] ^= 1;
  const std::string ours = Sign(key_, bytes, "velarion 2.1.0 linux-x86_64");
  const std::string ours_legacy = Sign(key_, bytes, "velarion 2.1.0 linux-x86_64", true);
  const std::string theirs = Sign(other_, bytes, "velarion 2.1.0 linux-x86_64");
  // Another comment under the original global signature.
  const std::string relabelled =
      EditLines(ours, [](auto& l) { l[2] = "trusted comment: velarion 9.9.9 linux-x86_64"; });
  // The legacy algorithm tag on a hashed signature: the bytes signed differ.
  const std::string retagged = EditLines(ours, [&](auto& l) {
    // The signature line decodes to 74 bytes (2 + 8 + 64), which fit in 80; `len` then cuts off
    // the unused rest.
    std::vector<uint8_t> raw(80);
    size_t len = 0;
    sodium_base642bin(raw.data(), raw.size(), l[1].data(), l[1].size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    // Byte 1 is the second letter of the tag. The key id and the signature stay intact, so the
    // check gets as far as verifying the signature, now over the file itself instead of its hash.
    raw[1] = 'd';
    l[1] = Base64(std::string(raw.begin(), raw.begin() + static_cast<long>(len)));
  });
  struct Row {
    const char* name;
    std::string key;
    std::string signature;
    std::string bytes;
    std::string error;
  };
  // The expected texts also pin the order of the checks. The swapped comment gets past the file
  // signature, which is still good, and fails at the global one; the signature by the other key
  // stops at the key id, although the file is unchanged.
  const Row rows[] = {
      {"one byte changed", key_.public_base64(), ours, altered, "the signature does not match the file"},
      {"one byte changed, legacy", key_.public_base64(), ours_legacy, altered, "the signature does not match the file"},
      {"file cut short", key_.public_base64(), ours, bytes.substr(1), "the signature does not match the file"},
      {"another key", key_.public_base64(), theirs, bytes, "the file was signed with another key"},
      {"comment swapped", key_.public_base64(), relabelled, bytes, "the trusted comment does not match its signature"},
      {"algorithm swapped", key_.public_base64(), retagged, bytes, "the signature does not match the file"},
      {"not base64", key_.public_base64(), "%%%", bytes, "the signature is not base64"},
      {"three lines", key_.public_base64(), EditLines(ours, [](auto& l) { l.pop_back(); }), bytes,
       "the signature is not a minisign signature file"},
      {"empty key", "", ours, bytes, "no update public key is configured"},
      {"key of garbage", Base64("untrusted comment: x\nAAAA\n"), ours, bytes,
       "the update public key is not an Ed25519 minisign key"},
      {"key without base64", "not base64!", ours, bytes, "the update public key is not base64"},
  };
  for (const Row& r : rows) {
    auto verdict = Verify(r.key, r.signature, r.bytes);
    ASSERT_FALSE(verdict.ok()) << r.name;
    EXPECT_EQ(verdict.error(), r.error) << r.name;
  }
}

TEST_F(MinisignTest, ReadsTheKeyLineAlone) {
  // Skips the comment line and keeps the key line with its newline, the one-line form the reader
  // also accepts.
  std::string key_line = key_.public_file.substr(key_.public_file.find('\n') + 1);
  auto key = ReadMinisignKey(Base64(key_line));
  EXPECT_TRUE(key.ok()) << key.error();
  // 152 characters are 38 groups of four, so the public key file is 112 to 114 bytes long. The key
  // line takes 57 of them: 56 characters of base64 and a newline.
  EXPECT_EQ(Base64(key_.public_file).size(), 152u);
}

}  // namespace
}  // namespace velarion::desktop::updater
