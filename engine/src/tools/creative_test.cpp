#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "music/theory.h"
#include "tools/registry.h"
#include "tools/testing/fake_session.h"
#include "tools/testing/unused_commander.h"

namespace velarion::tools {
namespace creative_test {
namespace {

// A command surface for one or two tracks: it records every call it is given and answers
// the few operations the creative tools use from scripted values.
class FakeCommander : public testing::UnusedCommander {
 public:
  // One line of text per call, in the order received. Tests compare the whole list, so an extra,
  // missing or reordered call fails them, and changing a format string below means changing the
  // expectations too.
  std::vector<std::string> calls;
  // A std::map, so GetTracks lists the tracks in ascending index. An index that is absent makes
  // GetTrack fail, which is how the tests get a track without a name.
  std::map<int64_t, Json> tracks;  // index -> track map
  // What GetClipNotes answers. AddNotes and RemoveNotes do not touch it, so a tool that reads the
  // clip again sees the same notes whatever it has written or removed since.
  Json clip_notes = Json::array();
  // Each scripted status holds for every later call of its operation until a test changes it;
  // there is no refusing once and then accepting.
  Status get_notes_status = Status::Ok();
  Status add_status = Status::Ok();
  Status create_status = Status::Ok();
  Json clip_slots = Json::array();  // what GetClips answers
  Result<Json> raw_reply = Json{{"status", "ok"}};
  std::vector<Json> added;  // the note list of each AddNotes
  std::vector<double> clip_lengths;
  Json last_raw_params;

  bool creates_clips = true;  // false: a DAW that makes no clips itself, as FL Studio

  // Every capability other than can_create_clips is reported as present, so only the clip-creating
  // branch of a tool can be switched from here.
  bool HasCapability(const std::string& name) const override { return name != "can_create_clips" || creates_clips; }
  // The notes are stored before the status is returned, so a refused write still counts in
  // `added`. The quantize failure test needs this to tell one attempted write from two.
  Status AddNotes(Ctx, int64_t track, int64_t clip, const Json& notes) override {
    calls.push_back(fmt::format("AddNotes {} {}", track, clip));
    added.push_back(notes);
    return add_status;
  }
  // Records the length twice: as text for the call list, where 4.0 reads "4", and as a double in
  // clip_lengths for numeric comparison. A refused create is recorded as well.
  Status CreateClip(Ctx, int64_t track, int64_t clip, double length) override {
    calls.push_back(fmt::format("CreateClip {} {} {}", track, clip, FormatDouble(length)));
    clip_lengths.push_back(length);
    return create_status;
  }
  Result<Json> GetClips(Ctx, int64_t track) override {
    calls.push_back(fmt::format("GetClips {}", track));
    return clip_slots;
  }
  Result<Json> GetClipNotes(Ctx, int64_t track, int64_t clip) override {
    calls.push_back(fmt::format("GetClipNotes {} {}", track, clip));
    // The call is already logged and the error wins over clip_notes, so a test may script both and
    // still see the failure path.
    if (!get_notes_status.ok()) return get_notes_status.error();
    return clip_notes;
  }
  Result<Json> GetTrack(Ctx, int64_t track) override {
    calls.push_back(fmt::format("GetTrack {}", track));
    auto it = tracks.find(track);
    // Only the lookup of the name fails: a generator that has written its notes still succeeds and
    // calls the track by its index, as in "Track 5".
    if (it == tracks.end()) return Error("no such track");
    return it->second;
  }
  Result<Json> GetTracks(Ctx) override {
    calls.push_back("GetTracks");
    Json list = Json::array();
    for (const auto& [i, t] : tracks) list.push_back(t);
    return list;
  }
  Result<Json> SendRawCommand(Ctx, const std::string& command, const Json& params) override {
    calls.push_back("Raw " + command);
    last_raw_params = params;
    return raw_reply;
  }

  Status remove_status = Status::Ok();
  // Logs the beat range and answers remove_status; the range is checked through the log, since no
  // notes are really taken away.
  Status RemoveNotes(Ctx, int64_t track, int64_t clip, double from, double to) override {
    calls.push_back(fmt::format("RemoveNotes {} {} {} {}", track, clip, FormatDouble(from), FormatDouble(to)));
    return remove_status;
  }

  Error Unused() override { return No(); }

 private:
  static Error No() { return Error("not used by the creative tools"); }
};

using FakeSession = testing::FakeSession<FakeCommander>;

// pitch, start, duration, velocity of one written note map.
using N = std::tuple<int64_t, double, double, int64_t>;

// Reduces written notes to comparable tuples in the order they were written. A missing key makes
// at() throw and fails the test, while extra keys such as "mute" are dropped, so those need a
// check of their own. Tuples compare their doubles exactly, without a tolerance.
std::vector<N> Tuples(const Json& maps) {
  std::vector<N> out;
  for (const auto& m : maps) {
    out.emplace_back(m.at("pitch").get<int64_t>(), m.at("start_time").get<double>(), m.at("duration").get<double>(),
                     m.at("velocity").get<int64_t>());
  }
  return out;
}

// Orders by pitch, then start, duration and velocity. Duplicates stay, so comparing two sorted
// lists also catches a note written twice.
std::vector<N> Sorted(std::vector<N> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Builds clip notes as a DAW read would answer them: half a beat each, end to end, at velocity
// 100. {60, 64} gives 60 at beat 0 and 64 at beat 0.5. Pitch and velocity are doubles on purpose,
// so the tools must accept whole numbers in floating form.
Json Melody(const std::vector<int64_t>& pitches) {
  Json notes = Json::array();
  for (size_t i = 0; i < pitches.size(); ++i) {
    notes.push_back({{"pitch", double(pitches[i])}, {"start_time", i * 0.5}, {"duration", 0.5}, {"velocity", 100.0}});
  }
  return notes;
}

// GoogleTest builds a new fixture for each test, so nothing leaks between tests. Within a test,
// the registry is filled once and Reset renews only the DAW and the store.
class CreativeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterCreativeTools(registry_);
    Reset();
  }
  // A fresh DAW and store, for each row of a table.
  void Reset() {
    // A new commander drops the recorded calls, scripted statuses and notes together. The store
    // belongs to the session and outlives it, so its values and its failure switch are cleared
    // separately below.
    session_.daw = std::make_shared<FakeCommander>();
    session_.daw->tracks[0] = {{"index", 0.0}, {"name", "Keys"}};
    session_.daw->tracks[1] = {{"index", 1.0}, {"name", "Bass"}};
    session_.state.values.clear();
    session_.state.fail_set = false;
  }
  // The call with track 0, clip 0 filled in where the tool takes them.
  ToolResult Run(const std::string& tool, Json args) {
    // The defaults are filled in from the tool's own parameter schema: a key is added only when
    // the tool declares it and the caller left it out. get_scales declares neither, so its
    // arguments stay empty; an unknown tool leaves `takes` null and the arguments untouched.
    auto def = registry_.Get(tool);
    const Json* takes = def ? Find(def->parameters, "properties") : nullptr;
    for (const char* key : {"track_index", "clip_index"}) {
      if (!args.contains(key) && takes && takes->contains(key)) args[key] = 0;
    }
    // Two kinds of failure meet here. A result that is not ok means the registry could not execute
    // the tool and fails the test at once; a tool that refuses its arguments returns an ok result
    // with is_error set, which is left for the caller to judge.
    auto r = registry_.Execute(Context::Background(), session_, tool, args);
    EXPECT_TRUE(r.ok()) << tool;
    return r.ok() ? *r : ToolResult::Fail(r.error().text());
  }
  FakeCommander& daw() { return *session_.daw; }
  // Every note handed to the one AddNotes call of a generator.
  std::vector<N> Written() {
    // This expectation does not stop the test, so the next line must still cope with an empty list
    // instead of calling front() on it.
    EXPECT_EQ(daw().added.size(), 1u);
    return daw().added.empty() ? std::vector<N>{} : Tuples(daw().added.front());
  }

  Registry registry_;
  FakeSession session_;
};

// Pins the definitions that clients see: category, required arguments and a few schema entries
// compared as exact JSON text. The required names are compared as an array, so their order counts
// too.
TEST_F(CreativeToolsTest, Definitions) {
  struct Row {
    const char* name;
    std::vector<std::string> required;
  } rows[] = {
      {"generate_drum_pattern", {"track_index", "clip_index"}},
      {"generate_chord_progression", {"track_index", "clip_index", "progression"}},
      {"generate_bass_line", {"track_index", "clip_index"}},
      {"generate_arpeggio", {"track_index", "clip_index"}},
      {"generate_euclidean_rhythm", {"track_index", "clip_index", "hits", "steps"}},
      {"get_scales", {}},
      {"harmonize_melody", {"track_index", "clip_index"}},
  };
  for (const auto& r : rows) {
    auto def = registry_.Get(r.name);
    ASSERT_TRUE(def) << r.name;
    EXPECT_EQ(def->category, "creative");
    EXPECT_EQ(def->required_capability, "");
    EXPECT_EQ(def->parameters["type"], "object");
    // A tool without required arguments must leave the "required" key out altogether, not give an
    // empty array, and its properties must be an empty object.
    if (r.required.empty()) {
      EXPECT_FALSE(def->parameters.contains("required")) << r.name;
      EXPECT_EQ(def->parameters["properties"], Json::object());
    } else {
      EXPECT_EQ(def->parameters["required"], Json(r.required)) << r.name;
      EXPECT_EQ(def->parameters["properties"]["track_name"]["description"],
                "Expected track name for verification (optional)");
    }
  }
  auto euclid = registry_.Get("generate_euclidean_rhythm")->parameters["properties"];
  EXPECT_EQ(WriteJson(euclid["steps"]), R"({"description":"Total steps","maximum":64,"minimum":2,"type":"integer"})");
  auto drums = registry_.Get("generate_drum_pattern")->parameters["properties"];
  EXPECT_EQ(WriteJson(drums["swing"]),
            R"x({"description":"Swing amount (0.0-1.0)","maximum":1,"minimum":0,"type":"number"})x");
  EXPECT_EQ(drums["track_index"]["description"], "Track index with drum instrument (at most 10000)");
  EXPECT_EQ(drums["clip_length"]["maximum"], 4000);
}

// The list must be sorted and `count` must agree with it, so adding a scale means changing both
// the names and the 20 here.
TEST_F(CreativeToolsTest, GetScalesListsTwentySortedNames) {
  auto r = Run("get_scales", Json::object());
  EXPECT_FALSE(r.is_error);
  const std::vector<std::string> names = {
      "aeolian",        "arabic",          "blues",      "chromatic",     "diminished",       "dorian",
      "harmonic_minor", "hungarian_minor", "japanese",   "locrian",       "lydian",           "major",
      "melodic_minor",  "minor",           "mixolydian", "natural_minor", "pentatonic_major", "pentatonic_minor",
      "phrygian",       "whole_tone"};
  EXPECT_EQ(r.data, (Json{{"count", 20}, {"scales", names}}));
  // rfind with position 0 can match only at the start, which makes this a prefix test: it pins the
  // two-space indentation and the key order of the text without repeating all the names.
  EXPECT_EQ(r.content.rfind("{\n  \"count\": 20,\n  \"scales\": [\n    \"aeolian\",", 0), 0u) << r.content;
  EXPECT_TRUE(daw().calls.empty());
}

// Follows one successful write from end to end. Two hits on two steps fill the default four beats,
// so the reply tells of 2 notes in 1 bar. The clip is created before the notes go in, and the
// track's name is looked up only after the write.
TEST_F(CreativeToolsTest, WriterAnswerAndCallsForTwoNotesOnNamedTrack) {
  auto r = Run("generate_euclidean_rhythm", {{"track_index", 1}, {"hits", 2}, {"steps", 2}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content,
            "{\n  \"bar_count\": 1,\n  \"clip\": 0,\n  \"clip_length\": 4,\n  \"note_count\": 2,\n  \"status\": "
            "\"ok\",\n  \"track\": 1,\n"
            "  \"track_name\": \"Track 1 (Bass)\"\n}");
  EXPECT_EQ(daw().calls, (std::vector<std::string>{"CreateClip 1 0 4", "AddNotes 1 0", "GetTrack 1"}));
  // Exactly the four note keys go to the DAW.
  for (const auto& m : daw().added.at(0)) {
    EXPECT_EQ(m.size(), 4u);
    // The DAW must get JSON integers here, not whole-valued doubles such as 36.0.
    EXPECT_TRUE(m["pitch"].is_number_integer() && m["velocity"].is_number_integer());
  }
}

// One commander serves the whole test: the create stays refused throughout, and each step changes
// what the slot list or the capability says about it.
TEST_F(CreativeToolsTest, WriterFailuresAndUnnamedTrack) {
  // A refused create goes on into the clip the DAW shows in the slot, and only there.
  daw().create_status = Error("REFUSED");
  // The generators write to clip 0 by default, and the only clip listed sits in slot 1, so there
  // is nothing in the target slot to fall back on.
  daw().clip_slots = Json::array({{{"index", 1.0}}});
  const std::vector<std::pair<std::string, Json>> generators = {
      {"generate_arpeggio", Json::object()},
      {"generate_bass_line", Json::object()},
      {"generate_drum_pattern", Json::object()},
      {"generate_euclidean_rhythm", {{"hits", 1}, {"steps", 4}}},
      {"generate_chord_progression", {{"progression", "I"}}},
  };
  for (auto [tool, args] : generators) {
    daw().calls.clear();
    args["track_index"] = 5;
    auto r = Run(tool, args);
    EXPECT_TRUE(r.is_error) << tool;
    EXPECT_EQ(r.content, "Failed to create clip: REFUSED; no notes were written") << tool;
    // The slots are asked for only after the refusal, and no AddNotes follows when the wanted slot
    // is missing from the answer.
    EXPECT_EQ(daw().calls, (std::vector<std::string>{"CreateClip 5 0 4", "GetClips 5"})) << tool;
  }
  // A DAW that makes no clips writes the notes into the pattern the write names.
  daw().creates_clips = false;
  daw().calls.clear();
  EXPECT_FALSE(Run("generate_euclidean_rhythm", {{"track_index", 5}, {"hits", 1}, {"steps", 4}}).is_error);
  // Without the capability the refused create is passed over and GetClips is not called, since the
  // notes go to the pattern directly.
  EXPECT_EQ(daw().calls, (std::vector<std::string>{"CreateClip 5 0 4", "AddNotes 5 0", "GetTrack 5"}));
  daw().creates_clips = true;
  // Slot 0 is listed second, so the tool has to match on "index" and not on the position in the
  // list. The entry has no length, which is why the reply may not state one.
  daw().clip_slots = Json::array({{{"index", 1.0}}, {{"index", 0.0}}});
  auto r = Run("generate_euclidean_rhythm", {{"track_index", 5}, {"hits", 1}, {"steps", 4}});
  EXPECT_FALSE(r.is_error) << "notes join the clip already in the slot";
  EXPECT_EQ(r.data["track_name"], "Track 5");
  EXPECT_TRUE(r.data["existing_clip"].get<bool>());
  EXPECT_FALSE(r.data.contains("clip_length")) << "a length the DAW did not give is not claimed: " << r.content;

  // The clip in the slot is the one described; a part longer than it is refused unwritten.
  struct ExistingRow {
    double clip_length;  // of the clip already in slot 0
    std::string tool;
    std::string args;    // the generator's arguments besides the track
    std::string create;  // the create that was refused
    std::string answer;  // the reply's clip_length and bar_count, or the refusal
  } existing[] = {
      {8, "generate_euclidean_rhythm", R"({"hits":1,"steps":4})", "CreateClip 5 0 4", "8 2"},
      {8, "generate_drum_pattern", R"({"clip_length":8})", "CreateClip 5 0 8", "8 2"},
      {4, "generate_drum_pattern", R"({"clip_length":16})", "CreateClip 5 0 16",
       "Failed to create clip: REFUSED; slot 0 already holds a clip of 4 beats, and the part's notes reach beat 15.7: "
       "those past its end would never be heard (choose an empty slot, or lengthen that clip first); no notes were "
       "written"},
  };
  // The `answer` column has two forms: text starting with "Failed" is the whole refusal, anything
  // else is the reply's clip length and bar count. In the first row a 4-beat part lands in an
  // 8-beat clip and the reply says "8 2", the clip's size and not the part's. In the last row the
  // final drum hit starts at beat 15.5 and lasts 0.2, so the part reaches 15.7 and cannot fit 4
  // beats.
  for (const auto& row : existing) {
    daw().calls.clear();
    daw().clip_slots = Json::array({{{"index", 0.0}, {"length", row.clip_length}}});
    Json args = Json::parse(row.args);
    args["track_index"] = 5;
    r = Run(row.tool, args);
    if (row.answer.starts_with("Failed")) {
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(r.content, row.answer);
      EXPECT_EQ(daw().calls, (std::vector<std::string>{row.create, "GetClips 5"}));
      continue;
    }
    ASSERT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(FormatDouble(r.data["clip_length"].get<double>()) + " " + std::to_string(r.data["bar_count"].get<int>()),
              row.answer)
        << row.args;
    EXPECT_TRUE(r.data["existing_clip"].get<bool>());
  }
  // Puts back the clip without a length, so the refused create is passed over once more and the
  // next step gets as far as AddNotes.
  daw().clip_slots = Json::array({{{"index", 1.0}}, {{"index", 0.0}}});

  daw().add_status = Error("not connected to Ableton: refused");
  r = Run("generate_euclidean_rhythm", {{"hits", 1}, {"steps", 4}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, "Failed to write notes: not connected to Ableton: refused; nothing went in before it");
  // A failed call carries text only; no half-filled data may suggest that notes exist.
  EXPECT_TRUE(r.data.is_null());
}

TEST_F(CreativeToolsTest, ArpeggioGolden) {
  // Expands one pass of a pattern to `count` evenly spaced notes, wrapping by index. With {60, 64,
  // 67} and 16 notes at 0.25, the last one has index 15, and 15 % 3 = 0 gives pitch 60 at beat
  // 3.75.
  auto cycle = [](std::vector<int64_t> pitches, size_t count, double step, double dur, int64_t vel) {
    std::vector<N> out;
    for (size_t i = 0; i < count; ++i) out.emplace_back(pitches[i % pitches.size()], i * step, dur, vel);
    return out;
  };
  // Notes sound for nine tenths of their step (0.25 gives 0.225) and are cut at the clip's end:
  // with steps of 1.5 the third starts at beat 3 and keeps 1 beat instead of 1.35. Up_down does
  // not repeat its turning notes, so six tones make a cycle of ten. Lengths of 0.5, 1 and 5 beats
  // become clips of 4, 4 and 8.
  struct Row {
    const char* name;
    Json args;
    std::vector<N> want;
    double clip_length;
  } rows[] = {
      // The key's triad over octave_range octaves (2 by default).
      {"defaults", Json::object(), cycle({60, 64, 67, 72, 76, 79}, 16, 0.25, 0.225, 90), 4},
      {"up_down", {{"pattern", "up_down"}}, cycle({60, 64, 67, 72, 76, 79, 76, 72, 67, 64}, 16, 0.25, 0.225, 90), 4},
      {"down", {{"pattern", "down"}}, cycle({79, 76, 72, 67, 64, 60}, 16, 0.25, 0.225, 90), 4},
      {"range 1", {{"octave_range", 1}}, cycle({60, 64, 67}, 16, 0.25, 0.225, 90), 4},
      {"range 4",
       {{"octave_range", 4}},
       cycle({60, 64, 67, 72, 76, 79, 84, 88, 91, 96, 100, 103}, 16, 0.25, 0.225, 90),
       4},
      // Short scales arpeggiate the minor or major key's triad, not neighbouring steps.
      {"A minor pentatonic",
       {{"root", "A"}, {"scale_name", "pentatonic_minor"}},
       cycle({69, 72, 76, 81, 84, 88}, 16, 0.25, 0.225, 90),
       4},
      {"A major pentatonic, one octave",
       {{"root", "A"}, {"scale_name", "pentatonic_major"}, {"octave_range", 1}},
       cycle({69, 73, 76}, 16, 0.25, 0.225, 90),
       4},
      {"A blues, one octave",
       {{"root", "A"}, {"scale_name", "blues"}, {"octave_range", 1}},
       cycle({69, 72, 76}, 16, 0.25, 0.225, 90),
       4},
      // The clip keeps its whole bars; a note reaching past the end is cut there.
      {"long notes", {{"note_length", 8}}, {{60, 0, 4, 90}}, 4},
      {"last note runs past the clip",
       {{"note_length", 1.5}, {"octave_range", 1}},
       {{60, 0, 1.35, 90}, {64, 1.5, 1.35, 90}, {67, 3, 1, 90}},
       4},
      {"clip_length rounded up to a bar",
       {{"root", "A"}, {"scale_name", "minor"}, {"velocity", 1}, {"clip_length", 1}, {"octave_range", 1}},
       cycle({69, 72, 76}, 16, 0.25, 0.225, 1),
       4},
      {"clip_length of five beats is two bars",
       {{"clip_length", 5}, {"octave_range", 1}, {"note_length", 1}},
       cycle({60, 64, 67}, 8, 1, 0.9, 90),
       8},
      {"empty strings take defaults",
       {{"root", ""}, {"scale_name", ""}, {"clip_length", 0.5}, {"octave_range", 1}},
       cycle({60, 64, 67}, 16, 0.25, 0.225, 90),
       4},
  };
  for (const auto& r : rows) {
    Reset();
    auto res = Run("generate_arpeggio", r.args);
    ASSERT_FALSE(res.is_error) << r.name << ": " << res.content;
    // Compared unsorted, because the order of the notes is what distinguishes up, down and
    // up_down.
    EXPECT_EQ(Written(), r.want) << r.name;
    // Must stop the test on a mismatch, as the next line reads the first element.
    ASSERT_EQ(daw().clip_lengths.size(), 1u);
    EXPECT_DOUBLE_EQ(daw().clip_lengths[0], r.clip_length) << r.name;
  }
}

// Notes that do not divide the bar still leave a clip of whole bars with nothing past its end;
// "random" draws every note from the chord's tones.
TEST_F(CreativeToolsTest, ArpeggioClipsEndOnTheBar) {
  for (const char* pattern : {"up", "random"}) {
    Reset();
    // Steps of 0.3 do not divide 4 beats: starts run from 0 to 13 * 0.3 = 3.9, which makes 14
    // notes. The last would sound until 4.17 and has to be cut at 4.
    auto res = Run("generate_arpeggio", {{"note_length", 0.3}, {"pattern", pattern}, {"octave_range", 2}});
    ASSERT_FALSE(res.is_error) << res.content;
    ASSERT_EQ(daw().clip_lengths, std::vector<double>{4});
    EXPECT_EQ(res.data["clip_length"], 4.0);
    EXPECT_EQ(res.data["bar_count"], 1);
    auto notes = Written();
    ASSERT_EQ(notes.size(), 14u) << pattern;
    for (const auto& [pitch, start, duration, velocity] : notes) {
      // The small tolerance absorbs rounding, since 0.3 has no exact binary form and the sum may
      // land a hair past 4.
      EXPECT_LE(start + duration, 4 + 1e-9) << pattern;
      EXPECT_TRUE(pitch == 60 || pitch == 64 || pitch == 67 || pitch == 72 || pitch == 76 || pitch == 79) << pitch;
    }
  }
  for (const Json& bad : {Json{{"pattern", "order"}}, Json{{"octave_range", 0}}, Json{{"clip_length", -4}}}) {
    Reset();
    auto res = Run("generate_arpeggio", bad);
    EXPECT_TRUE(res.is_error) << bad;
    // Looking up the track's name is tolerated for these refusals, but creating a clip or adding
    // notes is not.
    EXPECT_TRUE(daw().calls.empty() || daw().calls == std::vector<std::string>{"GetTrack 0"}) << bad;
  }
}

// Chords are stacked upwards from their own root without inversions: in C major V is 67, 71, 74
// and IV is 65, 69, 72. By default each takes 4 beats and sounds for 3.6 of them, so four chords
// fill 16 beats.
TEST_F(CreativeToolsTest, ChordProgressionGolden) {
  auto r = Run("generate_chord_progression", {{"progression", "I-V-vi-IV"}});
  ASSERT_FALSE(r.is_error) << r.content;
  std::vector<N> want = {{60, 0, 3.6, 90}, {64, 0, 3.6, 90},  {67, 0, 3.6, 90},  {67, 4, 3.6, 90},
                         {71, 4, 3.6, 90}, {74, 4, 3.6, 90},  {69, 8, 3.6, 90},  {72, 8, 3.6, 90},
                         {76, 8, 3.6, 90}, {65, 12, 3.6, 90}, {69, 12, 3.6, 90}, {72, 12, 3.6, 90}};
  EXPECT_EQ(Written(), want);
  EXPECT_EQ(r.data["note_count"], 12);
  // The chords' span rounded up to whole bars: the clip loops with every other 4/4 clip.
  EXPECT_EQ(daw().calls.at(0), "CreateClip 0 0 16");
  EXPECT_EQ(r.data["clip_length"], 16.0);
  EXPECT_EQ(r.data["bar_count"], 4);

  struct Row {
    const char* name;
    Json args;
    size_t notes;
    double first_duration;
    int64_t velocity;
  } rows[] = {
      {"blanks split too", {{"progression", "I V vi IV"}}, 12, 3.6, 90},
      {"dashes with blanks", {{"progression", "I - V - vi - IV"}}, 12, 3.6, 90},
      {"empty progression", {{"progression", ""}}, 0, 0, 0},
      {"velocity as given", {{"progression", "ii"}, {"velocity", 127}, {"note_length", 2}}, 3, 1.8, 127},
  };
  // Blanks, dashes and a mix of both must split into the same four chords, hence the 12 notes in
  // each of the first two rows.
  for (const auto& row : rows) {
    Reset();
    auto res = Run("generate_chord_progression", row.args);
    ASSERT_FALSE(res.is_error) << row.name << ": " << res.content;
    auto notes = Written();
    ASSERT_EQ(notes.size(), row.notes) << row.name;
    EXPECT_EQ(res.data["note_count"], row.notes);
    // Written() has already required exactly one AddNotes call, so an empty progression is
    // expected to hand over an empty list and not to skip the write. There is no first note to
    // look at after this point.
    if (row.notes == 0) {
      EXPECT_EQ(daw().clip_lengths.at(0), 4) << "an empty write still asks for a 4-beat clip";
      continue;
    }
    EXPECT_DOUBLE_EQ(std::get<2>(notes[0]), row.first_duration) << row.name;
    EXPECT_EQ(std::get<3>(notes[0]), row.velocity) << row.name;
  }
}

TEST_F(CreativeToolsTest, BassDrumsAndEuclideanGolden) {
  // The C minor scale climbing one octave from 36 to 48, a step every half beat. Notes on the beat
  // have velocity 100 and those between beats 95.
  std::vector<N> walking = {{36, 0, 0.45, 100}, {38, 0.5, 0.45, 95}, {39, 1, 0.45, 100}, {41, 1.5, 0.45, 95},
                            {43, 2, 0.45, 100}, {44, 2.5, 0.45, 95}, {46, 3, 0.45, 100}, {48, 3.5, 0.45, 95}};
  std::vector<N> basic_drums;
  // Three voices over one bar: 36 on all four beats, 38 on beats 1 and 3 counted from 0, and 42 on
  // every half beat at velocity 95, 14 notes in all.
  for (double t : {0.0, 1.0, 2.0, 3.0}) basic_drums.emplace_back(36, t, 0.2, 100);
  for (double t : {1.0, 3.0}) basic_drums.emplace_back(38, t, 0.2, 100);
  for (int i = 0; i < 8; ++i) basic_drums.emplace_back(42, i * 0.5, 0.2, 95);

  // The euclidean rows divide 4 beats by the step count, and a hit sounds for 0.8 of a step. With
  // 8 steps of 0.5 beats, 3 hits fall on steps 0, 3 and 6, so beats 0, 1.5 and 3. Rotation by 1
  // moves the hits one step earlier and wraps the first: steps 2, 5 and 7, so beats 1, 2.5 and
  // 3.5.
  struct Row {
    const char* name;
    const char* tool;
    Json args;
    std::vector<N> want;  // compared as a multiset
  } rows[] = {
      {"walking bass in C minor", "generate_bass_line", {{"pattern_type", "walking"}}, walking},
      {"default bass",
       "generate_bass_line",
       Json::object(),
       {{36, 0, 0.8, 100}, {36, 1, 0.8, 100}, {36, 2, 0.8, 100}, {36, 3, 0.8, 100}}},
      {"default drums", "generate_drum_pattern", Json::object(), basic_drums},
      {"euclid 3 of 8",
       "generate_euclidean_rhythm",
       {{"hits", 3}, {"steps", 8}},
       {{36, 0, 0.4, 100}, {36, 1.5, 0.4, 100}, {36, 3, 0.4, 100}}},
      {"euclid 3 of 16, pitch",
       "generate_euclidean_rhythm",
       {{"hits", 3}, {"steps", 16}, {"pitch", 42}},
       {{42, 0, 0.2, 100}, {42, 1.25, 0.2, 100}, {42, 2.5, 0.2, 100}}},
      {"euclid rotated",
       "generate_euclidean_rhythm",
       {{"hits", 3}, {"steps", 8}, {"rotation", 1}},
       {{36, 1, 0.4, 100}, {36, 2.5, 0.4, 100}, {36, 3.5, 0.4, 100}}},
      {"euclid 64 of 64",
       "generate_euclidean_rhythm",
       {{"hits", 64}, {"steps", 64}, {"velocity", 1}},
       [] {
         std::vector<N> v;
         for (int i = 0; i < 64; ++i) v.emplace_back(36, i * 0.0625, 0.05, 1);
         return v;
       }()},
  };
  for (const auto& r : rows) {
    Reset();
    auto res = Run(r.tool, r.args);
    ASSERT_FALSE(res.is_error) << r.name << ": " << res.content;
    // Both sides are sorted, so a generator may write voice by voice or beat by beat; only the set
    // of notes and their number are fixed.
    EXPECT_EQ(Sorted(Written()), Sorted(r.want)) << r.name;
  }
}

// Checks properties instead of full note lists: which pitches occur, that the clip is rounded up
// to whole bars (6 and 4.17 beats both become 8), and that no note sounds past its end.
TEST_F(CreativeToolsTest, BassLinesKeepWholeBarsAndTheKeysTriad) {
  struct Row {
    const char* name;
    Json args;
    std::vector<int64_t> pitches;  // every pitch played, in any order
    double clip;
  } rows[] = {
      {"arpeggiated in A minor pentatonic",
       {{"pattern_type", "arpeggiated"}, {"root", "A"}, {"scale_name", "pentatonic_minor"}, {"clip_length", 6}},
       {45, 48, 52},
       8},
      {"arpeggiated in A major pentatonic",
       {{"pattern_type", "arpeggiated"}, {"root", "A"}, {"scale_name", "pentatonic_major"}},
       {45, 49, 52},
       4},
      {"syncopated over 4.17 beats",
       {{"pattern_type", "syncopated"}, {"clip_length", 4.17}},
       {36, 38, 39, 41, 43, 44},
       8},
  };
  for (const auto& row : rows) {
    Reset();
    auto res = Run("generate_bass_line", row.args);
    ASSERT_FALSE(res.is_error) << row.name << ": " << res.content;
    EXPECT_EQ(daw().clip_lengths, std::vector<double>{row.clip}) << row.name;
    std::set<int64_t> played;
    for (const auto& [pitch, start, duration, velocity] : Written()) {
      played.insert(pitch);
      EXPECT_LE(start + duration, row.clip + 1e-9) << row.name;
    }
    // Equality of the two sets works both ways: a pitch outside the list fails, and so does a
    // listed pitch that is never played.
    EXPECT_EQ(played, std::set<int64_t>(row.pitches.begin(), row.pitches.end())) << row.name;
  }
}

// Bad arguments must be refused before the DAW or the store is touched. Texts starting with "Tool"
// come from checking an argument against its declared type and range; the others come from the
// tool's own checks, which cover what depends on several arguments or on music theory.
TEST_F(CreativeToolsTest, RefusalsReachNoDaw) {
  const std::string kNoteHint = " (a letter A-G with an optional # or b, no octave)";
  const std::string kScaleHint = " (get_scales lists the scale names)";
  // Built from the theory library's own constant, so this hint follows the list of numeral
  // spellings, while the two hints above are repeated by hand and must be kept in step with the
  // messages.
  const std::string kNumeralHint = " (" + std::string(music::kNumeralSpellings) + ")";
  // Some rows combine limits. A clip_length of 4000 is within its own range, but at the default
  // step of 0.25 it asks for 16000 notes, over the 4096 allowed. Four chords of 1000.5 beats are
  // each in range, yet together last 4002. An empty progression does not excuse a bad root: the
  // key is still checked.
  struct Row {
    const char* tool;
    Json args;
    std::string want;
  } rows[] = {
      {"generate_arpeggio", {{"note_length", 0}}, "note_length must be greater than 0 (got 0)"},
      {"generate_arpeggio", {{"note_length", -0.5}}, "note_length must be greater than 0 (got -0.5)"},
      {"generate_arpeggio",
       {{"note_length", "fast"}},
       R"(Tool "generate_arpeggio": note_length must be a number, got the string "fast")"},
      {"generate_arpeggio",
       {{"octave_range", -20}},
       "Tool \"generate_arpeggio\": octave_range must be at least 1, got the number -20"},
      {"generate_arpeggio",
       {{"velocity", 128}},
       "Tool \"generate_arpeggio\": velocity must be at most 127, got the number 128"},
      {"generate_chord_progression",
       {{"progression", nullptr}},
       "Tool \"generate_chord_progression\": progression must be a string, got null"},
      {"generate_chord_progression",
       {{"progression", "ii"}, {"velocity", "x"}},
       R"(Tool "generate_chord_progression": velocity must be an integer, got the string "x")"},
      {"generate_drum_pattern",
       {{"style", "polka"}},
       R"(Tool "generate_drum_pattern": style must be one of "basic", "house", "hiphop", "dnb", "trap", "jazz", )"
       R"("rock", "latin", got the string "polka")"},
      {"generate_arpeggio",
       {{"clip_length", 4000}},
       "Refusing to generate more than 4096 notes in one call; use a shorter clip_length or a longer note_length"},
      {"generate_arpeggio",
       {{"clip_length", 1e12}},
       "Tool \"generate_arpeggio\": clip_length must be at most 4000, got the number 1000000000000"},
      {"generate_drum_pattern",
       {{"clip_length", 1e308}},
       "Tool \"generate_drum_pattern\": clip_length must be at most 4000, got the number 1e+308"},
      {"generate_arpeggio",
       {{"note_length", 1e-300}},
       "Refusing to generate more than 4096 notes in one call; use a shorter clip_length or a longer note_length"},
      {"generate_arpeggio", {{"root", "H"}}, "Failed to get scale: unknown note name: H" + kNoteHint},
      {"generate_arpeggio", {{"scale_name", "bebop"}}, "Failed to get scale: unknown scale: bebop" + kScaleHint},
      {"generate_chord_progression",
       {{"progression", "I-V"}, {"note_length", 0}},
       "note_length must be greater than 0 (got 0)"},
      {"generate_chord_progression",
       {{"progression", "I-bVIII-IV"}},
       "Failed to parse progression: chord \"bVIII\": unknown roman numeral \"VIII\"" + kNumeralHint},
      {"generate_chord_progression",
       {{"progression", "I-V/V"}},
       "Failed to parse progression: chord \"V/V\": cannot read \"/V\" after \"V\"" + kNumeralHint},
      {"generate_chord_progression",
       {{"progression", "I-V"}, {"root", "F#4"}},
       "Failed to parse progression: unknown note name: F#4" + kNoteHint},
      {"generate_chord_progression",
       {{"progression", ""}, {"root", "H"}},
       "Failed to parse progression: unknown note name: H" + kNoteHint},
      {"generate_chord_progression",
       {{"progression", "I-V"}, {"scale_name", "bebop"}},
       "Failed to parse progression: unknown scale: bebop" + kScaleHint},
      {"generate_bass_line", {{"root", "H"}}, "Failed to generate bass line: unknown note name: H" + kNoteHint},
      {"generate_bass_line",
       {{"scale_name", "bebop"}},
       "Failed to generate bass line: unknown scale: bebop" + kScaleHint},
      {"harmonize_melody", {{"scale_name", "bebop"}}, "Failed to harmonize melody: unknown scale: bebop" + kScaleHint},
      {"harmonize_melody",
       {{"action", "quantize_to_scale"}, {"root", "Cbb"}},
       "Failed to quantize to scale: unknown note name: Cbb" + kNoteHint},
      {"generate_euclidean_rhythm",
       {{"hits", 3}, {"steps", -1}},
       "Tool \"generate_euclidean_rhythm\": steps must be at least 2, got the number -1"},
      {"generate_euclidean_rhythm",
       {{"hits", 3}, {"steps", 65}},
       "Tool \"generate_euclidean_rhythm\": steps must be at most 64, got the number 65"},
      {"generate_euclidean_rhythm",
       {{"hits", 3}, {"steps", 1e18}},
       "Tool \"generate_euclidean_rhythm\": steps must be at most 64, got the number 1000000000000000000"},
      {"generate_euclidean_rhythm",
       {{"hits", 65}, {"steps", 64}},
       "Tool \"generate_euclidean_rhythm\": hits must be at most 64, got the number 65"},
      // The chords together fit the clip ceiling, as each chord's length does.
      {"generate_chord_progression",
       {{"progression", "I-V-vi-IV"}, {"note_length", 1000.5}},
       "4 chords of 1000.5 beats last 4002 beats, past the 4000 beats a generated clip holds; use fewer chords or a "
       "shorter note_length (nothing was written)"},
      {"generate_chord_progression",
       {{"progression", "I"}, {"note_length", 100000}},
       "Tool \"generate_chord_progression\": note_length must be at most 4000, got the number 100000"},
  };
  for (const auto& r : rows) {
    Reset();
    auto res = Run(r.tool, r.args);
    EXPECT_TRUE(res.is_error) << r.tool << " " << r.args;
    EXPECT_EQ(res.content, r.want) << r.tool << " " << r.args;
    EXPECT_TRUE(res.data.is_null());
    // This also covers harmonize_melody, which must reject a bad key before it reads the clip's
    // notes.
    EXPECT_TRUE(daw().calls.empty()) << r.tool << " " << r.args;
    EXPECT_TRUE(session_.state.values.empty()) << r.tool << " " << r.args << ": no snapshot either";
  }
}

// What the generators refuse is what their descriptions say: a clip of at most 4000 beats
// holding at most 4096 notes.
TEST_F(CreativeToolsTest, GeneratorDescriptionsStateTheCeilingsTheyHold) {
  // The limits appear both as numbers in the schema and as prose in the descriptions. Changing a
  // ceiling means changing both, and this loop fails if the words are left behind.
  for (const char* tool : {"generate_drum_pattern", "generate_bass_line", "generate_arpeggio"}) {
    const Json& clip_length = registry_.Get(tool)->parameters["properties"]["clip_length"];
    EXPECT_EQ(clip_length["maximum"], 4000) << tool;
    const std::string text = clip_length["description"];
    EXPECT_NE(text.find("at most 4096 generated notes"), std::string::npos) << tool << ": " << text;
    EXPECT_NE(text.find("at most 4000"), std::string::npos) << tool << ": " << text;
  }
  const Json& note_length = registry_.Get("generate_chord_progression")->parameters["properties"]["note_length"];
  EXPECT_EQ(note_length["maximum"], 4000);
  EXPECT_NE(note_length["description"].get<std::string>().find("the chords together last at most 4000 beats"),
            std::string::npos);
  // A progression that fills the ceiling exactly is written.
  std::string text;
  // 1000 chords of 4 beats last exactly 4000 beats. They make 3000 notes and stay below the cap of
  // 1024 chords, so only the length limit is met at its edge.
  for (int i = 0; i < 1000; ++i) text += "I ";
  auto r = Run("generate_chord_progression", {{"progression", text}, {"note_length", 4}});
  EXPECT_FALSE(r.is_error) << r.content;
}

TEST_F(CreativeToolsTest, ChordProgressionRefusesMoreChordsThanTheCap) {
  std::string text;
  // One chord more than the cap. At the default 4 beats these would also last 4100 beats, over the
  // length ceiling, so the expected text shows that the chord count is refused first.
  for (int i = 0; i < 1025; ++i) text += "I ";
  auto r = Run("generate_chord_progression", {{"progression", text}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, "Failed to parse progression: progression has more than 1024 chords");
  EXPECT_TRUE(daw().calls.empty());
}

// The name check guards against writing to the wrong track after the layout has changed, so it
// must come before anything that reads or writes notes.
TEST_F(CreativeToolsTest, WrongTrackNameStopsEveryNoteTool) {
  for (const char* tool : {"generate_drum_pattern", "generate_chord_progression", "generate_bass_line",
                           "generate_arpeggio", "generate_euclidean_rhythm", "harmonize_melody"}) {
    Reset();
    Json args = {{"track_index", 0}, {"track_name", "Bass"}};
    // These two tools have required arguments; without them the call would be refused for that
    // reason and never reach the name check.
    if (std::string(tool) == "generate_chord_progression") args["progression"] = "I";
    if (std::string(tool) == "generate_euclidean_rhythm") args.update({{"hits", 1}, {"steps", 4}});
    auto r = Run(tool, args);
    EXPECT_TRUE(r.is_error) << tool;
    EXPECT_EQ(r.content,
              "Track 0 is \"Keys\", not \"Bass\". Did you mean track 1? Call get_tracks to verify current layout.")
        << tool;
    // GetTracks is asked only to find where the expected name lives now, here track 1. No clip
    // call may follow.
    EXPECT_EQ(daw().calls, (std::vector<std::string>{"GetTrack 0", "GetTracks"})) << tool;
  }
  // A matching name lets the call through.
  daw().calls.clear();
  // Lower-case "bass" against the track's "Bass": the comparison ignores case.
  auto ok = Run("generate_bass_line", {{"track_index", 1}, {"track_name", "bass"}});
  EXPECT_FALSE(ok.is_error) << ok.content;
}

// In C major the third above 60, 64 and 67 is 64, 67 and 71. The fourth melody note, 61, is not in
// the scale and gets no harmony, so four notes yield three. Harmony notes keep the start and
// duration of their melody note but are softer, 90 against 100.
TEST_F(CreativeToolsTest, HarmonizeAddsOnlyHarmonyNotes) {
  daw().clip_notes = Melody({60, 64, 67, 61});
  auto r = Run("harmonize_melody", Json::object());
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content, "Added 3 harmony notes (interval=3, scale=C major) to Track 0 (Keys), clip 0");
  EXPECT_TRUE(r.data.is_null());
  EXPECT_EQ(Tuples(daw().added.at(0)), (std::vector<N>{{64, 0, 0.5, 90}, {67, 0.5, 0.5, 90}, {71, 1, 0.5, 90}}));
  EXPECT_EQ(daw().calls, (std::vector<std::string>{"GetClipNotes 0 0", "AddNotes 0 0", "GetTrack 0"}))
      << "the melody stays; nothing is removed";
  EXPECT_TRUE(session_.state.values.empty()) << "harmonising takes no snapshot";

  // The reply must show the key in its normal form: " g" becomes G and "Natural Minor" becomes
  // natural_minor. From 67 the third in G natural minor is 70, and the fifth in G major is 74.
  struct Row {
    const char* name;
    Json args;
    Json melody;
    std::vector<N> want;
    const char* text;
  } rows[] = {
      {"key named as people write it",
       {{"root", " g"}, {"scale_name", "Natural Minor"}},
       Melody({67}),
       {{70, 0, 0.5, 90}},
       "Added 1 harmony notes (interval=3, scale=G natural_minor) to Track 0 (Keys), clip 0"},
      {"fifth in G",
       {{"root", "G"}, {"interval", 5}},
       Melody({67}),
       {{74, 0, 0.5, 90}},
       "Added 1 harmony notes (interval=5, scale=G major) to Track 0 (Keys), clip 0"},
      {"missing velocity reads 100",
       Json::object(),
       Json::array({{{"pitch", 64.0}, {"start_time", 1.0}, {"duration", 2.0}}}),
       {{67, 1, 2, 90}},
       "Added 1 harmony notes (interval=3, scale=C major) to Track 0 (Keys), clip 0"},
  };
  for (const auto& row : rows) {
    Reset();
    daw().clip_notes = row.melody;
    auto res = Run("harmonize_melody", row.args);
    ASSERT_FALSE(res.is_error) << row.name;
    EXPECT_EQ(res.content, row.text) << row.name;
    EXPECT_EQ(Tuples(daw().added.at(0)), row.want) << row.name;
  }
}

// The three failures run on one commander without a reset, so the call list is compared only after
// the first.
TEST_F(CreativeToolsTest, HarmonizeFailures) {
  auto r = Run("harmonize_melody", Json::object());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, "No notes found in clip");
  EXPECT_EQ(daw().calls, std::vector<std::string>{"GetClipNotes 0 0"});

  daw().get_notes_status = Error("ableton error: no clip in slot");
  r = Run("harmonize_melody", Json::object());
  EXPECT_EQ(r.content, "Failed to get clip notes: ableton error: no clip in slot");

  // The read has to succeed again and the clip has to hold a note, or the tool would stop earlier
  // and the refused AddNotes would never be reached.
  daw().get_notes_status = Status::Ok();
  daw().clip_notes = Melody({60});
  daw().add_status = Error("timeout");
  r = Run("harmonize_melody", Json::object());
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, "Failed to add harmony notes: timeout");
}

// Quantizing replaces the clip's notes, so the order is what protects them: read, save the
// snapshot, remove, then write. 61, 66 and 70 each lie halfway between two scale notes and go to
// the lower one, 60, 65 and 69; 64 is in C major and stays.
TEST_F(CreativeToolsTest, QuantizeSnapshotsRemovesAndReAdds) {
  Json notes = Melody({61, 66, 64, 70});
  // Only the second note gets the key, so the checks at the end can show both that it is carried
  // over and that it is not invented for the others.
  notes[1]["mute"] = true;
  daw().clip_notes = notes;
  auto r = Run("harmonize_melody", {{"action", "quantize_to_scale"}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content, "Quantized 4 notes to C major scale on Track 0 (Keys), clip 0");
  EXPECT_EQ(daw().calls, (std::vector<std::string>{"GetClipNotes 0 0", "GetClipNotes 0 0", "RemoveNotes 0 0 0 10000",
                                                   "AddNotes 0 0", "GetTrack 0"}));
  // The snapshot must hold the notes as they were read, before quantizing; saving the moved
  // pitches would leave nothing to restore.
  EXPECT_EQ(session_.state.values.at("note_snapshot:t0:c0:latest"), WriteJson(notes));
  EXPECT_EQ(session_.state.values.size(), 3u) << "latest, one dated copy and the cleared kept marker";
  EXPECT_EQ(session_.state.values.at("note_snapshot:t0:c0:kept"), "");
  EXPECT_EQ(Tuples(daw().added.at(0)),
            (std::vector<N>{{60, 0, 0.5, 100}, {65, 0.5, 0.5, 100}, {64, 1, 0.5, 100}, {69, 1.5, 0.5, 100}}));
  EXPECT_EQ(daw().added.at(0)[1]["mute"], true) << "a muted note stays muted";
  EXPECT_FALSE(daw().added.at(0)[0].contains("mute"));
}

TEST_F(CreativeToolsTest, QuantizeNeverDestroysWithoutBackupOrAfterFailedRemoval) {
  // The rows follow the order of the steps: each fails one stage, and `calls` shows that nothing
  // after that stage was sent. The two removal errors differ only in their text, so it is the
  // wording "outcome of ... unknown" that turns "Failed to" into "Tried to" in the reply.
  struct Row {
    const char* name;
    bool fail_set;
    Status removal;
    const char* want;
    std::vector<std::string> calls;
  } rows[] = {
      {"snapshot cannot be saved",
       true,
       Status::Ok(),
       "Failed to save note snapshot: failed to save note snapshot: kv set \"note_snapshot:t0:c0:latest\": disk I/O "
       "error; nothing was changed",
       {"GetClipNotes 0 0", "GetClipNotes 0 0"}},
      {"removal refused",
       false,
       Error("clip is locked"),
       "Failed to remove notes before quantizing: clip is locked; no notes were added. The DAW may have removed some "
       "of the clip's notes before refusing: restore_clip_notes brings them back (it clears the clip first)",
       {"GetClipNotes 0 0", "GetClipNotes 0 0", "RemoveNotes 0 0 0 10000"}},
      {"removal of unknown outcome",
       false,
       Error("outcome of \"remove_notes\" unknown: no reply; check the DAW before repeating it"),
       "Tried to remove notes before quantizing: outcome of \"remove_notes\" unknown: no reply; check the DAW before "
       "repeating it; the clip's notes may have been removed, and restore_clip_notes brings them back; no notes were "
       "added",
       {"GetClipNotes 0 0", "GetClipNotes 0 0", "RemoveNotes 0 0 0 10000"}},
  };
  for (const auto& row : rows) {
    Reset();
    daw().clip_notes = Melody({61});
    daw().remove_status = row.removal;
    session_.state.fail_set = row.fail_set;
    auto r = Run("harmonize_melody", {{"action", "quantize_to_scale"}});
    EXPECT_TRUE(r.is_error) << row.name;
    EXPECT_EQ(r.content, row.want) << row.name;
    EXPECT_EQ(daw().calls, row.calls) << row.name;
    EXPECT_TRUE(daw().added.empty()) << row.name;
    // When the store refuses writes the marker is absent and at() would throw. In the other rows
    // the marker must be filled, unlike after a successful quantize, because the snapshot may
    // still be needed.
    if (!row.fail_set) {
      EXPECT_FALSE(session_.state.values.at("note_snapshot:t0:c0:kept").empty()) << row.name;
    }
  }
}

// A write refused after the removal puts the removed notes back; one of unknown outcome
// sends nothing more and keeps the snapshot for restore_clip_notes.
TEST_F(CreativeToolsTest, QuantizeWhoseWriteFailsLeavesTheNotesBackOrRestorable) {
  // `writes` counts AddNotes attempts. After a plain refusal there are two: the quantized notes,
  // then the originals being put back, and add_status refuses both. After an unknown outcome there
  // is one, since the first write may have gone in and a second could double the notes.
  struct Row {
    const char* name;
    Status write;
    const char* want;
    size_t writes;
  } rows[] = {
      {"refused, every write", Error("timeout"),
       "Failed to write quantized notes: timeout; the clip's 1 notes were removed before it, and putting them back "
       "(the clip cleared first) failed too (timeout): restore_clip_notes brings them back (it clears the clip first)",
       2},
      {"unknown", Error("outcome of \"add_notes_to_clip\" unknown: no reply; check the DAW before repeating it"),
       "Tried to write quantized notes: outcome of \"add_notes_to_clip\" unknown: no reply; check the DAW before "
       "repeating it; the clip's 1 notes were removed before it, and restore_clip_notes brings them back (it clears "
       "the clip first)",
       1},
  };
  for (const auto& row : rows) {
    Reset();
    daw().clip_notes = Melody({61});
    daw().add_status = row.write;
    auto r = Run("harmonize_melody", {{"action", "quantize_to_scale"}});
    EXPECT_TRUE(r.is_error) << row.name;
    EXPECT_EQ(r.content, row.want) << row.name;
    // Stops the row on a mismatch, because the check below indexes the second write.
    ASSERT_EQ(daw().added.size(), row.writes) << row.name;
    if (row.writes == 2) {
      // The whole JSON is compared, so the second write must carry the original 61 and not the
      // quantized 60 of the first.
      EXPECT_EQ(daw().added[1], Melody({61})) << "the removed notes, as read";
    }
    // Both outcomes may leave the clip without its notes, so the marker has to stay set for
    // restore_clip_notes.
    EXPECT_FALSE(session_.state.values.at("note_snapshot:t0:c0:kept").empty()) << row.name;
  }
}

}  // namespace
}  // namespace creative_test
}  // namespace velarion::tools
