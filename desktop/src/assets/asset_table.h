#pragma once
// The web interface compiled into the program: one brotli stream per file, looked up by its
// exact key ("/" + the path inside the build output, case kept), and the content-security
// hash of every script, which the index page's policy lists so that exactly those run.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velarion::desktop::assets {

// One file as stored: its key and its compressed bytes, which live in constant data.
struct StoredAsset {
  std::string_view key;
  std::span<const unsigned char> stored;
};

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<StoredAsset> entries, std::vector<std::string> script_hashes);

  // The file's content, decompressed anew on every call; nullopt when the key is absent or
  // its stream does not decompress.
  std::optional<std::string> Get(std::string_view key) const;
  bool Contains(std::string_view key) const;

  // Every key, in byte order.
  std::vector<std::string_view> Keys() const;
  std::size_t size() const { return entries_.size(); }
  std::size_t StoredBytes() const;

  // The hash sources a page served under `page_key` adds to its script-src: one
  // "'sha256-…'" per script file. Inline scripts of a page are never hashed, so they
  // never run.
  const std::vector<std::string>& ScriptHashes(std::string_view page_key) const;

 private:
  const StoredAsset* Find(std::string_view key) const;

  std::vector<StoredAsset> entries_;  // sorted by key
  std::vector<std::string> script_hashes_;
};

// Decompresses one brotli stream (RFC 7932); nullopt for a damaged or truncated stream.
std::optional<std::string> Decompress(std::span<const unsigned char> stored);

}  // namespace velarion::desktop::assets
