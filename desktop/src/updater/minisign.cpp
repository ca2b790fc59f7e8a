/*
 * Reads a minisign public key, then uses it to check a signature over a file held open by the
 * caller. Key and signature arrive as base64 of a whole text file, so each is decoded twice: first
 * the file, then the binary fields inside its lines. The shape, the algorithm tag and the key id
 * are checked before the file is mapped. The trusted comment is returned after both the file
 * signature and the global signature have matched.
 */
#include "updater/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace velarion::desktop::updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
// Minisign itself refuses longer comments.
constexpr size_t kMaxCommentLine = 1024;

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes padded base64, skipping whitespace. The buffer size rounds up: 56 characters give room
// for 45 bytes, of which 42 are used.
std::optional<std::vector<uint8_t>> Base64(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium reports success even when it stops at a foreign character.
  // Comparing `end` with the end of the text is what rejects trailing garbage.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a small text file, without their line ends.
std::vector<std::string> Lines(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (uint8_t b : bytes) {
    if (b == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // collected.
      line.clear();
    } else {
      line.push_back(static_cast<char>(b));
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Maps the file from offset 0, whatever the descriptor's position, and leaves closing `fd` to the
// caller. mmap refuses a length of zero, so an empty file counts as ok and gets a non-null pointer
// to no bytes.
class Mapping {
 public:
  Mapping(int fd, uint64_t size) : size_(size) {
    if (size_ == 0) return;
    void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) data_ = static_cast<const uint8_t*>(p);
  }
  ~Mapping() {
    if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool ok() const { return size_ == 0 || data_ != nullptr; }
  const uint8_t* data() const { return size_ == 0 ? reinterpret_cast<const uint8_t*>("") : data_; }

 private:
  uint64_t size_;
  const uint8_t* data_ = nullptr;
};

}  // namespace

Result<MinisignKey> ReadMinisignKey(const std::string& base64_key_file) {
  if (!SodiumReady()) return Fail("the cryptography library could not start");
  if (base64_key_file.empty()) return Fail("no update public key is configured");
  auto file = Base64(base64_key_file);
  if (!file) return Fail("the update public key is not base64");
  std::vector<std::string> lines = Lines(*file);
  // The comment line is optional in hand-made keys; the key line is the last one.
  if (lines.empty() || lines.size() > 2) return Fail("the update public key is not a minisign key file");
  // rfind with position 0 tests just the start of the line, so this means "does not begin with the
  // prefix".
  if (lines.size() == 2 && lines[0].rfind(kUntrustedPrefix, 0) != 0) {
    return Fail("the update public key is not a minisign key file");
  }
  auto raw = Base64(lines.back());
  // 42 bytes: a two-letter tag, an 8-byte key id and a 32-byte Ed25519 key, hence the offsets 2
  // and 10 below.
  if (!raw || raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return Fail("the update public key is not an Ed25519 minisign key");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<std::string> VerifyMinisign(const MinisignKey& key, const std::string& base64_signature_file, int fd,
                                   uint64_t size) {
  if (!SodiumReady()) return Fail("the cryptography library could not start");
  auto file = Base64(base64_signature_file);
  if (!file) return Fail("the signature is not base64");
  std::vector<std::string> lines = Lines(*file);
  // The length limit counts the prefix too: 1024 less the 17 characters of the trusted prefix
  // leaves 1007 for the text.
  if (lines.size() != 4 || lines[0].rfind(kUntrustedPrefix, 0) != 0 || lines[2].rfind(kTrustedPrefix, 0) != 0 ||
      lines[0].size() > kMaxCommentLine || lines[2].size() > kMaxCommentLine) {
    return Fail("the signature is not a minisign signature file");
  }
  auto sig = Base64(lines[1]);
  auto global = Base64(lines[3]);
  if (!sig || sig->size() != 2 + 8 + 64 || !global || global->size() != 64) {
    return Fail("the signature is not a minisign signature file");
  }
  const uint8_t* algorithm = sig->data();
  bool prehashed;
  if (algorithm[0] == 'E' && algorithm[1] == 'D') {
    prehashed = true;
  } else if (algorithm[0] == 'E' && algorithm[1] == 'd') {
    prehashed = false;
  } else {
    return Fail("the signature uses an unknown algorithm");
  }
  // A wrong key would also fail the signature check below; comparing ids first gives a more useful
  // message.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return Fail("the file was signed with another key");
  }
  const uint8_t* signature = sig->data() + 10;

  Mapping bytes(fd, size);
  if (!bytes.ok()) return Fail(std::string("the download could not be read: ") + std::strerror(errno));
  int verdict;
  if (prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes.data(), size, nullptr, 0);
    verdict = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.public_key.data());
  } else {
    verdict = crypto_sign_verify_detached(signature, bytes.data(), size, key.public_key.data());
  }
  if (verdict != 0) return Fail("the signature does not match the file");

  std::string trusted = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix. A 27-character comment gives 91 bytes; the tag and key id are not among them.
  std::vector<uint8_t> covered(signature, signature + 64);
  covered.insert(covered.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.public_key.data()) != 0) {
    return Fail("the trusted comment does not match its signature");
  }
  return trusted;
}

}  // namespace velarion::desktop::updater
