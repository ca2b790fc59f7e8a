#pragma once
// A MIDI note as the engine passes it between the music generators, the tools and every
// DAW adapter. It sits below both, so the music code needs no adapter.

#include <cstdint>
#include <optional>

#include "common/json.h"

namespace velarion::records {

struct Note {
  int64_t pitch = 0;
  double start_time = 0;
  double duration = 0;
  int64_t velocity = 0;
  bool mute = false;
  std::optional<int64_t> note_id;
  Json ToJson() const;
};

}  // namespace velarion::records
