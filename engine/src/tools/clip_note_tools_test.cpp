// The clip note tools against an in-memory DAW, called through a registry as the session
// calls them: confirmation and snapshots before every deletion, the commands and texts of
// each tool, and the rewrite order of humanising.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/text.h"
#include "tools/composition_parts.h"
#include "tools/note_protection.h"
#include "tools/registry.h"
#include "tools/testing/fake_session.h"
#include "tools/testing/unused_commander.h"

namespace velarion::tools {
namespace clip_note_tools_test {
namespace {

// A DAW holding clips of note maps, shaped as the command surface answers (numbers as
// doubles). Operations named in `failing` fail with "link down"; raw commands answer
// `raw_reply` (an empty map by default). Every call is logged in order.
class FakeDaw : public testing::UnusedCommander {
 public:
  Json tracks = Json::array({{{"index", 0.0}, {"name", "Drums"}}, {{"index", 1.0}, {"name", "Keys"}}});
  // Keyed by track then clip. The lookup in Clip() creates missing entries, so even reading a clip
  // that was never filled leaves an empty one here.
  std::map<std::pair<int64_t, int64_t>, Json> clips;
  // Holds two kinds of name: a method of this class such as "GetClipNotes", or a raw command such
  // as "remove_notes_range". Each operation looks up its own name, so failing "RemoveNotes" does
  // not affect the raw deletion commands.
  std::set<std::string> failing;
  Json raw_reply = Json::object();
  std::vector<std::string> calls;
  // Commands with their parameters, since `calls` keeps only the command name. A command that is
  // set to fail is recorded here as well.
  std::vector<std::pair<std::string, Json>> raw;
  // The notes of the latest AddNotes alone. The clip itself also holds what was there before, so
  // it cannot show by itself what one call sent.
  Json last_added;

  // The reference points into a std::map node, so it stays valid when other clips are created
  // later; the copy test holds one for its source clip while it fills the destination.
  Json& Clip(int64_t t, int64_t c) {
    Json& notes = clips[{t, c}];
    // A new map entry starts as JSON null. Making it an empty array lets a clip nobody filled
    // count as 0 notes and be written as "[]" rather than "null".
    if (notes.is_null()) notes = Json::array();
    return notes;
  }
  // The calls that change notes, in order.
  std::vector<std::string> Changes() const {
    // Reads are left out, so a test can demand that nothing changed while still allowing the tool
    // to read the clip. Every raw command counts as a change, whatever its name.
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.starts_with("AddNotes") || c.starts_with("RemoveNotes") || c.starts_with("raw")) out.push_back(c);
    }
    return out;
  }

  Status AddNotes(Ctx, int64_t track, int64_t clip, const Json& notes) override {
    // Logged before the failure check, so a refused attempt still shows in the log. "AddNotes 1 3
    // 2" means two notes for track 1, clip 3.
    calls.push_back(Call("AddNotes", track, clip) + " " + std::to_string(notes.size()));
    last_added = notes;
    if (failing.contains("AddNotes")) return Error("link down");
    // Appends and never replaces. A tool that rewrites a clip therefore has to remove the old
    // notes first, or both sets would stand side by side.
    for (const auto& n : notes) Clip(track, clip).push_back(n);
    return Status::Ok();
  }
  Result<Json> GetClipNotes(Ctx, int64_t track, int64_t clip) override {
    calls.push_back(Call("GetClipNotes", track, clip));
    if (failing.contains("GetClipNotes")) return Error("link down");
    return Clip(track, clip);
  }
  Status RemoveNotes(Ctx, int64_t track, int64_t clip, double from, double to) override {
    // The range can be seen only in this log entry, as in "RemoveNotes 0 1 0 10000"; the removal
    // below empties the whole clip whatever range was asked for.
    calls.push_back(Call("RemoveNotes", track, clip) + " " + FormatDouble(from) + " " + FormatDouble(to));
    if (failing.contains("RemoveNotes")) return Error("link down");
    Clip(track, clip) = Json::array();
    return Status::Ok();
  }
  // Raw commands are only recorded and never alter `clips`. After a confirmed clear the clip still
  // holds its notes here, which lets the tests compare it with the snapshot taken before.
  Result<Json> SendRawCommand(Ctx, const std::string& command, const Json& params) override {
    calls.push_back("raw " + command);
    raw.emplace_back(command, params);
    if (failing.contains(command)) return Error("link down");
    return raw_reply;
  }
  // Track lookups are not logged, so tests that compare the whole of `calls` do not depend on how
  // often a tool asks for a track's name. An index other than 0 or 1 gives an error.
  Result<Json> GetTrack(Ctx, int64_t track) override {
    for (const auto& t : tracks) {
      if (GetInt(t, "index") == track) return t;
    }
    return Error("track not found");
  }
  Result<Json> GetTracks(Ctx) override { return tracks; }
  bool HasCapability(const std::string&) const override { return true; }

 private:
  static std::string Call(const char* op, int64_t t, int64_t c) {
    return std::string(op) + " " + std::to_string(t) + " " + std::to_string(c);
  }
  // Leaves an entry that matches no expected call, so a test that compares the full call list
  // fails when an operation ends up here.
  Error Unused() override {
    calls.push_back("unexpected");
    return Error("not used here");
  }
};

using FakeSession = testing::FakeSession<FakeDaw>;

// Draws the same values every time: timing at the top of its range, velocity at `hi`.
class FixedRandom : public music::RandomSource {
 public:
  // With the timing formula 2 x 0.75 - 1 this gives a factor of 0.5, so at amount 1 a note moves
  // by half of the 0.05 beat limit, 0.025. A draw of 0.5 would give no shift and hide a missing
  // one.
  double Uniform01() override { return 0.75; }
  // The lower bound is ignored. At velocity amount 1 the draw comes out as +15, which the
  // humanising test adds to each velocity.
  int64_t UniformInt(int64_t, int64_t hi) override { return hi; }
};

// The mute key is written only when true. Tests can then tell a note that lost its mute from one
// that never had it, and see that no tool adds the key by itself.
Json NoteMap(double pitch, double start, double duration, double velocity, bool mute = false) {
  Json n = {{"pitch", pitch}, {"start_time", start}, {"duration", duration}, {"velocity", velocity}};
  if (mute) n["mute"] = true;
  return n;
}

// Handed to Call() in place of the background context. In this mode asking for confirmation
// already saves a snapshot and leaves a pending record, which the default mode does not do.
ContextPtr CreateMode() { return Context::WithValue(Context::Background(), kAppModeContextKey, std::string("create")); }

// GoogleTest builds a new fixture for each test, so clips, store and logs never carry over between
// tests. They do carry over between calls inside one test, which is why the loops clear them.
class ClipNoteToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store().quote_keys = false;
    // This text comes back at the end of the snapshot failure message, which shows that the
    // store's own reason reaches the user.
    store().set_cause = "disk full";
    RegisterClipNoteTools(registry_, random_);
    // Three notes in track 0, clip 1, the clip most tests work on. The middle one is muted and has
    // the highest pitch, 127, so a rewrite that drops mute or cuts off the top pitch shows up.
    // Filling the clip directly leaves the call log empty.
    daw().Clip(0, 1) = Json::array({NoteMap(36, 0, 0.5, 100), NoteMap(127, 1, 0.5, 90, true), NoteMap(38, 2, 1, 80)});
  }

  // Goes through the registry, so arguments are checked against the tool's schema before the tool
  // runs. A refusal or a DAW failure still counts as ok() here and arrives as a result with
  // is_error set; only a call that yields no result at all fails the test at this point.
  ToolResult Call(const std::string& tool, const Json& args, const ContextPtr& ctx = Context::Background()) {
    auto result = registry_.Execute(ctx, session_, tool, args);
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(result.ok()) << tool << ": " << (result.ok() ? "" : result.error().text());
    return result.ok() ? *result : ToolResult::Fail("no result");
  }
  FakeDaw& daw() { return *session_.daw; }
  testing::MemoryState& store() { return session_.state; }
  // Looks only at track 0, clip 1. It uses contains() because operator[] would create the key and
  // make later checks find it.
  bool Snapshotted() { return store().values.contains("note_snapshot:t0:c1:latest"); }

  // Declared before registry_, so it is destroyed after the registry that holds the tools
  // registered with it.
  FixedRandom random_;
  Registry registry_;
  FakeSession session_{"Ableton Live"};
};

TEST_F(ClipNoteToolsTest, RegistersEightCompositionToolsWithTheirRequiredArguments) {
  struct Row {
    const char* name;
    std::vector<std::string> required;
  };
  const std::vector<Row> rows = {
      {"get_clip_notes", {"track_index", "clip_index"}},
      {"add_notes", {"track_index", "clip_index", "notes"}},
      {"remove_notes", {"track_index", "clip_index", "start", "end"}},
      {"transpose_notes", {"track_index", "clip_index", "semitones"}},
      {"quantize_notes", {"track_index", "clip_index"}},
      {"clear_clip_notes", {"track_index", "clip_index"}},
      {"humanize_notes", {"track_index", "clip_index"}},
      {"copy_notes_between_clips", {"source_track", "source_clip", "dest_track", "dest_clip"}},
  };
  // The count together with the lookup of every name below pins the set: a tool added to the
  // registration without a row here fails this line.
  EXPECT_EQ(registry_.Count(), rows.size());
  for (const auto& row : rows) {
    auto def = registry_.Get(row.name);
    // ASSERT, because the definition is dereferenced right after.
    ASSERT_TRUE(def) << row.name;
    EXPECT_EQ(def->category, "composition") << row.name;
    EXPECT_EQ(def->required_capability, "") << row.name;
    // JSON arrays compare element by element, so the order of the required arguments matters too.
    EXPECT_EQ(def->parameters["required"], Json(row.required)) << row.name;
  }
  const Json item = registry_.Get("add_notes")->parameters["properties"]["notes"]["items"];
  EXPECT_EQ(item["type"], "object");
  EXPECT_EQ(item["properties"]["velocity"]["minimum"], 1);
  // Velocity is described with a minimum of 1 but is not required, which goes with the default
  // that add_notes fills in. value() is used because operator[] on a const object must not be
  // given a missing key.
  EXPECT_EQ(item.value("required", Json()), Json::array({"pitch", "start_time", "duration"}));
}

TEST_F(ClipNoteToolsTest, DeletionsAskFirstOutsideCreateModeAndSendNothing) {
  struct Row {
    const char* tool;
    Json args;
    std::string message;
  };
  const Json remove = {{"track_index", 0}, {"clip_index", 1}, {"start", 1}, {"end", 2.5}};
  const std::string remove_message =
      "This will remove notes from beat 1.00 to 2.50 in Track 0 (Drums), clip 1. Set confirm=true to proceed.";
  const Json clear = {{"track_index", 0}, {"clip_index", 1}};
  const std::string clear_message =
      "This will remove ALL notes from Track 0 (Drums), clip 1. Set confirm=true to proceed.";
  std::vector<Row> rows;
  // Only the JSON boolean true confirms; a confirm that is not a boolean is refused below.
  for (const Json& confirm : {Json(), Json(false)}) {
    Json r = remove, c = clear;
    if (!confirm.is_null()) r["confirm"] = c["confirm"] = confirm;
    rows.push_back({"remove_notes", r, remove_message});
    rows.push_back({"clear_clip_notes", c, clear_message});
  }
  for (const auto& row : rows) {
    daw().calls.clear();
    ToolResult result = Call(row.tool, row.args);
    const Json want = {{"status", "needs_confirmation"}, {"action", row.tool}, {"message", row.message}};
    // Asking is an ordinary answer, not an error, so the caller can repeat the call with
    // confirm=true.
    EXPECT_FALSE(result.is_error) << row.args.dump();
    EXPECT_EQ(result.data, want) << row.args.dump();
    EXPECT_EQ(result.content, WriteJsonIndent(want, 2)) << row.args.dump();
    EXPECT_TRUE(daw().Changes().empty()) << row.args.dump();
    EXPECT_FALSE(Snapshotted()) << row.args.dump();
  }
  // Values that look like a yes are not converted. The argument check refuses them before the tool
  // runs, so here the whole call log must be empty, reads included, whereas the rows above only
  // rule out changes.
  for (const auto& [confirm, got] : {std::pair{Json("true"), std::string(R"(the string "true")")},
                                     std::pair{Json(1), std::string("the number 1")}}) {
    for (const char* tool : {"remove_notes", "clear_clip_notes"}) {
      Json args = std::string(tool) == "remove_notes" ? remove : clear;
      args["confirm"] = confirm;
      daw().calls.clear();
      ToolResult result = Call(tool, args);
      EXPECT_TRUE(result.is_error) << args.dump();
      EXPECT_EQ(result.content, "Tool \"" + std::string(tool) + "\": confirm must be true or false, got " + got);
      EXPECT_TRUE(daw().calls.empty()) << args.dump();
      EXPECT_FALSE(Snapshotted()) << args.dump();
    }
  }
}

TEST_F(ClipNoteToolsTest, ConfirmedDeletionsSnapshotThenSendTheirCommand) {
  struct Row {
    const char* tool;
    Json args;
    std::string command;
    Json params;
    std::string content;
  };
  // The second row gives 1.255 and its text says 1.25 while the command still carries 1.255: only
  // the text is rounded to two decimals, and the nearest double to 1.255 lies just below it.
  // Without pitch arguments the range is the full 0 to 127. JSON numbers compare by value, so an
  // index given as 0.0 matches 0.
  const std::vector<Row> rows = {
      {"remove_notes",
       {{"track_index", 0}, {"clip_index", 1}, {"start", 0}, {"end", 4}, {"confirm", true}},
       "remove_notes_range",
       {{"track_index", 0},
        {"clip_index", 1},
        {"start_time", 0.0},
        {"end_time", 4.0},
        {"pitch_start", 0},
        {"pitch_end", 127}},
       "Removed notes from beat 0.00 to 4.00 (pitch 0-127). Snapshot saved, use restore_clip_notes to undo."},
      {"remove_notes",
       {{"track_index", 0.0},
        {"clip_index", 1},
        {"start", 1.255},
        {"end", 2},
        {"pitch_start", 36.0},
        {"pitch_end", 48},
        {"confirm", true}},
       "remove_notes_range",
       {{"track_index", 0},
        {"clip_index", 1},
        {"start_time", 1.255},
        {"end_time", 2.0},
        {"pitch_start", 36},
        {"pitch_end", 48}},
       "Removed notes from beat 1.25 to 2.00 (pitch 36-48). Snapshot saved, use restore_clip_notes to undo."},
      {"clear_clip_notes",
       {{"track_index", 0}, {"clip_index", 1}, {"confirm", true}},
       "clear_clip_notes",
       {{"track_index", 0}, {"clip_index", 1}},
       "All notes cleared from clip (snapshot saved, use restore_clip_notes to undo)"},
  };
  for (const auto& row : rows) {
    daw().calls.clear();
    daw().raw.clear();
    // Without this the snapshot of an earlier row would satisfy the check at the end of the loop
    // even if the current call had saved none.
    store().values.clear();
    ToolResult result = Call(row.tool, row.args);
    EXPECT_FALSE(result.is_error) << result.content;
    EXPECT_EQ(result.content, row.content);
    // The snapshot read comes before the deletion.
    EXPECT_EQ(daw().calls, (std::vector<std::string>{"GetClipNotes 0 1", "raw " + row.command})) << row.tool;
    ASSERT_EQ(daw().raw.size(), 1u) << row.tool;
    EXPECT_EQ(daw().raw[0].second, row.params) << row.tool;
    EXPECT_EQ(store().values["note_snapshot:t0:c1:latest"], WriteJson(daw().Clip(0, 1))) << row.tool;
  }
}

TEST_F(ClipNoteToolsTest, NoDestructiveCommandWithoutASavedSnapshot) {
  // humanize_notes takes no confirm here, yet it replaces the clip's notes, so it is held to the
  // same rule as the two deletions.
  const std::vector<std::pair<const char*, Json>> rows = {
      {"remove_notes", {{"track_index", 0}, {"clip_index", 1}, {"start", 0}, {"end", 4}, {"confirm", true}}},
      {"clear_clip_notes", {{"track_index", 0}, {"clip_index", 1}, {"confirm", true}}},
      {"humanize_notes", {{"track_index", 0}, {"clip_index", 1}}},
  };
  for (const char* why : {"store", "read"}) {
    for (const auto& [tool, args] : rows) {
      daw().calls.clear();
      store().failing_prefixes = {std::string(why) == "store" ? "note_snapshot:" : ""};
      // Set anew on each pass, so reading the clip works again whenever the store is the part
      // under test.
      daw().failing = std::string(why) == "read" ? std::set<std::string>{"GetClipNotes"} : std::set<std::string>{};
      ToolResult result = Call(tool, args);
      EXPECT_TRUE(result.is_error) << tool << " " << why;
      EXPECT_TRUE(result.content.starts_with("Failed to ")) << result.content;
      // Changes() rather than `calls`, since the attempt to read the clip is itself logged.
      EXPECT_TRUE(daw().Changes().empty()) << tool << " " << why;
    }
  }
  store().failing_prefixes = {"note_snapshot:"};
  daw().failing.clear();
  // Each layer puts its own words in front: the tool, then the snapshot step, then the store with
  // the key it could not set, then the cause from SetUp. The ending tells the user that the clip
  // is untouched.
  EXPECT_EQ(Call("clear_clip_notes", {{"track_index", 0}, {"clip_index", 1}, {"confirm", true}}).content,
            "Failed to save note snapshot: failed to save note snapshot: kv set note_snapshot:t0:c1:latest: disk full; "
            "nothing was changed");
}

TEST_F(ClipNoteToolsTest, CreateModeAsksWithTheSnapshotThenClearsOnConfirmation) {
  // Pitches 60 to 71 on beats 0 to 11, in a clip that starts out empty, so the note count and the
  // snapshot must both come to 12.
  for (int n = 0; n < 12; ++n) daw().Clip(2, 0).push_back(NoteMap(60 + n, n, 1, 100));
  const Json args = {{"track_index", 2}, {"clip_index", 0}};
  ToolResult asked = Call("clear_clip_notes", args, CreateMode());
  EXPECT_FALSE(asked.is_error);
  EXPECT_EQ(asked.data["status"], "needs_confirmation");
  EXPECT_EQ(asked.data["note_count"], 12);
  EXPECT_EQ(asked.data["snapshot_key"], "note_snapshot:t2:c0:latest");
  EXPECT_TRUE(daw().Changes().empty());
  // operator[] gives an empty string for a missing key, so a non-empty value proves that the first
  // call wrote the pending record.
  EXPECT_FALSE(store().values["note_pending:clear_clip_notes:t2:c0"].empty());

  Json confirmed = args;
  confirmed["confirm"] = true;
  // Same track and clip as the first call, as the pending key is built from the tool name and both
  // indexes.
  ToolResult cleared = Call("clear_clip_notes", confirmed, CreateMode());
  EXPECT_FALSE(cleared.is_error) << cleared.content;
  EXPECT_EQ(cleared.content, "All notes cleared from clip (snapshot saved, use restore_clip_notes to undo)");
  EXPECT_EQ(daw().Changes(), (std::vector<std::string>{"raw clear_clip_notes"}));
  // Confirming uses up the pending record, while the snapshot below stays, since it is what an
  // undo would need.
  EXPECT_EQ(store().values["note_pending:clear_clip_notes:t2:c0"], "");
  EXPECT_EQ(ParseJson(store().values["note_snapshot:t2:c0:latest"])->size(), 12u);
}

TEST_F(ClipNoteToolsTest, CommandsByNameAndTheirTexts) {
  struct Row {
    const char* tool;
    Json args;
    const char* command;
    Json params;
    std::string content;
  };
  // A whole number given as 12.0 is accepted as an integer and printed as 12. A missing grid_size
  // becomes 0.25 and is sent explicitly; the text shows the grid with four decimals, so 0.125 is
  // not rounded.
  const std::vector<Row> rows = {
      {"transpose_notes",
       {{"track_index", 1}, {"clip_index", 2}, {"semitones", -3}},
       "transpose_clip_notes",
       {{"track_index", 1}, {"clip_index", 2}, {"semitones", -3}},
       "Notes transposed by -3 semitones"},
      {"transpose_notes",
       {{"track_index", 1}, {"clip_index", 2}, {"semitones", 12.0}},
       "transpose_clip_notes",
       {{"track_index", 1}, {"clip_index", 2}, {"semitones", 12}},
       "Notes transposed by 12 semitones"},
      {"quantize_notes",
       {{"track_index", 1}, {"clip_index", 2}},
       "quantize_clip_notes",
       {{"track_index", 1}, {"clip_index", 2}, {"grid_size", 0.25}},
       "Notes quantized to 0.2500 beat grid"},
      {"quantize_notes",
       {{"track_index", 1}, {"clip_index", 2}, {"grid_size", 0.125}},
       "quantize_clip_notes",
       {{"track_index", 1}, {"clip_index", 2}, {"grid_size", 0.125}},
       "Notes quantized to 0.1250 beat grid"},
  };
  for (const auto& row : rows) {
    daw().raw.clear();
    ToolResult result = Call(row.tool, row.args);
    EXPECT_FALSE(result.is_error) << result.content;
    EXPECT_EQ(result.content, row.content);
    ASSERT_EQ(daw().raw.size(), 1u) << row.args.dump();
    EXPECT_EQ(daw().raw[0].first, row.command);
    EXPECT_EQ(daw().raw[0].second, row.params) << row.args.dump();
  }
  // What the schemas do not take never becomes a command.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"semitones", "7"}}, R"(Tool "transpose_notes": semitones must be an integer, got the string "7")"},
      {{{"semitones", 10000}}, R"(Tool "transpose_notes": semitones must be at most 127, got the number 10000)"},
      {{{"grid_size", "big"}}, R"(Tool "quantize_notes": grid_size must be a number, got the string "big")"},
      {{{"grid_size", 0}}, R"(Tool "quantize_notes": grid_size must be above 0, got the number 0)"},
      {{{"grid_size", -5}}, R"(Tool "quantize_notes": grid_size must be above 0, got the number -5)"},
  };
  for (const auto& [given, content] : refused) {
    daw().raw.clear();
    Json args = given;
    // Each row holds just the bad argument. Adding the indexes here makes sure the refusal is
    // about that argument and not about a missing required one.
    args.update({{"track_index", 1}, {"clip_index", 2}});
    ToolResult result = Call(given.contains("semitones") ? "transpose_notes" : "quantize_notes", args);
    EXPECT_TRUE(result.is_error) << args.dump();
    EXPECT_EQ(result.content, content);
    EXPECT_TRUE(daw().raw.empty()) << args.dump();
  }
}

// A DAW that did nothing must not be reported as having done it: Strudel answers commands
// it does not know with "unhandled command", others put a refusal inside the reply.
TEST_F(ClipNoteToolsTest, RepliesThatSayNothingHappenedAreFailures) {
  struct Row {
    Json reply;
    std::string content;  // of transpose_notes
    bool is_error;
  };
  // A reply fails on status "error", or on an "unhandled command" message even when the status
  // says ok. The DAW's message becomes the reason; without one the text names the refused command.
  // A missing status, or a reply that is not an object, does not count as a failure.
  const std::vector<Row> rows = {
      {{{"status", "ok"}, {"message", "unhandled command: transpose_clip_notes"}},
       "Failed to transpose notes: unhandled command: transpose_clip_notes",
       true},
      {{{"status", "error"}, {"message", "clip slot is empty"}}, "Failed to transpose notes: clip slot is empty", true},
      {{{"status", "error"}}, "Failed to transpose notes: the DAW refused transpose_clip_notes", true},
      {{{"status", "ok"}}, "Notes transposed by 1 semitones", false},
      {{{"message", "transposed 4 notes"}}, "Notes transposed by 1 semitones", false},
      {Json::array(), "Notes transposed by 1 semitones", false},
  };
  for (const auto& row : rows) {
    daw().raw_reply = row.reply;
    ToolResult result = Call("transpose_notes", {{"track_index", 0}, {"clip_index", 1}, {"semitones", 1}});
    EXPECT_EQ(result.content, row.content) << row.reply.dump();
    EXPECT_EQ(result.is_error, row.is_error) << row.reply.dump();
  }
}

TEST_F(ClipNoteToolsTest, DawFailuresGiveEachToolsText) {
  struct Row {
    const char* tool;
    Json args;
    const char* failing;
    std::string content;
  };
  const Json clip = {{"track_index", 0}, {"clip_index", 1}};
  // In the humanising row that fails on AddNotes, the removal has already succeeded. The attempt
  // to put the old notes back uses AddNotes too and fails for the same reason, so the text carries
  // both errors and points to the snapshot.
  const std::vector<Row> rows = {
      {"get_clip_notes", clip, "GetClipNotes", "Failed to get clip notes: link down"},
      {"add_notes",
       {{"track_index", 0}, {"clip_index", 1}, {"notes", Json::array({NoteMap(60, 0, 1, 100)})}},
       "AddNotes",
       "Failed to add notes: link down"},
      {"remove_notes",
       {{"track_index", 0}, {"clip_index", 1}, {"start", 0}, {"end", 1}, {"confirm", true}},
       "remove_notes_range",
       "Failed to remove notes: link down"},
      {"clear_clip_notes",
       {{"track_index", 0}, {"clip_index", 1}, {"confirm", true}},
       "clear_clip_notes",
       "Failed to clear clip notes: link down"},
      {"transpose_notes",
       {{"track_index", 0}, {"clip_index", 1}, {"semitones", 2}},
       "transpose_clip_notes",
       "Failed to transpose notes: link down"},
      {"quantize_notes", clip, "quantize_clip_notes", "Failed to quantize notes: link down"},
      {"humanize_notes", clip, "GetClipNotes", "Failed to get notes: link down"},
      {"humanize_notes", clip, "AddNotes",
       "Failed to write humanized notes: link down; the clip's 3 notes were removed before it, and putting them back "
       "(the clip cleared first) failed too (link down): restore_clip_notes brings them back (it clears the clip "
       "first)"},
      {"copy_notes_between_clips",
       {{"source_track", 0}, {"source_clip", 1}, {"dest_track", 1}, {"dest_clip", 0}},
       "GetClipNotes",
       "Failed to get source notes from Track 0 (Drums) clip 1: link down. Verify the clip exists and is a MIDI clip "
       "using get_clips."},
      {"copy_notes_between_clips",
       {{"source_track", 0}, {"source_clip", 1}, {"dest_track", 1}, {"dest_clip", 0}},
       "AddNotes",
       "Failed to copy notes: link down"},
  };
  // A copy, not a reference: a reference would follow the clip and be empty once a removal had
  // run.
  const Json notes = daw().Clip(0, 1);
  for (const auto& row : rows) {
    // The failed humanising leaves the clip empty. Without refilling it, the copy row after it
    // would find nothing to copy, never reach AddNotes and so not fail.
    daw().Clip(0, 1) = notes;
    daw().failing = {row.failing};
    ToolResult result = Call(row.tool, row.args);
    EXPECT_TRUE(result.is_error) << row.tool << " " << row.failing;
    EXPECT_EQ(result.content, row.content);
  }
}

TEST_F(ClipNoteToolsTest, GetClipNotesListsTheClip) {
  ToolResult result = Call("get_clip_notes", {{"track_index", 0}, {"clip_index", 1}});
  EXPECT_EQ(result.data, (Json{{"count", 3}, {"items", daw().Clip(0, 1)}}));
  EXPECT_EQ(result.content, WriteJsonIndent(result.data, 2));
  // Nothing was ever put into this clip, and track 5 is not in the track list either; the tool
  // still answers with a count of 0 and an empty list.
  EXPECT_EQ(Call("get_clip_notes", {{"track_index", 5}, {"clip_index", 5}}).data,
            (Json{{"count", 0}, {"items", Json::array()}}));
}

TEST_F(ClipNoteToolsTest, AddNotesPassesMapsOnAndSkipsTheRest) {
  const Json a = {{"pitch", 60}, {"start_time", 0}, {"duration", 1}, {"velocity", 100}, {"mute", false}};
  // A velocity left out is written as the default, never as a silent 0.
  const Json b = {{"pitch", 64}, {"start_time", 1}, {"duration", 0.5}};
  // Builds a valid note and changes only the named fields, so each refusal below can come only
  // from the value under test.
  auto note = [](std::initializer_list<std::pair<const char*, Json>> changed) {
    Json n = {{"pitch", 60}, {"start_time", 0}, {"duration", 1}};
    for (const auto& [key, value] : changed) n[key] = value;
    return n;
  };
  struct Row {
    Json args;
    std::string content;
    bool is_error;
    std::vector<std::string> changes;
  };
  // One bad element refuses the whole call: with "x" between two good notes, neither of them is
  // written. An empty array passes the argument check and is refused by the tool itself, hence the
  // text without the tool's name. A given track_name must match the track at that index, ignoring
  // case, so "keys" passes for track 1 and "drums" is answered with a hint to track 0.
  const std::vector<Row> rows = {
      {{{"notes", Json::array({a, b})}}, "Added 2 notes to Track 1 (Keys), clip 3", false, {"AddNotes 1 3 2"}},
      {{{"notes", Json::array({a, "x", b})}},
       R"(Tool "add_notes": notes[1] must be an object, got the string "x")",
       true,
       {}},
      {{{"notes", Json::array({note({{"pitch", 128}})})}},
       "Tool \"add_notes\": notes[0].pitch must be at most 127, got the number 128",
       true,
       {}},
      {{{"notes", Json::array({note({{"velocity", 0}})})}},
       "Tool \"add_notes\": notes[0].velocity must be at least 1, got the number 0",
       true,
       {}},
      {{{"notes", Json::array({note({{"duration", 0}})})}},
       "Tool \"add_notes\": notes[0].duration must be above 0, got the number 0",
       true,
       {}},
      {{{"notes", Json::array({note({{"start_time", -2}})})}},
       "Tool \"add_notes\": notes[0].start_time must be at least 0, got the number -2",
       true,
       {}},
      {{{"notes", Json::array({note({{"pitch", "C4"}})})}},
       R"(Tool "add_notes": notes[0].pitch must be an integer, got the string "C4")",
       true,
       {}},
      {{{"notes", Json::array({a, {{"pitch", 62}, {"duration", 1}}})}},
       "Tool \"add_notes\": notes[1].start_time is required",
       true,
       {}},
      {{{"notes", Json::array({Json::object()})}}, "Tool \"add_notes\": notes[0].pitch is required", true, {}},
      {{{"notes", Json::array({{{"pitch", 60}, {"start_time", 0}}})}},
       "Tool \"add_notes\": notes[0].duration is required",
       true,
       {}},
      {{{"notes", Json::array()}}, "No notes provided", true, {}},
      {{{"notes", "C4 D4"}}, R"(Tool "add_notes": notes must be an array, got the string "C4 D4")", true, {}},
      {{{"notes", a}}, "Tool \"add_notes\": notes must be an array, got an object", true, {}},
      {{{"notes", Json::array({a})}, {"track_name", "drums"}},
       R"(Track 1 is "Keys", not "drums". Did you mean track 0? Call get_tracks to verify current layout.)",
       true,
       {}},
      {{{"notes", Json::array({a})}, {"track_name", "keys"}},
       "Added 1 notes to Track 1 (Keys), clip 3",
       false,
       {"AddNotes 1 3 1"}},
  };
  for (const auto& row : rows) {
    daw().calls.clear();
    Json args = row.args;
    args["track_index"] = 1;
    args["clip_index"] = 3;
    ToolResult result = Call("add_notes", args);
    EXPECT_EQ(result.content, row.content) << args.dump();
    EXPECT_EQ(result.is_error, row.is_error) << args.dump();
    // This compares attempts, not just successes, so an empty list means that AddNotes was never
    // called.
    EXPECT_EQ(daw().Changes(), row.changes) << args.dump();
  }
  // The rows above see only how many notes were sent. This call checks the notes themselves: the
  // first passes through as given, its false mute included, and the second gains velocity 100.
  Call("add_notes", {{"track_index", 1}, {"clip_index", 3}, {"notes", Json::array({a, b})}});
  Json b_written = b;
  b_written["velocity"] = 100;
  EXPECT_EQ(daw().last_added, Json::array({a, b_written}));
}

TEST_F(ClipNoteToolsTest, HumanizeRewritesAfterASnapshotAndACheckedRemoval) {
  // Taken by value, because the tool empties and refills the clip.
  const Json before = daw().Clip(0, 1);
  ToolResult same =
      Call("humanize_notes", {{"track_index", 0}, {"clip_index", 1}, {"timing_amount", 0}, {"velocity_amount", 0}});
  EXPECT_FALSE(same.is_error) << same.content;
  EXPECT_EQ(same.content, "Humanized 3 notes (timing=0.0, velocity=0.0)");
  // Both reads come before the removal. Were the clip read for the snapshot afterwards, the
  // snapshot would hold an empty clip and there would be nothing to restore.
  EXPECT_EQ(daw().calls, (std::vector<std::string>{"GetClipNotes 0 1", "GetClipNotes 0 1", "RemoveNotes 0 1 0 10000",
                                                   "AddNotes 0 1 3"}));
  EXPECT_EQ(store().values["note_snapshot:t0:c1:latest"], WriteJson(before));
  // Unchanged, the muted top note included.
  EXPECT_EQ(WriteJson(daw().last_added), WriteJson(before));

  // The first call wrote the notes back unchanged, so this one again starts from beats 0, 1 and 2
  // and velocities 100, 90 and 80.
  ToolResult varied =
      Call("humanize_notes", {{"track_index", 0}, {"clip_index", 1}, {"timing_amount", 1}, {"velocity_amount", 1}});
  EXPECT_EQ(varied.content, "Humanized 3 notes (timing=1.0, velocity=1.0)");
  // Starts move by (2 x 0.75 - 1) x 0.05 beats, velocities by +15 (kept within 1-127).
  EXPECT_EQ(daw().last_added, Json::parse(R"([
      {"pitch":36,"start_time":0.025,"duration":0.5,"velocity":115},
      {"pitch":127,"start_time":1.025,"duration":0.5,"velocity":105,"mute":true},
      {"pitch":38,"start_time":2.025,"duration":1.0,"velocity":95}])"));

  daw().calls.clear();
  daw().failing = {"RemoveNotes"};
  ToolResult refused = Call("humanize_notes", {{"track_index", 0}, {"clip_index", 1}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.content,
            "Failed to remove current notes: link down; nothing was written. The DAW may have removed some of the "
            "clip's notes before refusing: restore_clip_notes brings them back (it clears the clip first)");
  // Only the refused removal is logged. Going on to AddNotes would place the varied notes next to
  // old ones that are still in the clip.
  EXPECT_EQ(daw().Changes(), (std::vector<std::string>{"RemoveNotes 0 1 0 10000"}));
}

TEST_F(ClipNoteToolsTest, HumanizeLeavesAnEmptyClipAlone) {
  ToolResult result = Call("humanize_notes", {{"track_index", 1}, {"clip_index", 0}});
  EXPECT_FALSE(result.is_error);
  // Shows the defaults too: both amounts are 0.3 when left out. The snapshot is saved even for an
  // empty clip, but no removal or write follows.
  EXPECT_EQ(result.content, "Humanized 0 notes (timing=0.3, velocity=0.3)");
  EXPECT_EQ(store().values["note_snapshot:t1:c0:latest"], "[]");
  EXPECT_TRUE(daw().Changes().empty());
}

TEST_F(ClipNoteToolsTest, CopyKeepsNotesStartingInsideTheRangeAtTheirBeats) {
  Json& source = daw().Clip(0, 0);
  // Starts sit on and just before the range limits. Only the note at beat 6.5 is muted, which lets
  // the loop below check that mute travels with its own note and no other.
  for (double start : {0.0, 3.99, 4.0, 6.5, 8.0, 12.0}) source.push_back(NoteMap(60, start, 0.5, 100, start == 6.5));
  daw().Clip(1, 2) = Json::array({NoteMap(72, 0, 1, 90)});
  struct Row {
    Json range;
    std::vector<double> starts;
  };
  // The start is included and the end is not: 4 to 8 takes 4.0 and 6.5 but not 8.0. Only the start
  // beat counts, so the note at 3.99 belongs to the range ending at 4 although it sounds until
  // 4.49. An end of 0 is a real limit and selects nothing, while negative limits act as if they
  // were not given.
  const std::vector<Row> rows = {
      {{{"start_time", 4}, {"end_time", 8}}, {4, 6.5}},
      {{{"start_time", 4}}, {4, 6.5, 8, 12}},
      {{{"end_time", 4}}, {0, 3.99}},
      {{{"end_time", 0}}, {}},
      {{{"start_time", -1}, {"end_time", -5}}, {0, 3.99, 4, 6.5, 8, 12}},
      {Json::object(), {0, 3.99, 4, 6.5, 8, 12}},
  };
  for (const auto& row : rows) {
    // Copies are appended, so the destination is reset for each row; otherwise the sizes and
    // positions checked below would include earlier copies.
    daw().Clip(1, 2) = Json::array({NoteMap(72, 0, 1, 90)});
    daw().calls.clear();
    Json args = row.range;
    args.update({{"source_track", 0}, {"source_clip", 0}, {"dest_track", 1}, {"dest_clip", 2}});
    ToolResult result = Call("copy_notes_between_clips", args);
    EXPECT_FALSE(result.is_error) << result.content;
    EXPECT_EQ(result.content, "Copied " + std::to_string(row.starts.size()) +
                                  " notes from Track 0 (Drums)/clip 0 to Track 1 (Keys)/clip 2");
    // The destination keeps its own note; the copies follow at their own beats.
    const Json& dest = daw().Clip(1, 2);
    // ASSERT, because the loop indexes up to row.starts.size(); position 0 is the destination's
    // own note, hence the i + 1.
    ASSERT_EQ(dest.size(), row.starts.size() + 1) << args.dump();
    for (size_t i = 0; i < row.starts.size(); ++i) {
      EXPECT_EQ(dest[i + 1]["start_time"], row.starts[i]) << args.dump();
      EXPECT_EQ(dest[i + 1].contains("mute"), row.starts[i] == 6.5) << args.dump();
    }
    // With nothing selected the tool still reports 0 copied notes, but it must not send an
    // AddNotes with an empty list.
    if (row.starts.empty()) {
      EXPECT_TRUE(daw().Changes().empty()) << args.dump();
    }
  }
}

}  // namespace
}  // namespace clip_note_tools_test
}  // namespace velarion::tools
