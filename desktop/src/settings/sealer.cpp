/*
 * Encrypts short secrets with libsodium's secretbox under a 32-byte key held by one of several
 * ordered key sources. Seal uses the first source that can load a key or store a new one. Unseal
 * tries the sources in turn until one key opens the value, because the sealed text does not say
 * which key made it. The order of the sources therefore decides where a new key is put.
 */
#include "settings/sealer.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "settings/secret_service.h"
#include "system/files.h"
#include "system/os_error.h"

namespace velarion::desktop {

Result<std::optional<SealKey>> FileKeySource::Load() {
  auto path = path_();
  if (!path) return Fail(path.error());
  struct stat st {};
  if (stat(path->c_str(), &st) != 0) {
    // Only a missing file means "no key yet", which lets Seal make one. Other failures must stay
    // errors, or Seal would store a new key over one that exists but can't be reached.
    if (errno == ENOENT) return std::optional<SealKey>();
    return Fail(OsErrorText(errno));
  }
  auto bytes = ReadWholeFile(*path);
  if (!bytes) return Fail(bytes.error());
  SealKey key{};
  // A damaged key file is never replaced: a new key would strand every value sealed with it.
  if (bytes->size() != key.size()) return Fail("the sealing key file " + *path + " is damaged");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // Wipes the file text's copy of the key; libsodium's call is not optimised away as a plain
  // memset before a free may be.
  sodium_memzero(bytes->data(), bytes->size());
  return std::optional<SealKey>(key);
}

Status FileKeySource::Store(const SealKey& key) {
  auto path = path_();
  if (!path) return Fail(path.error());
  if (auto made = MakeDirs(std::filesystem::path(*path).parent_path().string(), 0700); !made) return made;
  return WriteFileAtomic(*path, std::string(key.begin(), key.end()));
}

Sealer::Sealer(std::vector<std::unique_ptr<SealKeySource>> sources) : sources_(std::move(sources)) {
  // A repeated sodium_init returns 1, so only a negative result is a failure. With the sources
  // emptied, sealing and opening sealed values both end in "no key store is available".
  if (sodium_init() < 0) sources_.clear();
}

bool Sealer::IsSealed(const std::string& stored) { return stored.rfind(kPrefix, 0) == 0; }

Result<std::string> Sealer::Seal(const std::string& plain) {
  // Holds the latest failure: when two sources fail, the error names the second one's reason.
  std::string why = "no key store is available";
  for (auto& source : sources_) {
    auto loaded = source->Load();
    if (!loaded) {
      why = loaded.error();
      continue;
    }
    SealKey key{};
    if (loaded->has_value()) {
      key = **loaded;
    } else {
      randombytes_buf(key.data(), key.size());
      // The new key is stored before anything is sealed with it; a value sealed with a key that
      // was not kept could never be opened.
      if (auto stored = source->Store(key); !stored) {
        why = stored.error();
        continue;
      }
    }
    // Layout is nonce (24 bytes), authentication tag (16), ciphertext (as long as the plain text).
    // One byte of plain text gives 24 + 16 + 1 = 41 bytes.
    std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    // Each call needs a fresh nonce, as secretbox loses its secrecy when one repeats under the
    // same key. It is not secret and travels in front of the box.
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), out, key.data());
    sodium_memzero(key.data(), key.size());
    // The length macro counts the closing NUL: 41 bytes need 56 characters, so 57 are reserved and
    // the resize below drops the last.
    std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), out, box.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return std::string(kPrefix) + text;
  }
  return Fail("cannot seal: " + why);
}

Result<std::string> Sealer::Unseal(const std::string& stored) {
  if (!IsSealed(stored)) return stored;
  std::string b64 = stored.substr(std::strlen(kPrefix));
  std::string box(b64.size(), '\0');
  size_t len = 0;
  // With no end pointer passed, libsodium rejects text it can't decode to its last character. The
  // length test then ensures that the subtraction for `plain` can't wrap below zero.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), b64.c_str(), b64.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return Fail("cannot unseal: the sealed value is damaged");
  }
  box.resize(len);
  const auto* in = reinterpret_cast<const unsigned char*>(box.data());
  std::string plain(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  std::string why = "no key store is available";
  for (auto& source : sources_) {
    auto loaded = source->Load();
    if (!loaded) {
      why = loaded.error();
      continue;
    }
    // Opening never creates a key; a source without one is passed over and `why` keeps its earlier
    // reason.
    if (!loaded->has_value()) continue;
    SealKey key = **loaded;
    // The tag is checked before decryption, and a wrong key fails just as altered bytes do. A
    // damaged value that still decodes is therefore also reported as sealed with another key.
    int rc =
        crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                   len - crypto_secretbox_NONCEBYTES, in, key.data());
    sodium_memzero(key.data(), key.size());
    if (rc == 0) return plain;
    why = "the value was sealed with another key";
  }
  return Fail("cannot unseal: " + why);
}

std::vector<std::unique_ptr<SealKeySource>> DefaultKeySources(std::optional<std::string> session_bus,
                                                              std::function<Result<std::string>()> key_file) {
  std::vector<std::unique_ptr<SealKeySource>> sources;
  // Without an announced session bus libsecret would try to autolaunch one; the key file
  // serves instead.
  if (session_bus && !session_bus->empty()) sources.push_back(std::make_unique<SecretServiceKeySource>());
  // Added last in every case, so a bus that is announced but can't be reached also falls through
  // to the file. The path function is called on each Load and Store, not here.
  sources.push_back(std::make_unique<FileKeySource>(std::move(key_file)));
  return sources;
}

}  // namespace velarion::desktop
