// Note tools against an in-memory DAW: track targeting, note protection and the MIDI grid
// tools, called through a registry as the session calls them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/text.h"
#include "tools/note_protection.h"
#include "tools/registry.h"
#include "tools/targeting.h"
#include "tools/testing/fake_session.h"
#include "tools/testing/unused_commander.h"

namespace velarion::tools {
namespace composition_test {
namespace {

// A DAW with tracks and clips of note maps, shaped as the command surface answers (every
// number a double). Operations named in `failing` fail; every call is logged.
class FakeDaw : public testing::UnusedCommander {
 public:
  // GetTrack finds an entry by its "index" field and not by its place in this array, so a track
  // list may have gaps, sit out of order or hold entries with no index.
  Json tracks = Json::array();
  // Keyed by track, then clip slot. A key being present is what makes GetClips report the slot as
  // occupied, so a clip with an empty note array still counts as a clip.
  std::map<std::pair<int64_t, int64_t>, Json> clips;
  // Each operation logs itself before it looks in this set, so a refused call still shows up in
  // `calls`.
  std::set<std::string> failing;
  Json pads_reply;  // the get_drum_pads answer; null makes the command fail
  // Entries start with the operation's name, and some add the arguments worth checking, as in
  // "CreateClip 0 0 4" or "RemoveNotes 0 10000". Tests compare the whole list, which pins both the
  // order of calls and the absence of extra ones.
  std::vector<std::string> calls;
  // Set before the failure check in AddNotes, so it also holds notes that the DAW then refused.
  Json last_added;
  Json last_raw_params;

  // Looking a clip up also creates it: the map inserts a null, which becomes an empty array, and
  // the slot then counts as occupied. A test that needs a vacant slot must clear `clips` and not
  // call this. The reference stays valid while other clips are added, because std::map does not
  // move its entries.
  Json& Clip(int64_t t, int64_t c) {
    auto& notes = clips[{t, c}];
    if (notes.is_null()) notes = Json::array();
    return notes;
  }
  // Picks the removals and additions out of the log in the order they happened. Entries carry
  // arguments after the name, hence the match on the start of the text. Creating a clip is not
  // counted, as it touches no notes.
  std::vector<std::string> DestructiveCalls() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind("RemoveNotes", 0) == 0 || c.rfind("AddNotes", 0) == 0) out.push_back(c);
    }
    return out;
  }

  // Appends to the clip and replaces nothing, so a rewrite that skipped its RemoveNotes would
  // leave old and new notes side by side and the clip comparisons would show it. A missing clip
  // comes into being here through Clip().
  Status AddNotes(Ctx, int64_t track, int64_t clip, const Json& notes) override {
    calls.push_back("AddNotes " + std::to_string(notes.size()));
    last_added = notes;
    if (failing.contains("AddNotes")) return Error("clip is locked");
    for (const auto& n : notes) {
      Json m = {{"pitch", double(GetInt(n, "pitch"))},
                {"start_time", GetNumber(n, "start_time")},
                {"duration", GetNumber(n, "duration")},
                {"velocity", double(GetInt(n, "velocity"))}};
      // Stored only when set, the same shape NoteMap builds. Writing mute=false on the other notes
      // would break the equality checks between a clip and its expected array.
      if (GetBool(n, "mute")) m["mute"] = true;
      Clip(track, clip).push_back(m);
    }
    return Status::Ok();
  }
  // Accepts a slot that already holds notes and leaves them there. A test can therefore seed a
  // clip and still have the tool treat it as newly made, which is why several expected answers
  // speak of the clip made in slot 0 although notes were in it.
  Status CreateClip(Ctx, int64_t track, int64_t clip, double length) override {
    calls.push_back("CreateClip " + std::to_string(track) + " " + std::to_string(clip) + " " + FormatDouble(length));
    if (failing.contains("CreateClip")) return Error("create refused");
    // Called only for its side effect of entering the slot in `clips`.
    Clip(track, clip);
    return Status::Ok();
  }
  // Answers with the slot index alone for each clip on the track. The write tool turns to this
  // list after a refused CreateClip, to learn whether the slot holds a clip it can write into.
  Result<Json> GetClips(Ctx, int64_t track) override {
    calls.push_back("GetClips");
    if (failing.contains("GetClips")) return Error("link down");
    Json list = Json::array();
    for (const auto& [at, notes] : clips) {
      if (at.first == track) list.push_back({{"index", double(at.second)}});
    }
    return list;
  }
  Result<Json> GetClipNotes(Ctx, int64_t track, int64_t clip) override {
    calls.push_back("GetClipNotes");
    if (failing.contains("GetClipNotes")) return Error("link down");
    return Clip(track, clip);
  }
  // Works on the half-open span from `from` up to but not including `from + span`, judged by start
  // time alone. With 0 and 10000 a note starting at 9999.5 goes and one at 10000 stays, as does a
  // note that starts before beat 0, however long it lasts.
  Status RemoveNotes(Ctx, int64_t track, int64_t clip, double from, double span) override {
    calls.push_back("RemoveNotes " + FormatDouble(from) + " " + FormatDouble(span));
    if (failing.contains("RemoveNotes")) return Error("link down");
    Json kept = Json::array();
    for (const auto& n : Clip(track, clip)) {
      double start = GetNumber(n, "start_time");
      if (start < from || start >= from + span) kept.push_back(n);
    }
    Clip(track, clip) = kept;
    return Status::Ok();
  }
  // A forced failure and an unknown index give the same error, so callers see one kind of "no such
  // track".
  Result<Json> GetTrack(Ctx, int64_t track) override {
    calls.push_back("GetTrack");
    if (!failing.contains("GetTrack")) {
      for (const auto& t : tracks) {
        if (GetInt(t, "index") == track) return t;
      }
    }
    return Error("track not found");
  }
  Result<Json> GetTracks(Ctx) override {
    calls.push_back("GetTracks");
    if (failing.contains("GetTracks")) return Error("link down");
    return tracks;
  }
  // Answers get_drum_pads alone, and only once `pads_reply` is set. The parameters are recorded
  // before the refusal, so they can be checked either way.
  Result<Json> SendRawCommand(Ctx, const std::string& command, const Json& params) override {
    calls.push_back("raw " + command);
    last_raw_params = params;
    if (command != "get_drum_pads" || pads_reply.is_null()) return Error("unknown command");
    return pads_reply;
  }
  bool HasCapability(const std::string&) const override { return true; }

  // Not used by these tools.

 private:
  // The "unexpected" entry makes an exact comparison of the log fail when a tool reaches for an
  // operation this DAW does not model, even if the tool swallows the error.
  Error Unused() override {
    calls.push_back("unexpected");
    return Error("not used here");
  }
};

using FakeSession = testing::FakeSession<FakeDaw>;

// Takes doubles because the command surface sends every number as one. That also lets a case pass
// a fractional pitch such as 64.7 to check how it is cut to a whole one.
Json NoteMap(double pitch, double start, double duration, double velocity, bool mute = false) {
  Json n = {{"pitch", pitch}, {"start_time", start}, {"duration", duration}, {"velocity", velocity}};
  if (mute) n["mute"] = true;
  return n;
}

// The mode travels in the context, not in the session or the arguments. Only the exact lower-case
// word switches the confirmation gate on, as the "CREATE" row of the gate table shows.
ContextPtr CreateMode() { return Context::WithValue(Context::Background(), kAppModeContextKey, std::string("create")); }

// Runs tools through a real registry, so argument checks happen before the handler, as they do in
// use. GoogleTest builds a new fixture for each test, so notes, stored snapshots and forced
// failures do not carry over between tests; within a table they do unless the loop resets them.
class NoteToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected error texts spell store keys without quotes and end in the two causes set
    // below, so changing these three values changes many expected messages.
    store().quote_keys = false;
    store().set_cause = "disk full";
    store().get_cause = "database is locked";
    RegisterCompositionTools(registry_);
    // Restoring is registered apart from the composition tools. Both must be in one registry for a
    // test to write a grid and then undo it.
    RegisterNoteProtectionTools(registry_);
    // Track 5 comes before track 3, and track 3 has no name. The order matters: a nameless track
    // matches every search, so it has to come last for "Drum Bus" to lead to track 5.
    daw().tracks = Json::array({{{"index", 0.0}, {"name", "Drums"}, {"type", "midi"}},
                                {{"index", 1.0}, {"name", "Keys"}, {"type", "midi"}},
                                {{"index", 5.0}, {"name", "Drum Bus"}, {"type", "group"}},
                                {{"index", 3.0}, {"type", "midi"}}});
  }

  ToolResult Call(const std::string& tool, const Json& args, const ContextPtr& ctx = Context::Background()) {
    auto result = registry_.Execute(ctx, session_, tool, args);
    EXPECT_TRUE(result.ok()) << tool << ": " << (result.ok() ? "" : result.error().text());
    return result.ok() ? *result : ToolResult::Fail("no result");
  }
  FakeDaw& daw() { return *session_.daw; }
  testing::MemoryState& store() { return session_.state; }

  Registry registry_;
  FakeSession session_{"Ableton Live"};
};

// ---- track targeting ----

TEST_F(NoteToolsTest, ValidateTrackTargetAcceptsOrNamesABetterTrack) {
  // An empty verdict means the target is accepted. `reads` is the exact call log, which shows that
  // no expected name costs no DAW call and that the full track list is read only after the name
  // has failed to match.
  struct Case {
    int64_t track;
    std::string expected;
    bool tracks_fail;
    std::string verdict;
    std::vector<std::string> reads;
  };
  // Names match when either contains the other, ignoring case: "Key" lies in "Keys", and "Drums"
  // lies in "DRUMS 2". "Drum Bus" and "Drums" contain neither one the other, so that call is
  // refused. A track that has no name or cannot be read is accepted, since there is nothing to
  // compare.
  const std::vector<Case> cases = {
      {0, "", false, "", {}},
      {0, "drums", false, "", {"GetTrack"}},
      {0, "DRUMS 2", false, "", {"GetTrack"}},
      {1, "Key", false, "", {"GetTrack"}},
      {0,
       "Drum Bus",
       false,
       R"(Track 0 is "Drums", not "Drum Bus". Did you mean track 5? Call get_tracks to verify current layout.)",
       {"GetTrack", "GetTracks"}},
      // A nameless track lies within every name, so it is the suggestion here.
      {1,
       "Bass",
       false,
       R"(Track 1 is "Keys", not "Bass". Did you mean track 3? Call get_tracks to verify current layout.)",
       {"GetTrack", "GetTracks"}},
      {1,
       "Bass",
       true,
       R"(Track 1 is "Keys", not "Bass". Call get_tracks to find the correct index.)",
       {"GetTrack", "GetTracks"}},
      {3, "Anything", false, "", {"GetTrack"}},
      {9, "Drums", false, "", {"GetTrack"}},
  };
  for (const auto& c : cases) {
    daw().calls.clear();
    // Assigned for each case, so a failing track list does not leak into the next row.
    daw().failing = c.tracks_fail ? std::set<std::string>{"GetTracks"} : std::set<std::string>{};
    EXPECT_EQ(ValidateTrackTarget(Context::Background(), session_, c.track, c.expected), c.verdict)
        << c.track << " " << c.expected;
    EXPECT_EQ(daw().calls, c.reads) << c.track << " " << c.expected;
  }
}

TEST_F(NoteToolsTest, TrackNamesCompareUnicodeLowerCaseAndQuoteAsWritten) {
  // Tracks 0 and 2 need case folding beyond ASCII, track 1 has quotes to escape in the message,
  // and track 4 has a number for a name. Track 4 stands last so that the search for "бас" reaches
  // track 2 first.
  daw().tracks = Json::array({{{"index", 0.0}, {"name", "ÄRGER Bass"}},
                              {{"index", 1.0}, {"name", "Say \"hi\""}},
                              {{"index", 2.0}, {"name", "БАС"}},
                              {{"index", 4.0}, {"name", 7}}});
  EXPECT_EQ(ValidateTrackTarget(Context::Background(), session_, 0, "ärger"), "");
  EXPECT_EQ(ValidateTrackTarget(Context::Background(), session_, 2, "бас"), "");
  EXPECT_EQ(ValidateTrackTarget(Context::Background(), session_, 1, "бас"),
            R"(Track 1 is "Say \"hi\"", not "бас". Did you mean track 2? Call get_tracks to verify current layout.)");
  // A name that is not a string is no name: it matches every search.
  EXPECT_EQ(FindTrackByName(Context::Background(), session_, "zzz"), 4);

  // Covers accented Latin, Greek, Armenian and full-width letters, and the dotted capital İ, which
  // becomes a single plain i. Bytes that are not valid UTF-8 pass through unchanged while the
  // ASCII letters beside them are still lowered.
  struct Case {
    std::string in, out;
  };
  // The literals with \xff are split because A and B are hex digits: written as one, "\xffAB"
  // would be read as a single oversized escape instead of a byte followed by two letters.
  for (const auto& c : std::vector<Case>{{"ÄÖÜ Straße", "äöü straße"},
                                         {"ΑΒΓ Ω", "αβγ ω"},
                                         {"ŁÓDŹ", "łódź"},
                                         {"ԱԲ", "աբ"},
                                         {"ＡＢ", "ａｂ"},
                                         {"İ", "i"},
                                         {"\xff"
                                          "AB\xc3",
                                          "\xff"
                                          "ab\xc3"}}) {
    EXPECT_EQ(LowerName(c.in), c.out) << c.in;
  }
}

TEST_F(NoteToolsTest, FindTrackByNameSkipsTracksWithoutIndex) {
  // The first entry has no index and the second has a string for one, so both are passed over
  // although their names match. The third matches because "bass" lies within "Sub Bass", and its
  // index 7.9 is cut to 7.
  daw().tracks =
      Json::array({{{"name", "Bass"}}, {{"index", "2"}, {"name", "Bass"}}, {{"index", 7.9}, {"name", "Sub Bass"}}});
  EXPECT_EQ(FindTrackByName(Context::Background(), session_, "bass"), 7);
  daw().failing = {"GetTracks"};
  // A list that cannot be read gives the same -1 as a caller would treat as no suggestion, not an
  // error.
  EXPECT_EQ(FindTrackByName(Context::Background(), session_, "bass"), -1);
}

TEST_F(NoteToolsTest, TrackLabelNamesTheTrackWhenItCan) {
  struct Case {
    int64_t track;
    std::string label;
  };
  // A track without a name and a track that does not exist both fall back to the bare number, so
  // building a label cannot make the caller fail.
  for (const auto& c : std::vector<Case>{{0, "Track 0 (Drums)"}, {3, "Track 3"}, {42, "Track 42"}}) {
    EXPECT_EQ(TrackLabel(Context::Background(), session_, c.track), c.label);
  }
}

TEST_F(NoteToolsTest, RefuseWrongTrackReadsOnlyStringNames) {
  // A name that is absent, a number, null or empty asks for no check at all, and the log must stay
  // empty to prove the DAW was not consulted.
  for (const Json& args :
       {Json{{"track_index", 0}}, Json{{"track_index", 0}, {"track_name", 5}},
        Json{{"track_index", 0}, {"track_name", nullptr}}, Json{{"track_index", 0}, {"track_name", ""}}}) {
    daw().calls.clear();
    EXPECT_FALSE(RefuseWrongTrack(Context::Background(), session_, args)) << args.dump();
    EXPECT_TRUE(daw().calls.empty()) << args.dump();
  }
  // The index 1.7 is cut to 1 before the lookup, so the message speaks of track 1. The refusal is
  // plain text with no structured data.
  auto refused = RefuseWrongTrack(Context::Background(), session_, {{"track_index", 1.7}, {"track_name", "Drums"}});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
  EXPECT_TRUE(refused->data.is_null());
  EXPECT_EQ(refused->content,
            R"(Track 1 is "Keys", not "Drums". Did you mean track 0? Call get_tracks to verify current layout.)");
}

// ---- note protection ----

TEST_F(NoteToolsTest, SnapshotStoresTheClipAsCompactJsonWithMuteFlags) {
  // One muted and one plain note show that the stored text carries the mute flag only where it is
  // set.
  daw().Clip(0, 1) = Json::array({NoteMap(36, 0, 0.5, 100, true), NoteMap(38, 1, 0.25, 90)});
  auto saved = SnapshotClipNotes(Context::Background(), session_, 0, 1);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, 2);
  // Compared as text because the store holds strings. Keys come out in alphabetical order and
  // whole numbers without a fraction, so the pitch 36.0 is stored as 36.
  const std::string text = R"([{"duration":0.5,"mute":true,"pitch":36,"start_time":0,"velocity":100},)"
                           R"({"duration":0.25,"pitch":38,"start_time":1,"velocity":90}])";
  EXPECT_EQ(store().values["note_snapshot:t0:c1:latest"], text);
  // Besides the "latest" entry a snapshot leaves one copy under a time, and exactly one such key
  // is expected, holding the same text.
  int timed = 0;
  for (const auto& [key, value] : store().values) {
    if (key.rfind("note_snapshot:t0:c1:", 0) == 0 && key != "note_snapshot:t0:c1:latest") {
      ++timed;
      EXPECT_EQ(value, text);
      // Position 20 is the length of "note_snapshot:t0:c1:", so the search covers only what
      // follows the prefix and demands that it be digits alone.
      EXPECT_EQ(key.find_first_not_of("0123456789", 20), std::string::npos) << key;
    }
  }
  EXPECT_EQ(timed, 1);

  // An empty clip is still saved, as an empty list. That keeps "the clip had no notes" apart from
  // "no snapshot exists", which restoring answers differently.
  ASSERT_TRUE(SnapshotClipNotes(Context::Background(), session_, 2, 0).ok());
  EXPECT_EQ(store().values["note_snapshot:t2:c0:latest"], "[]");
}

TEST_F(NoteToolsTest, SnapshotFailuresCarryTheirCause) {
  struct Case {
    std::string failing_daw;
    std::string failing_key;
    std::string error;
  };
  // The two steps that can sink a snapshot: reading the notes from the DAW, and saving them under
  // the "latest" key that restoring reads.
  const std::vector<Case> cases = {
      {"GetClipNotes", "", "failed to read clip notes for snapshot: link down"},
      {"", "note_snapshot:t0:c0:latest", "failed to save note snapshot: kv set note_snapshot:t0:c0:latest: disk full"},
  };
  for (const auto& c : cases) {
    daw().failing = {c.failing_daw};
    store().failing_prefixes = {c.failing_key};
    auto saved = SnapshotClipNotes(Context::Background(), session_, 0, 0);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(), c.error);
    EXPECT_EQ(SnapshotFailed(saved.error()).content,
              "Failed to save note snapshot: " + c.error + "; nothing was changed");
  }
  // The timestamped copy is history only: losing it does not fail the snapshot.
  daw().failing.clear();
  // These prefixes catch keys whose time starts with 1 or 2, so the dated copy fails to save while
  // the "latest" key, which starts with a letter, still goes through.
  store().failing_prefixes = {"note_snapshot:t0:c0:1", "note_snapshot:t0:c0:2"};
  EXPECT_TRUE(SnapshotClipNotes(Context::Background(), session_, 0, 0).ok());
}

TEST_F(NoteToolsTest, GateFollowsModeMarkerAndConfirm) {
  // The marker has three states in the store: no key, a key with empty text left by a confirmation
  // already used, and a key holding the time of an open question.
  enum Marker { kMissing, kEmpty, kPending };
  struct Case {
    std::string mode;  // "" for none
    Marker marker;
    bool confirm;
    bool asks;
    bool snapshot;
    std::optional<std::string> marker_after;  // nullopt: missing; "*": a pending time
  };
  // Outside create mode the gate neither asks nor touches the store. Inside it, a confirmed call
  // with an open question goes on without a new snapshot and empties the marker. A confirmed call
  // with no question open also goes on, but takes a snapshot first. An unconfirmed call asks each
  // time, saving a snapshot and renewing the marker.
  const std::vector<Case> cases = {
      {"", kPending, false, false, false, "1700000000"},
      {"learn", kMissing, false, false, false, std::nullopt},
      {"CREATE", kMissing, false, false, false, std::nullopt},
      {"create", kPending, true, false, false, ""},
      {"create", kPending, false, true, true, "*"},
      {"create", kEmpty, false, true, true, "*"},
      {"create", kMissing, false, true, true, "*"},
      {"create", kMissing, true, false, true, std::nullopt},
  };
  const std::string key = "note_pending:clear_clip_notes:t1:c2";
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    store().values.clear();
    if (c.marker == kEmpty) store().values[key] = "";
    // A fixed past time, so that a marker the gate renews can be told from one it left alone.
    if (c.marker == kPending) store().values[key] = "1700000000";
    ContextPtr ctx =
        c.mode.empty() ? Context::Background() : Context::WithValue(Context::Background(), kAppModeContextKey, c.mode);
    auto answer =
        CheckAndSetPendingConfirm(ctx, session_, "clear_clip_notes", 1, 2, c.confirm, "This will remove ALL notes");
    // An answer means the tool must stop and return it; nullopt means it may go on.
    EXPECT_EQ(answer.has_value(), c.asks) << "case " << i;
    EXPECT_EQ(store().values.contains("note_snapshot:t1:c2:latest"), c.snapshot) << "case " << i;
    auto it = store().values.find(key);
    // Three outcomes are told apart: the key must be missing, must hold a new time, or must hold
    // exactly the given text. The empty marker left after a confirmation falls under the last, so
    // a spent marker is not the same as a missing one.
    if (!c.marker_after) {
      EXPECT_EQ(it, store().values.end()) << "case " << i;
    } else if (*c.marker_after == "*") {
      ASSERT_NE(it, store().values.end()) << "case " << i;
      EXPECT_FALSE(it->second.empty()) << "case " << i;
      EXPECT_NE(it->second, "1700000000") << "case " << i;
    } else {
      ASSERT_NE(it, store().values.end()) << "case " << i;
      EXPECT_EQ(it->second, *c.marker_after) << "case " << i;
    }
  }
}

TEST_F(NoteToolsTest, GateAsksWithTheSnapshotAndLeavesTheClipAlone) {
  // Twelve notes, so that the count in the message, the `note_count` field and the size of the
  // stored snapshot can all be checked against one number.
  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(NoteMap(60 + i, i * 0.5, 0.5, 100));
  daw().Clip(1, 2) = twelve;
  auto answer =
      CheckAndSetPendingConfirm(CreateMode(), session_, "clear_clip_notes", 1, 2, false, "This will remove ALL notes");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->is_error);
  const Json want = {{"status", "needs_confirmation"},
                     {"action", "clear_clip_notes"},
                     {"message",
                      "This will remove ALL notes on Track 1 (Keys), clip 2 (12 notes). A snapshot was saved "
                      "automatically. Set confirm=true to proceed, or use restore_clip_notes to undo later."},
                     {"note_count", 12},
                     {"snapshot_key", "note_snapshot:t1:c2:latest"}};
  EXPECT_EQ(answer->data, want);
  // The text the model reads is the same object as `data`, written with an indent of two.
  EXPECT_EQ(answer->content, WriteJsonIndent(want, 2));
  EXPECT_EQ(daw().Clip(1, 2), twelve);
  EXPECT_EQ(ParseJson(store().values["note_snapshot:t1:c2:latest"]).value().size(), 12u);
  // The marker belongs to one tool: another destructive tool still asks.
  EXPECT_TRUE(CheckAndSetPendingConfirm(CreateMode(), session_, "remove_notes", 1, 2, true, "x") == std::nullopt);
  // The confirmed remove_notes call went on without spending this marker, because the tool's name
  // is part of the key. The confirmed clear_clip_notes call that follows is the one that empties
  // it.
  EXPECT_FALSE(store().values["note_pending:clear_clip_notes:t1:c2"].empty());
  EXPECT_FALSE(CheckAndSetPendingConfirm(CreateMode(), session_, "clear_clip_notes", 1, 2, true, "x"));
  EXPECT_EQ(store().values["note_pending:clear_clip_notes:t1:c2"], "");
}

TEST_F(NoteToolsTest, GateNeverGoesOnOrPromisesAnUndoWithoutASnapshot) {
  struct Case {
    std::string failing_daw;
    std::string failing_key;
    bool confirm;
    std::string text;
  };
  // The phrase appears twice because SnapshotFailed puts its own wording in front of an error that
  // already begins the same way. The second row shows that confirm=true does not get round a
  // snapshot that cannot be saved.
  const std::vector<Case> cases = {
      {"", "note_snapshot:", false,
       "Failed to save note snapshot: failed to save note snapshot: kv set note_snapshot:t1:c2:latest: disk full; "
       "nothing was changed"},
      {"", "note_snapshot:", true,
       "Failed to save note snapshot: failed to save note snapshot: kv set note_snapshot:t1:c2:latest: disk full; "
       "nothing was changed"},
      {"GetClipNotes", "", false,
       "Failed to save note snapshot: failed to read clip notes for snapshot: link down; nothing was changed"},
  };
  for (const auto& c : cases) {
    store().values.clear();
    daw().failing = {c.failing_daw};
    store().failing_prefixes = {c.failing_key};
    auto answer = CheckAndSetPendingConfirm(CreateMode(), session_, "clear_clip_notes", 1, 2, c.confirm, "d");
    ASSERT_TRUE(answer) << c.text;
    EXPECT_TRUE(answer->is_error);
    EXPECT_EQ(answer->content, c.text);
    EXPECT_TRUE(answer->data.is_null());
    // No marker may be left behind here. A confirmed call that finds one goes on without taking a
    // snapshot, so a marker set after a failed save would let the next call remove notes with
    // nothing to restore.
    EXPECT_FALSE(store().values.contains("note_pending:clear_clip_notes:t1:c2"));
  }
}

TEST_F(NoteToolsTest, RestoreAnswersForEveryStateOfTheStore) {
  struct Case {
    std::optional<std::string> stored;
    bool get_fails;
    std::string failing_daw;
    std::string text;
    bool is_error;
    std::vector<std::string> destructive;
  };
  // A missing entry, an empty one and a store that cannot be read all give this same answer.
  const std::string none =
      "No note snapshot found for track 0, clip 1. Snapshots are created automatically before destructive note "
      "operations.";
  const std::string two = R"([{"duration":0.5,"mute":true,"pitch":36,"start_time":0,"velocity":100},)"
                          R"({"duration":0.5,"pitch":38,"start_time":1,"velocity":127}])";
  // Stored data is checked before the clip is touched: broken JSON, an object, or a list of plain
  // numbers leads to no removal. When adding fails after the removal, the tool clears the clip
  // again and tries to put the old note back, hence four calls in the log. An empty snapshot
  // clears the clip and sends no AddNotes at all.
  const std::vector<Case> cases = {
      {std::nullopt, false, "", none, true, {}},
      {"", false, "", none, true, {}},
      {two, true, "", none, true, {}},
      {"[{", false, "", "Failed to parse snapshot data: ", true, {}},
      {R"({"pitch":36})", false, "", "Failed to parse snapshot data: the snapshot is not a list of notes", true, {}},
      {"[1,2]", false, "", "Failed to parse snapshot data: the snapshot is not a list of notes", true, {}},
      {two,
       false,
       "RemoveNotes",
       "Failed to remove current notes: link down; nothing was restored",
       true,
       {"RemoveNotes 0 10000"}},
      {two,
       false,
       "AddNotes",
       "Failed to restore notes: clip is locked; the clip's 1 notes were removed before it, and putting them back "
       "(the clip cleared first) failed too (clip is locked): calling restore_clip_notes again brings the snapshot "
       "back (it clears the clip first)",
       true,
       {"RemoveNotes 0 10000", "AddNotes 2", "RemoveNotes 0 10000", "AddNotes 1"}},
      {two,
       false,
       "",
       "Restored 2 notes from snapshot to Track 0 (Drums), clip 1",
       false,
       {"RemoveNotes 0 10000", "AddNotes 2"}},
      {"[]", false, "", "Restored 0 notes from snapshot to Track 0 (Drums), clip 1", false, {"RemoveNotes 0 10000"}},
  };
  for (const auto& c : cases) {
    store().values.clear();
    if (c.stored) store().values["note_snapshot:t0:c1:latest"] = *c.stored;
    store().fail_get = c.get_fails;
    daw().failing = {c.failing_daw};
    daw().calls.clear();
    // One note in the clip beforehand gives the failure message its "1 notes" and the put-back its
    // "AddNotes 1", distinct from the two notes in the snapshot.
    daw().Clip(0, 1) = Json::array({NoteMap(40, 0, 1, 80)});
    auto result = Call("restore_clip_notes", {{"track_index", 0}, {"clip_index", 1.0}});
    // Only the start is compared, since the message for broken JSON ends in the parser's own
    // words.
    EXPECT_EQ(result.content.substr(0, c.text.size()), c.text) << c.stored.value_or("(none)");
    EXPECT_EQ(result.is_error, c.is_error) << c.text;
    EXPECT_TRUE(result.data.is_null());
    EXPECT_EQ(daw().DestructiveCalls(), c.destructive) << c.text;
  }
}

TEST_F(NoteToolsTest, RestoreAfterAClearingWriteBringsTheNotesBackTwice) {
  const Json original = Json::array({NoteMap(36, 0, 0.5, 100, true), NoteMap(38, 1, 0.5, 127)});
  daw().Clip(0, 0) = original;
  // Eight hits replace the two original notes, so a restore that did nothing would be plain to
  // see.
  auto written = Call("write_midi_grid", {{"track_index", 0}, {"clip_index", 0}, {"grid", "HC|xxxxxxxx|"}});
  ASSERT_FALSE(written.is_error) << written.content;
  EXPECT_EQ(daw().Clip(0, 0).size(), 8u);
  // The second round proves that restoring neither uses up the snapshot nor overwrites it with
  // something else.
  for (int round = 0; round < 2; ++round) {
    auto restored = Call("restore_clip_notes", {{"track_index", 0}, {"clip_index", 0}});
    EXPECT_EQ(restored.content, "Restored 2 notes from snapshot to Track 0 (Drums), clip 0");
    EXPECT_FALSE(restored.is_error);
    // The muted kick comes back muted: the snapshot's maps reach AddNotes whole.
    EXPECT_EQ(daw().Clip(0, 0), original) << "round " << round;
  }
}

// ---- write_midi_grid ----

TEST_F(NoteToolsTest, WriteMidiGridWritesAndAnswersTheRenderedRows) {
  // A note on another pitch that the write must save and then remove; it turns up again in the
  // stored snapshot at the end.
  daw().Clip(0, 0) = Json::array({NoteMap(50, 2, 1, 100)});
  auto result = Call("write_midi_grid", {{"track_index", 0}, {"clip_index", 0}, {"grid", "KK|x-x-x-x-|"}});
  ASSERT_FALSE(result.is_error) << result.content;
  // Eight steps at two per beat are 4 beats, which is one bar. The last hit starts at beat 3 and
  // lasts half a beat, so the notes end at 3.5. An x is written at velocity 90 and rendered back
  // as o, so the rows differ from the grid as typed.
  const Json want = {{"note_count", 4},
                     {"length", 4.0},
                     {"notes_end", 3.5},
                     {"rows", Json::array({{{"label", "KK"}, {"pattern", "|o-o-o-o-|"}}})},
                     {"bar_count", 1}};
  EXPECT_EQ(result.data, want);
  EXPECT_EQ(result.content, WriteJsonIndent(want, 2));
  // The order is the point: the notes are read for the snapshot before anything is removed, and
  // new notes go in last. There is no pad query because no device_index was given, and no clip
  // listing because creating the clip succeeded.
  EXPECT_EQ(daw().calls,
            (std::vector<std::string>{"CreateClip 0 0 4", "GetClipNotes", "RemoveNotes 0 10000", "AddNotes 4"}));
  EXPECT_EQ(daw().last_added, Json::array({NoteMap(36, 0, 0.5, 90), NoteMap(36, 1, 0.5, 90), NoteMap(36, 2, 0.5, 90),
                                           NoteMap(36, 3, 0.5, 90)}));
  EXPECT_EQ(store().values["note_snapshot:t0:c0:latest"],
            R"([{"duration":1,"pitch":50,"start_time":2,"velocity":100}])");
}

TEST_F(NoteToolsTest, WriteMidiGridResultTable) {
  struct Case {
    Json extra;  // arguments beside track 0, clip 0
    Json want;   // expected data keys (only these are compared)
    std::string added;
  };
  // Default lengths round up to whole bars: 17 steps are 8.5 beats, and 8.5 / 4 rounds up to 3
  // bars, or 12 beats. In the last row 3001 steps are 1500.5 beats, which rounds up to 376 bars,
  // or 1504 beats. Rests count as well, so a row ending in rests gets room for them. Labels match
  // in any letter case, so "zap" takes the override for "ZAP".
  const std::vector<Case> cases = {
      {{{"grid", "KK|" + std::string(16, 'x')}}, {{"length", 8}, {"bar_count", 2}, {"note_count", 16}}, ""},
      {{{"grid", "KK|" + std::string(17, 'x')}}, {{"length", 12}, {"bar_count", 3}, {"note_count", 17}}, ""},
      // The clip holds every step of the grid in whole bars: 16 eighths are two bars.
      {{{"grid", "KK|x---x---x---x---|"}}, {{"length", 8}, {"bar_count", 2}, {"note_count", 4}}, ""},
      {{{"grid", "C4|o---|\nE4|----o---|"}}, {{"length", 4}, {"bar_count", 1}}, ""},
      {{{"grid", "KK|x---x---x---x---|"}, {"length", 12}}, {{"length", 12}, {"bar_count", 3}}, ""},
      // Escaped line breaks read as real ones.
      {{{"grid", "KK|x---\\nSN|--x-"}}, {{"note_count", 2}}, ""},
      // A single drum row looks melodic to the guesser; the rows keep the drum reading.
      {{{"grid", "KK|xxxx"}}, {{"rows", {{{"label", "KK"}, {"pattern", "|oooo----|"}}}}}, ""},
      // Unnamed drum notes are shown by number and kept as rows.
      {{{"grid", "CGH|x"}}, {{"rows", {{{"label", "63"}, {"pattern", "|o-------|"}}}}}, ""},
      // Indented rows are read.
      {{{"grid", "  C4|o---\n  E4|--o-"}}, {{"note_count", 2}}, ""},
      // Out-of-range rows are dropped, counted, and never sent.
      {{{"grid", "C4|o---\nC12|o---\n999|oo"}},
       {{"note_count", 1}, {"dropped_rows", 2}},
       R"([{"duration":0.5,"pitch":60,"start_time":0,"velocity":90}])"},
      // pitch_overrides: whole numbers apply by label.
      {{{"grid", "KK|x\nSN|-x\nzap|--x"}, {"pitch_overrides", {{"KK", 37}, {"ZAP", 41.0}}}},
       {{"rows",
         {{{"label", "SN"}, {"pattern", "|-o------|"}},
          {{"label", "ZAP"}, {"pattern", "|--o-----|"}},
          {{"label", "KK"}, {"pattern", "|o-------|"}}}}},
       R"([{"duration":0.5,"pitch":37,"start_time":0,"velocity":90},)"
       R"({"duration":0.5,"pitch":38,"start_time":0.5,"velocity":90},)"
       R"({"duration":0.5,"pitch":41,"start_time":1,"velocity":90}])"},
      // A note far out makes the read-back cut to bounded bars, marked truncated.
      {{{"grid", "KK|" + std::string(3000, '-') + "x"}},
       {{"note_count", 1}, {"truncated", true}, {"notes_end", 1500.5}, {"length", 1504}},
       ""},
  };
  for (const auto& c : cases) {
    Json args = {{"track_index", 0}, {"clip_index", 0}};
    args.update(c.extra);
    auto result = Call("write_midi_grid", args);
    ASSERT_FALSE(result.is_error) << result.content;
    // Only the keys a row names are compared, so the other fields are free to be there.
    for (const auto& [key, value] : c.want.items()) {
      EXPECT_EQ(result.data[key], value) << key << " of " << c.extra.dump();
    }
    if (!c.added.empty()) {
      EXPECT_EQ(WriteJson(daw().last_added), c.added) << c.extra.dump();
    }
    if (c.want.contains("length")) {
      // Ties the length reported in the answer to the one the DAW was actually given.
      EXPECT_EQ(daw().calls.at(0), "CreateClip 0 0 " + FormatDouble(c.want["length"].get<double>())) << c.extra.dump();
    }
    // Cleared at the end of each pass so that calls.at(0) is the CreateClip of the next case.
    daw().calls.clear();
    if (c.want.contains("truncated")) {
      // The grid has over 3000 steps, yet the answer must stay short, because the rendered rows
      // are cut and the result says so.
      EXPECT_LT(result.content.size(), 4000u);
    }
  }
}

TEST_F(NoteToolsTest, WriteMidiGridWithoutClearingAddsAndReadsNothing) {
  daw().Clip(0, 0) = Json::array({NoteMap(50, 2, 1, 100)});
  // With clear_existing false the tool neither reads nor removes, so it takes no snapshot either;
  // nothing is lost that would need one. The override moves the kick to 37, and the given length
  // of 8 is used although one step needs far less.
  auto result = Call("write_midi_grid", {{"track_index", 0},
                                         {"clip_index", 0},
                                         {"grid", "KK|x"},
                                         {"clear_existing", false},
                                         {"pitch_overrides", {{"KK", 37}}},
                                         {"length", 8}});
  ASSERT_FALSE(result.is_error) << result.content;
  EXPECT_EQ(daw().calls, (std::vector<std::string>{"CreateClip 0 0 8", "AddNotes 1"}));
  // The old note stays in front and the new one joins it.
  EXPECT_EQ(daw().Clip(0, 0), Json::array({NoteMap(50, 2, 1, 100), NoteMap(37, 0, 0.5, 90)}));
  EXPECT_TRUE(store().values.empty());
}

TEST_F(NoteToolsTest, WriteMidiGridRefusesBeforeTheDawIsTouched) {
  struct Case {
    Json args;
    std::string text;
    std::vector<std::string> calls;
  };
  const std::string empty = "Grid has no note rows; nothing was written";
  // Texts that start with the tool's name come from the argument check in the registry, the rest
  // from the handler. Only the wrong-track case reaches the DAW, and only to read. For the length
  // case the last hit is on step 12, which is beat 6, and ends at 6.5; length is measured against
  // that and not against the 8 beats the grid spans, so 7 would be accepted.
  const std::vector<Case> cases = {
      {{{"track_index", 0}, {"clip_index", 0}, {"grid", ""}}, empty, {}},
      {{{"track_index", 0}, {"clip_index", 0}, {"grid", 42}},
       R"(Tool "write_midi_grid": grid must be a string, got the number 42)",
       {}},
      {{{"track_index", 0}, {"clip_index", 0}, {"grid", "KK|x"}, {"pitch_overrides", {{"SN", "40"}}}},
       R"(Tool "write_midi_grid": pitch_overrides.SN must be an integer, got the string "40")",
       {}},
      {{{"track_index", 0}, {"clip_index", 0}, {"grid", "# just a comment\nKK|----|\nHT2|x"}}, empty, {}},
      {{{"track_index", 0}, {"clip_index", 0}, {"grid", "C12|oooo"}}, empty, {}},
      {{{"track_index", 0}, {"clip_index", 0}, {"grid", "KK|" + std::string(5000, 'x')}},
       "Grid has more than 4096 notes; nothing was written",
       {}},
      {{{"track_index", 0}, {"clip_index", 0}, {"grid", "KK|x"}, {"clear_existing", "no"}},
       R"(Tool "write_midi_grid": clear_existing must be true or false, got the string "no")",
       {}},
      {{{"track_index", 1}, {"track_name", "Drums"}, {"clip_index", 0}, {"grid", "KK|x"}},
       R"(Track 1 is "Keys", not "Drums". Did you mean track 0? Call get_tracks to verify current layout.)",
       {"GetTrack", "GetTracks"}},
      {{{"track_index", 0}, {"clip_index", 0}}, R"(Tool "write_midi_grid" missing required parameters: grid)", {}},
      // A length the caller gives must hold the grid.
      {{{"track_index", 0}, {"clip_index", 0}, {"grid", "KK|x---x---x---x---|"}, {"length", 4}},
       "The grid's notes reach beat 6.5, past length 4 (a step is an eighth note, 16 steps are 8 beats); nothing was "
       "written",
       {}},
  };
  for (const auto& c : cases) {
    daw().calls.clear();
    daw().Clip(0, 0) = Json::array({NoteMap(50, 2, 1, 100)});
    auto result = Call("write_midi_grid", c.args);
    EXPECT_TRUE(result.is_error) << c.args.dump();
    EXPECT_EQ(result.content, c.text);
    EXPECT_EQ(daw().calls, c.calls) << c.args.dump();
    // A refused write must not leave a snapshot, which would overwrite the "latest" one a user may
    // still want to restore.
    EXPECT_TRUE(store().values.empty());
  }
}

TEST_F(NoteToolsTest, WriteMidiGridNeverDestroysWithoutBackupOrDoublesNotes) {
  struct Case {
    std::string failing_daw;
    std::string failing_key;
    std::string text;
    std::vector<std::string> destructive;
  };
  // The failures follow the order of the rewrite: saving the snapshot, reading the notes, removing
  // them, adding the new ones. The first two leave the clip alone. A failed write is followed by a
  // second removal and an attempt to add the old note again, so that notes the DAW may have taken
  // in part are not doubled. Each message also says that the clip just made stays.
  const std::vector<Case> cases = {
      {"",
       "note_snapshot:t0:c0:latest",
       "Failed to save note snapshot: failed to save note snapshot: kv set note_snapshot:t0:c0:latest: disk full; "
       "nothing was changed. The 4-beat clip made in slot 0 before it stays",
       {}},
      {"GetClipNotes",
       "",
       "Failed to save note snapshot: failed to read clip notes for snapshot: link down; nothing was changed. The "
       "4-beat clip made in slot 0 before it stays",
       {}},
      {"RemoveNotes",
       "",
       "Failed to clear existing notes: link down; nothing was written. The DAW may have removed some of the clip's "
       "notes before refusing: restore_clip_notes brings them back (it clears the clip first). The 4-beat clip made in "
       "slot 0 before it stays",
       {"RemoveNotes 0 10000"}},
      {"AddNotes",
       "",
       "Failed to write notes: clip is locked; the clip's 1 notes were removed before it, and putting them back (the "
       "clip cleared first) failed too (clip is locked): restore_clip_notes brings them back (it clears the clip "
       "first). The 4-beat clip made in slot 0 before it stays",
       {"RemoveNotes 0 10000", "AddNotes 1", "RemoveNotes 0 10000", "AddNotes 1"}},
  };
  const Json before = Json::array({NoteMap(50, 2, 1, 100)});
  for (const auto& c : cases) {
    daw().calls.clear();
    daw().failing = {c.failing_daw};
    store().failing_prefixes = {c.failing_key};
    // Seeded again for each case, because the AddNotes case ends with an emptied clip.
    daw().Clip(0, 0) = before;
    auto result = Call("write_midi_grid", {{"track_index", 0}, {"clip_index", 0}, {"grid", "KK|x"}});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.content, c.text);
    EXPECT_EQ(daw().DestructiveCalls(), c.destructive) << c.text;
    // Here the removal succeeded and both the write and the put-back failed, so the clip cannot
    // match. In the other cases it must be exactly as it was.
    if (c.failing_daw != "AddNotes") {
      EXPECT_EQ(daw().Clip(0, 0), before) << c.text;
    }
  }
  // A refused create goes on only into the clip the DAW's read shows in the slot; a slot it
  // shows empty, or a read that fails, leaves the refusal as the answer and nothing sent.
  store().failing_prefixes.clear();
  // An empty `text` stands for a write that succeeds.
  struct Refused {
    std::set<std::string> failing;
    bool slot_holds_clip;
    std::string text;
  };
  const std::vector<Refused> refused = {
      {{"CreateClip"}, true, ""},
      {{"CreateClip"}, false, "Failed to create clip: create refused; nothing was written"},
      {{"CreateClip", "GetClips"},
       true,
       "Failed to create clip: create refused (the track's clips could not be read to see whether the slot holds "
       "one: link down); nothing was written"},
  };
  for (const auto& r : refused) {
    daw().calls.clear();
    daw().failing = r.failing;
    // The map itself is cleared, since an empty note array would still count as a clip in the
    // slot.
    daw().clips.clear();
    if (r.slot_holds_clip) daw().Clip(0, 0) = before;
    auto result = Call("write_midi_grid", {{"track_index", 0}, {"clip_index", 0}, {"grid", "KK|x"}});
    EXPECT_EQ(result.is_error, !r.text.empty()) << result.content;
    if (r.text.empty()) continue;
    EXPECT_EQ(result.content, r.text);
    // After the refusal the tool only looks at the track's clips; no note is read, removed or
    // written.
    EXPECT_EQ(daw().calls, (std::vector<std::string>{"CreateClip 0 0 4", "GetClips"})) << r.text;
  }
}

TEST_F(NoteToolsTest, WriteMidiGridMapsRowsOntoDrumRackPads) {
  // Note 0 is a valid pad when writing, and the entry that is not an object is passed over without
  // spoiling the rest of the list.
  daw().pads_reply = {{"pads", Json::array({{{"note", 48.0}, {"name", "Kick"}},
                                            {{"note", 0.0}, {"name", "Snare"}},
                                            "not a pad",
                                            {{"note", 50.0}, {"name", "Closed Hat"}}})}};
  // Each row has one hit, on a step of its own, so the notes, which arrive in time order, show
  // which pitch each label was given. The override is keyed "hc" in lower case against a row "HC"
  // and a pad at 50, so it tests that the two labels are merged regardless of case.
  auto result = Call("write_midi_grid", {{"track_index", 0},
                                         {"clip_index", 0},
                                         {"device_index", 2},
                                         {"grid", "KK|x\nSN|-x\nHC|--x\nBD|---x"},
                                         {"pitch_overrides", {{"hc", 44}}}});
  ASSERT_FALSE(result.is_error) << result.content;
  // Just the two indexes go to the DAW; the grid and overrides stay with the tool.
  EXPECT_EQ(daw().last_raw_params, (Json{{"track_index", 0}, {"device_index", 2}}));
  // KK and SN land on their pads (note 0 included when writing); the override beats the
  // hat pad whatever its case; BD keeps the built-in kick.
  EXPECT_EQ(WriteJson(daw().last_added), R"([{"duration":0.5,"pitch":48,"start_time":0,"velocity":90},)"
                                         R"({"duration":0.5,"pitch":0,"start_time":0.5,"velocity":90},)"
                                         R"({"duration":0.5,"pitch":44,"start_time":1,"velocity":90},)"
                                         R"({"duration":0.5,"pitch":36,"start_time":1.5,"velocity":90}])");
  // Rows come in drum order: the ranked built-in kick first, then the rest by pitch.
  EXPECT_EQ(result.data["rows"], Json::parse(R"([{"label":"KK","pattern":"|---o----|"},
      {"label":"SN","pattern":"|-o------|"},{"label":"HC","pattern":"|--o-----|"},{"label":"KK","pattern":"|o-------|"}])"));

  daw().pads_reply = nullptr;  // the DAW cannot list pads: built-in labels still apply
  // The refused query yields no listing, so the grid as compiled before the DAW was asked stands,
  // with the kick at 36.
  result = Call("write_midi_grid", {{"track_index", 0}, {"clip_index", 0}, {"device_index", 2}, {"grid", "KK|x"}});
  ASSERT_FALSE(result.is_error) << result.content;
  EXPECT_EQ(GetInt(daw().last_added[0], "pitch"), 36);
}

// ---- read_midi_grid ----

TEST_F(NoteToolsTest, ReadMidiGridRendersTheClip) {
  // Three velocities give three symbols when rendered: 60 becomes a dot, 100 an o and 127 an O.
  daw().Clip(0, 0) = Json::array({NoteMap(36, 0, 0.5, 100), NoteMap(36, 2, 0.5, 100), NoteMap(38, 1, 0.5, 127),
                                  NoteMap(38, 3, 0.5, 127), NoteMap(42, 0, 0.5, 60), NoteMap(42, 1, 0.5, 60),
                                  NoteMap(42, 2, 0.5, 60), NoteMap(42, 3, 0.5, 60)});
  auto result = Call("read_midi_grid", {{"track_index", 0}, {"clip_index", 0}});
  ASSERT_FALSE(result.is_error) << result.content;
  // The grid ends in a line of beat numbers, one for each two steps, which is not a note row and
  // so is absent from `rows`. The last note ends at 3.5, and (3.5 + 3.9) / 4 is 1.85, cut to one
  // bar.
  const Json want = {{"grid", "HC|.-.-.-.-|\nSN|--O---O-|\nKK|o---o---|\n  |1 2 3 4 |"},
                     {"rows", Json::array({{{"label", "HC"}, {"pattern", "|.-.-.-.-|"}},
                                           {{"label", "SN"}, {"pattern", "|--O---O-|"}},
                                           {{"label", "KK"}, {"pattern", "|o---o---|"}}})},
                     {"note_count", 8},
                     {"bar_count", 1}};
  EXPECT_EQ(result.data, want);
  EXPECT_EQ(result.content, WriteJsonIndent(want, 2));
}

TEST_F(NoteToolsTest, ReadMidiGridTable) {
  struct Case {
    Json notes;
    Json pads;  // null: no device_index
    Json want;
  };
  // An empty clip gives null rows, not an empty list. Pitch 64.7 is cut to 64, which is E4, and
  // the two-beat note fills four steps. For notes at beat -8 the latest end stays at 0, so the
  // formula gives 0.975, cut to 0 and then raised to 1. In the pad case "Kick A" on note 0 is
  // dropped for reading, which leaves KK to name pitch 48.
  const std::vector<Case> cases = {
      {Json::array(), nullptr, {{"grid", "(empty)"}, {"rows", nullptr}, {"note_count", 0}, {"bar_count", 0}}},
      {Json::array({NoteMap(60, 0, 2, 90), NoteMap(64.7, 2, 0.5, 110.9)}),
       nullptr,
       {{"grid", "E4 |----o---|\nC4 |oooo----|\n   |1 2 3 4 |"},
        {"rows",
         Json::array({{{"label", "E4"}, {"pattern", "|----o---|"}}, {{"label", "C4"}, {"pattern", "|oooo----|"}}})},
        {"note_count", 2},
        {"bar_count", 1}}},
      // Notes before the clip start still make one bar.
      {Json::array({NoteMap(36, -8, 0.5, 90), NoteMap(38, -8, 0.5, 90)}), nullptr, {{"bar_count", 1}}},
      // Pads name their notes; a pad without a note or name is no name when reading.
      {Json::array({NoteMap(48, 0, 0.5, 90), NoteMap(38, 1, 0.5, 90)}),
       {{"pads", Json::array({{{"note", 0.0}, {"name", "Kick A"}},
                              {{"note", 48.0}, {"name", "Kick B"}},
                              {{"note", 40.0}, {"name", ""}}})}},
       {{"grid", "SN|--o-----|\nKK|o-------|\n  |1 2 3 4 |"}}},
  };
  for (const auto& c : cases) {
    daw().Clip(0, 0) = c.notes;
    daw().pads_reply = c.pads;
    Json args = {{"track_index", 0}, {"clip_index", 0}};
    // Without a device_index the tool does not ask for pads, so the cases with null pads use the
    // built-in names.
    if (!c.pads.is_null()) args["device_index"] = 1;
    auto result = Call("read_midi_grid", args);
    ASSERT_FALSE(result.is_error) << result.content;
    for (const auto& [key, value] : c.want.items()) {
      EXPECT_EQ(result.data[key], value) << key << " of " << c.notes.dump();
    }
  }
  // A failed read of the notes ends the call with an error, so it cannot be mistaken for an empty
  // clip.
  daw().failing = {"GetClipNotes"};
  auto failed = Call("read_midi_grid", {{"track_index", 0}, {"clip_index", 0}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.content, "Failed to get clip notes: link down");
}

TEST_F(NoteToolsTest, ToolDefinitionsAreRegisteredAsDescribed) {
  for (const char* name : {"write_midi_grid", "read_midi_grid", "restore_clip_notes"}) {
    auto def = registry_.Get(name);
    ASSERT_TRUE(def) << name;
    EXPECT_EQ(def->category, "composition");
    EXPECT_EQ(def->required_capability, "");
  }
  auto write = registry_.Get("write_midi_grid");
  // The other parameters, such as length and clear_existing, are optional and have defaults in the
  // handler.
  EXPECT_EQ(write->parameters["required"], Json::array({"track_index", "clip_index", "grid"}));
  // The registry applies this schema to the values inside the map, which is how a string pitch is
  // refused by name, as in "pitch_overrides.SN". The bounds are the MIDI pitch range.
  EXPECT_EQ(write->parameters["properties"]["pitch_overrides"]["additionalProperties"],
            (Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 127}}));
  EXPECT_EQ(registry_.Get("restore_clip_notes")->parameters["required"], Json::array({"track_index", "clip_index"}));
}

}  // namespace
}  // namespace composition_test
}  // namespace velarion::tools
