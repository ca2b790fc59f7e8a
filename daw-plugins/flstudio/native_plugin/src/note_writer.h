#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host_interface/fruity_plug.h"
#include "wire_json.h"

namespace velarion {

inline constexpr int kTicksPerBeat = 96;
inline constexpr std::size_t kMaxNotesPerWrite = 10000;
inline constexpr std::size_t kNotesHeaderSize = 20;
inline constexpr std::size_t kNoteRecordSize = 32;

struct NoteWriteResult {
  bool ok = false;
  std::int32_t count = 0;
  std::string error;
};

// The notes block the host's add-notes call takes, or the reason there is none.
// Values out of range are clamped, never reported. Throws ParamError for a key of the
// wrong JSON type.
struct NotesBlock {
  std::vector<std::uint8_t> bytes;
  std::int32_t count = 0;
  std::string error;
};
NotesBlock build_notes_block(const json& params);

// Writes notes into FL Studio's piano roll: one block, one host call per request.
class NoteWriter {
 public:
  NoteWriter(TFruityPlugHost* plug_host, TPluginTag tag) : host(plug_host), host_tag(tag) {}

  // Fails without calling the host when the request holds nothing to write.
  NoteWriteResult write(const json& params);

 private:
  TFruityPlugHost* host;
  TPluginTag host_tag;
};

}  // namespace velarion
