/*
 * Rebuilds a reply from numbered slices: Start sizes the slots and stores the first chunk, Store
 * files later ones in arrival order, and Join decodes them by position. Store limits a running
 * size estimate; Join checks the exact decoded size.
 */
#include "adapters/ableton/chunks.h"

#include "common/base64.h"
#include "common/text.h"

namespace velarion::adapters::ableton {
namespace {

// Rounds up without decoding: "YWI" gives 0 * 3 + 3 = 3 for 2 real bytes.
size_t DecodedBound(const std::string& slice) { return slice.size() / 4 * 3 + 3; }

}  // namespace

Status ChunkAssembler::Start(const Json& first) {
  const Json* t = Find(first, "_t");
  int64_t n = 0;
  if (t) {
    if (auto v = NumberOf(*t)) n = TruncToInt64(*v);
  }
  if (n <= 0) return Errorf("invalid chunk total: {}", t ? DisplayValue(*t) : "<nil>");
  if (n > kMaxChunks) return Errorf("chunk total {} exceeds the limit of {} chunks", n, kMaxChunks);
  slots_.assign(static_cast<size_t>(n), std::string());
  held_bytes_ = 0;
  return Store(first);
}

Status ChunkAssembler::Store(const Json& chunk) {
  int64_t pos = 0;
  if (const Json* c = Find(chunk, "_c")) {
    if (auto v = NumberOf(*c)) pos = TruncToInt64(*v);
  }
  // Before Start the total is 0, so every chunk is dropped here.
  if (pos < 0 || pos >= total()) return Status::Ok();
  std::string data = GetString(chunk, "_d");
  std::string& slot = slots_[static_cast<size_t>(pos)];
  // Subtracts exactly what was added for the old slice, so the unsigned count cannot wrap.
  if (!slot.empty()) held_bytes_ -= DecodedBound(slot);
  if (!data.empty()) held_bytes_ += DecodedBound(data);
  slot = std::move(data);
  // Three spare bytes per slot offset the + 3 in DecodedBound.
  if (held_bytes_ > max_bytes_ + static_cast<size_t>(total()) * 3) {
    return Errorf("reassembled response exceeds {} bytes", max_bytes_);
  }
  return Status::Ok();
}

std::variant<std::string, ChunkAssembler::SlotError> ChunkAssembler::Join() const {
  std::string joined;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].empty()) continue;
    auto bytes = UrlSafeBase64Decode(slots_[i]);
    if (!bytes.ok()) return SlotError{static_cast<int64_t>(i), bytes.error()};
    joined += *bytes;
    if (joined.size() > max_bytes_) {
      return SlotError{static_cast<int64_t>(i), Errorf("reassembled response exceeds {} bytes", max_bytes_)};
    }
  }
  return joined;
}

}  // namespace velarion::adapters::ableton
