/*
 * Keeps compressed files in a vector sorted by key and unpacks one on request. The constructor
 * sets the order, Find searches it, and Get passes the bytes found to Decompress, which starts a
 * fresh brotli decoder on each call. Keys and stored bytes are views, so the memory behind them
 * must outlive the table.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace velarion::desktop::assets {

AssetTable::AssetTable(std::vector<StoredAsset> entries, std::vector<std::string> script_hashes)
    : entries_(std::move(entries)), script_hashes_(std::move(script_hashes)) {
  // Find's binary search depends on this order, so callers may pass the entries unsorted.
  std::sort(entries_.begin(), entries_.end(), [](const StoredAsset& a, const StoredAsset& b) { return a.key < b.key; });
}

const StoredAsset* AssetTable::Find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const StoredAsset& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the one sought, which can be a larger neighbour:
  // with only "/b" stored, a search for "/a" lands on "/b".
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

bool AssetTable::Contains(std::string_view key) const { return Find(key) != nullptr; }

std::optional<std::string> AssetTable::Get(std::string_view key) const {
  const StoredAsset* entry = Find(key);
  if (entry == nullptr) return std::nullopt;
  return Decompress(entry->stored);
}

std::vector<std::string_view> AssetTable::Keys() const {
  std::vector<std::string_view> keys;
  keys.reserve(entries_.size());
  for (const StoredAsset& e : entries_) keys.push_back(e.key);
  return keys;
}

std::size_t AssetTable::StoredBytes() const {
  std::size_t total = 0;
  for (const StoredAsset& e : entries_) total += e.stored.size();
  return total;
}

// The page key is ignored: every page gets the same list.
const std::vector<std::string>& AssetTable::ScriptHashes(std::string_view) const { return script_hashes_; }

std::optional<std::string> Decompress(std::span<const unsigned char> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  const uint8_t* next_in = stored.data();
  size_t available_in = stored.size();
  uint8_t chunk[64 * 1024];
  for (;;) {
    uint8_t* next_out = chunk;
    size_t available_out = sizeof chunk;
    // The decoder advances next_in and lowers available_in itself, so the next round resumes where
    // this one stopped; only the output window is reset.
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what the build stored.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // An error, or input that ends before the stream does.
    return std::nullopt;
  }
}

}  // namespace velarion::desktop::assets
