/*
 * Turns a JSON request for piano-roll notes into one binary block and hands it to the host in a
 * single call. The request is checked first, then each note object is read into a record with
 * defaults and clamping, and finally the header and records are copied to fixed offsets. A refused
 * request carries its reason in the error text and never reaches the host. A parameter of the
 * wrong type leaves as an exception, also before the host is called.
 */
#include "note_writer.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace velarion {

namespace {

// The fields follow the order of the block and add up to its 32 bytes per note. The block is still
// written field by field, so the offsets in build_notes_block decide the layout.
struct NoteRecord {
  std::int32_t position;
  std::int32_t length;
  std::int32_t pan;
  std::int32_t velocity;
  std::uint16_t pitch;
  std::uint16_t channel;
  std::int32_t fine_pitch;
  float cutoff;
  float resonance;
};

std::int32_t clamp_to_int32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Beats to ticks, rounded half away from zero. Huge beat values would not fit the
// host's 32-bit tick fields; converting them unclamped is undefined behaviour.
std::int32_t beats_to_ticks(double beats) {
  const double ticks = std::round(beats * kTicksPerBeat);
  // NaN must be caught first: it fails both comparisons below and would reach the cast.
  if (std::isnan(ticks)) return 0;
  if (ticks >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (ticks <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(ticks);
}

// Narrowing a double beyond the float range is undefined, so 1e300 is brought down to FLT_MAX
// first.
float to_float(double v) {
  if (std::isnan(v)) return 0.0f;
  return static_cast<float>(std::clamp(v, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

// The narrowing cast loses nothing only as long as both bounds fit in 32 bits.
std::int32_t clamped(const json& note, const char* key, std::int64_t fallback, std::int64_t low, std::int64_t high) {
  return static_cast<std::int32_t>(std::clamp(read_int_param(note, key, fallback), low, high));
}

NoteRecord read_note(const json& note) {
  NoteRecord r{};
  r.position = beats_to_ticks(read_number_param(note, "start", 0.0));
  // A note lasts at least one tick: 0.004 beats is 0.384 ticks, which rounds to 0 and is raised to
  // 1.
  r.length = std::max(beats_to_ticks(read_number_param(note, "duration", 0.25)), 1);
  r.pan = clamp_to_int32(read_int_param(note, "pan", 0));
  r.velocity = clamped(note, "velocity", 100, 0, 128);
  r.pitch = static_cast<std::uint16_t>(clamped(note, "pitch", 60, 0, 131));
  r.channel = static_cast<std::uint16_t>(clamped(note, "channel", 0, 0, 15));
  r.fine_pitch = clamp_to_int32(read_int_param(note, "fine_pitch", 0));
  r.cutoff = to_float(read_number_param(note, "fcut", 0.0));
  r.resonance = to_float(read_number_param(note, "fres", 0.0));
  return r;
}

// The number of bytes written is the size of T, so the argument's type must match the field width.
// The caller must have sized the block to hold offset plus that size.
template <typename T>
void put(std::vector<std::uint8_t>& block, std::size_t offset, T value) {
  static_assert(std::endian::native == std::endian::little, "the host reads little-endian");
  std::memcpy(block.data() + offset, &value, sizeof(value));
}

}  // namespace

NotesBlock build_notes_block(const json& params) {
  NotesBlock out;
  if (!params.is_object() || !params.contains("notes") || !params["notes"].is_array()) {
    out.error = "Missing or invalid 'notes' array";
    return out;
  }
  const json& notes = params["notes"];
  if (notes.empty()) {
    out.error = "Empty notes array";
    return out;
  }
  // Counts every array element, including those skipped below as non-objects.
  if (notes.size() > kMaxNotesPerWrite) {
    out.error = "Too many notes (max 10000)";
    return out;
  }
  const std::int32_t target = clamp_to_int32(read_int_param(params, "target", 1));
  const bool clear_first = read_bool_param(params, "clear_first", false);
  const std::int32_t pattern = clamp_to_int32(read_int_param(params, "pattern", -1));
  const std::int32_t channel = clamp_to_int32(read_int_param(params, "channel", -1));

  std::vector<NoteRecord> records;
  records.reserve(notes.size());
  for (const json& note : notes) {
    if (note.is_object()) records.push_back(read_note(note));
  }
  if (records.empty()) {
    out.error = "No valid notes in array";
    return out;
  }

  out.count = static_cast<std::int32_t>(records.size());
  // Three notes give 20 + 3 * 32 = 116 bytes. Skipped elements take no space, since the size comes
  // from the records kept.
  out.bytes.assign(kNotesHeaderSize + kNoteRecordSize * records.size(), 0);
  put<std::int32_t>(out.bytes, 0, target);
  put<std::uint32_t>(out.bytes, 4, clear_first ? 1u : 0u);
  put<std::int32_t>(out.bytes, 8, pattern);
  put<std::int32_t>(out.bytes, 12, channel);
  put<std::int32_t>(out.bytes, 16, out.count);
  std::size_t at = kNotesHeaderSize;
  for (const NoteRecord& r : records) {
    put(out.bytes, at + 0, r.position);
    put(out.bytes, at + 4, r.length);
    put(out.bytes, at + 8, r.pan);
    put(out.bytes, at + 12, r.velocity);
    put(out.bytes, at + 16, r.pitch);
    put(out.bytes, at + 18, r.channel);
    put(out.bytes, at + 20, r.fine_pitch);
    put(out.bytes, at + 24, r.cutoff);
    put(out.bytes, at + 28, r.resonance);
    at += kNoteRecordSize;
  }
  return out;
}

NoteWriteResult NoteWriter::write(const json& params) {
  NotesBlock block = build_notes_block(params);
  if (!block.error.empty()) return NoteWriteResult{false, 0, std::move(block.error)};
  // Reporting notes as written when there is nobody to write them to would mislead.
  if (host == nullptr) return NoteWriteResult{false, 0, "Host interface not available"};
  // The block belongs to this function and is freed on return, so the pointer is good only during
  // the call.
  host->dispatcher(host_tag, FHD_AddNotesToPR, 0, reinterpret_cast<std::intptr_t>(block.bytes.data()));
  return NoteWriteResult{true, block.count, {}};
}

}  // namespace velarion
