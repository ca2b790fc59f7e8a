#pragma once
// Checks a minisign signature with libsodium. Both forms minisign writes are accepted: "ED"
// signs the BLAKE2b-512 hash of the file (the default), "Ed" the file itself (legacy, -l).
// The trusted comment is covered by the global signature, so it binds the release it names.

#include <array>
#include <cstdint>
#include <string>

#include "system/result.h"

namespace velarion::desktop::updater {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// `base64_key_file` is base64 of the two-line public key file (comment line, key line).
Result<MinisignKey> ReadMinisignKey(const std::string& base64_key_file);

// Verifies `base64_signature_file` (base64 of the `.minisig` file) over the `size` bytes
// readable from `fd` at offset 0 and returns the trusted comment. `fd` is read with pread,
// so the caller keeps the very bytes it checked.
Result<std::string> VerifyMinisign(const MinisignKey& key, const std::string& base64_signature_file, int fd,
                                   uint64_t size);

}  // namespace velarion::desktop::updater
