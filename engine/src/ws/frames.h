#pragma once
// Reading fields of a client's frame and building the error frame, shared by every
// message handler.

#include <cstdint>
#include <string>

#include "common/json.h"

namespace velarion::ws {

// {"type": "error", "message": message}.
inline Json ErrorFrame(const std::string& message) { return {{"type", "error"}, {"message", message}}; }

// Reads an optional text field: absent or null leaves `out` as it is; false when present
// with another type (a bad payload).
inline bool ReadText(const Json& frame, const char* key, std::string& out) {
  const Json* v = Find(frame, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// The same for an optional integer field.
inline bool ReadInt(const Json& frame, const char* key, int64_t& out) {
  const Json* v = Find(frame, key);
  if (!v || v->is_null()) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

}  // namespace velarion::ws
