#pragma once
// Reassembly of a reply that a peer split into numbered chunks, shared by the Remote
// Script link and the VST bridge. Each chunk carries "_c" (its position), the first one
// "_t" (how many), and every one "_d" (a URL-safe base64 slice of the reply's JSON).
// Bounded: a peer that announces an absurd count or sends more than 16 MiB is refused
// before the engine allocates for it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velarion::adapters::ableton {

class ChunkAssembler {
 public:
  static constexpr int64_t kMaxChunks = 4096;
  static constexpr size_t kMaxBytes = size_t{16} << 20;

  explicit ChunkAssembler(size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // Reads "_t" of the first chunk and stores its slice. Fails with "invalid chunk total:
  // %v" when the count is not positive, or a limit error when it exceeds kMaxChunks.
  Status Start(const Json& first);

  // Stores a later chunk's slice by its position; a position outside the count is
  // dropped, and a repeated one overwrites. Fails once the slices held would decode to
  // more than the byte limit.
  Status Store(const Json& chunk);

  int64_t total() const { return static_cast<int64_t>(slots_.size()); }

  struct SlotError {
    int64_t slot;
    Error cause;
  };
  // The decoded slices joined in position order; a slot no chunk filled adds nothing.
  std::variant<std::string, SlotError> Join() const;

 private:
  size_t max_bytes_;
  std::vector<std::string> slots_;
  size_t held_bytes_ = 0;  // upper bound of the decoded size of the slices held
};

}  // namespace velarion::adapters::ableton
