/*
 * Checks the binary notes block byte position by byte position, then the single host call that
 * delivers it. Most tests feed a small JSON request to build_notes_block and decode the result
 * with helpers that repeat the expected offsets on their own, so a change of layout on the writing
 * side shows up here. Expected records are written as differences from the default note. The last
 * test goes through NoteWriter and a fake host that records its calls.
 */
#include "note_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "fake_host.h"

namespace velarion {
namespace {

// Copies the bytes out instead of casting the pointer, so alignment does not matter. There is no
// bounds check; the tests confirm the block's size or the absence of an error before reading.
template <typename T>
T at(const std::vector<std::uint8_t>& block, std::size_t offset) {
  T v;
  std::memcpy(&v, block.data() + offset, sizeof(v));
  return v;
}

// A decoded note with memberwise equality, so that one comparison covers every field and an
// unexpected change in an untouched field also fails.
struct Record {
  std::int32_t position, length, pan, velocity;
  std::uint16_t pitch, channel;
  std::int32_t fine_pitch;
  float cutoff, resonance;
  bool operator==(const Record&) const = default;
};

// Record i starts after the 20-byte header and i records of 32 bytes: record 0 at 20, record 1 at
// 52.
Record record(const std::vector<std::uint8_t>& block, std::size_t i) {
  const std::size_t o = kNotesHeaderSize + kNoteRecordSize * i;
  return Record{at<std::int32_t>(block, o),      at<std::int32_t>(block, o + 4),   at<std::int32_t>(block, o + 8),
                at<std::int32_t>(block, o + 12), at<std::uint16_t>(block, o + 16), at<std::uint16_t>(block, o + 18),
                at<std::int32_t>(block, o + 20), at<float>(block, o + 24),         at<float>(block, o + 28)};
}

// GoogleTest uses this to print both records when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{pos " << r.position << " len " << r.length << " pan " << r.pan << " vel " << r.velocity << " pitch "
            << r.pitch << " ch " << r.channel << " fine " << r.fine_pitch << " fcut " << r.cutoff << " fres "
            << r.resonance << "}";
}

// What an empty note object yields. The length of 24 is the default quarter beat at 96 ticks per
// beat.
constexpr Record kDefaults{0, 24, 0, 100, 60, 0, 0, 0.0f, 0.0f};

// Works on its own copy, so the defaults stay untouched. The plain function pointer accepts only
// lambdas without captures.
Record with(Record r, void (*change)(Record&)) {
  change(r);
  return r;
}

TEST(NoteRecords, ConversionsDefaultsAndClamps) {
  // These have to be compile-time constants: the captureless lambdas below can then read their
  // values without capturing them.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Row {
    const char* note;
    Record expected;
  };
  // The fractions probe rounding: 0.015625 beats is 1.5 ticks, which goes to 2, and the negative
  // one to -2, away from zero. A pitch of 60.9 is cut to 60 rather than rounded, and true counts
  // as 1.
  const Row rows[] = {
      {R"({})", kDefaults},
      {R"({"start":1.0})", with(kDefaults, [](Record& r) { r.position = 96; })},
      {R"({"duration":0})", with(kDefaults, [](Record& r) { r.length = 1; })},
      {R"({"duration":0.004})", with(kDefaults, [](Record& r) { r.length = 1; })},
      {R"({"start":0.015625})", with(kDefaults, [](Record& r) { r.position = 2; })},
      {R"({"start":-0.015625})", with(kDefaults, [](Record& r) { r.position = -2; })},
      {R"({"pitch":140})", with(kDefaults, [](Record& r) { r.pitch = 131; })},
      {R"({"pitch":-5})", with(kDefaults, [](Record& r) { r.pitch = 0; })},
      {R"({"pitch":60.9})", with(kDefaults, [](Record& r) { r.pitch = 60; })},
      {R"({"pitch":true})", with(kDefaults, [](Record& r) { r.pitch = 1; })},
      {R"({"velocity":200})", with(kDefaults, [](Record& r) { r.velocity = 128; })},
      {R"({"velocity":127})", with(kDefaults, [](Record& r) { r.velocity = 127; })},
      {R"({"channel":20})", with(kDefaults, [](Record& r) { r.channel = 15; })},
      {R"({"pan":-64,"fine_pitch":25,"fcut":0.5,"fres":-0.25})", with(kDefaults,
                                                                      [](Record& r) {
                                                                        r.pan = -64;
                                                                        r.fine_pitch = 25;
                                                                        r.cutoff = 0.5f;
                                                                        r.resonance = -0.25f;
                                                                      })},
      // Beat values beyond the 32-bit tick range saturate instead of overflowing.
      {R"({"start":1e12,"duration":1e12})", with(kDefaults,
                                                 [](Record& r) {
                                                   // 1e12 beats would be 9.6e13 ticks, far above the
                                                   // 32-bit maximum.
                                                   r.position = kMax;
                                                   r.length = kMax;
                                                 })},
      {R"({"start":-1e300})", with(kDefaults, [](Record& r) { r.position = kMin; })},
      {R"({"pitch":1e30,"pan":1e30,"fcut":1e300})", with(kDefaults,
                                                         [](Record& r) {
                                                           // The same oversized number ends at a different
                                                           // limit in each field: 131 for pitch, the 32-bit
                                                           // maximum for pan.
                                                           r.pitch = 131;
                                                           r.pan = kMax;
                                                           r.cutoff = std::numeric_limits<float>::max();
                                                         })},
  };
  for (const Row& row : rows) {
    const NotesBlock block = build_notes_block(json{{"notes", json::array({json::parse(row.note)})}});
    // A refused note has an empty block, so the test must stop here before record() reads from it.
    ASSERT_TRUE(block.error.empty()) << row.note << ": " << block.error;
    EXPECT_EQ(record(block.bytes, 0), row.expected) << row.note;
  }
}

TEST(NotesBlock, HeaderDefaultsAndParameters) {
  struct Row {
    const char* params;
    std::int32_t target, flags, pattern, channel;
  };
  // The first row shows the defaults, the second that clear_first sets the flags word to 1, and
  // the third that explicit values, including a target of 0, replace the defaults.
  const Row rows[] = {
      {R"({"notes":[{}]})", 1, 0, -1, -1},
      {R"({"notes":[{}],"clear_first":true})", 1, 1, -1, -1},
      {R"({"notes":[{}],"clear_first":false,"target":0,"pattern":3,"channel":2})", 0, 0, 3, 2},
  };
  for (const Row& row : rows) {
    const NotesBlock block = build_notes_block(json::parse(row.params));
    // One note makes 20 + 32 = 52 bytes.
    ASSERT_EQ(block.bytes.size(), 52u) << row.params;
    EXPECT_EQ(at<std::int32_t>(block.bytes, 0), row.target) << row.params;
    EXPECT_EQ(at<std::int32_t>(block.bytes, 4), row.flags) << row.params;
    EXPECT_EQ(at<std::int32_t>(block.bytes, 8), row.pattern) << row.params;
    EXPECT_EQ(at<std::int32_t>(block.bytes, 12), row.channel) << row.params;
    EXPECT_EQ(at<std::int32_t>(block.bytes, 16), 1) << row.params;
  }
}

// Four elements hold one object, and both the count and the size follow the objects kept. Pitch 61
// differs from the default of 60, which proves that the right element was read.
TEST(NotesBlock, NonObjectsAreSkipped) {
  const NotesBlock block = build_notes_block(json::parse(R"({"notes":[5,"x",{"pitch":61},null]})"));
  ASSERT_EQ(block.count, 1);
  EXPECT_EQ(block.bytes.size(), 52u);
  EXPECT_EQ(record(block.bytes, 0).pitch, 61);
}

TEST(NotesBlock, Refusals) {
  struct Row {
    json params;
    const char* error;
  };
  // The two numbers in [1,2] pass the empty and the size checks and fail only once non-objects
  // have been skipped, hence the different message.
  const Row rows[] = {
      {json::parse(R"({})"), "Missing or invalid 'notes' array"},
      {json::parse(R"({"notes":{}})"), "Missing or invalid 'notes' array"},
      {json::parse(R"({"notes":"abc"})"), "Missing or invalid 'notes' array"},
      {json::parse(R"([1])"), "Missing or invalid 'notes' array"},
      {json::parse(R"({"notes":[]})"), "Empty notes array"},
      {json::parse(R"({"notes":[1,2]})"), "No valid notes in array"},
      {json{{"notes", json::array()}}, "Empty notes array"},
  };
  for (const Row& row : rows) EXPECT_EQ(build_notes_block(row.params).error, row.error) << row.params;
  json too_many{{"notes", json::array()}};
  // The elements are plain numbers on purpose. The limit is checked before any are skipped, so the
  // answer is the size error and not the one about no valid notes.
  for (int i = 0; i < 10001; ++i) too_many["notes"].push_back(1);
  EXPECT_EQ(build_notes_block(too_many).error, "Too many notes (max 10000)");
  // A wrong type is thrown, not returned as error text: a string is no pitch, and the number 1 is
  // no boolean for clear_first.
  EXPECT_THROW(build_notes_block(json::parse(R"({"notes":[{"pitch":"C4"}]})")), ParamError);
  EXPECT_THROW(build_notes_block(json::parse(R"({"notes":[{}],"clear_first":1})")), ParamError);
}

TEST(NoteWriter, OneHostCallWithTheBlock) {
  test_host::FakeHost host;
  NoteWriter writer(&host, 77);
  const NoteWriteResult result = writer.write(json::parse(R"({"notes":[{"start":1},{},{}]})"));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.count, 3);
  const auto calls = host.calls_with_id(FHD_AddNotesToPR);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].sender, 77);
  EXPECT_EQ(calls[0].index, 0);
  // Header plus three records: 20 + 3 * 32.
  EXPECT_EQ(calls[0].payload.size(), 116u);

  const NoteWriteResult failed = writer.write(json::parse(R"({"notes":[]})"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(host.calls_with_id(FHD_AddNotesToPR).size(), 1u);  // a failed request writes nothing
}

}  // namespace
}  // namespace velarion
