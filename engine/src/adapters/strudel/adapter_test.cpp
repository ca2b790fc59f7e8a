/*
 * Exercises the Strudel adapter through its public calls and checks both the patterns it stores
 * and the messages it broadcasts. A recorder takes the place of the broadcast function: a test
 * seeds patterns, acts, then drains the recorder and compares the message list. Draining before
 * the act matters, because set-up calls can send messages too. The recorder can also be made to
 * fail, which shows what survives a lost message (patterns, tempo) and what waits for delivery
 * (the playing flag). In stored code, the text silence marks an empty pattern.
 */
#include "adapters/strudel/adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velarion::adapters::strudel {
namespace {

using Patterns = std::vector<std::pair<std::string, std::string>>;  // id, code in track order

// The start comes after the duration, so N(64, 0.5, 1) is pitch 64 held for half a beat from beat
// 1. Nothing is checked here, which lets tests build notes the adapter must refuse, such as pitch
// 128 or start -2.
Note N(int64_t pitch, double duration, double start = 0) {
  Note n;
  n.pitch = pitch;
  n.start_time = start;
  n.duration = duration;
  n.velocity = 100;
  return n;
}

// Builds the envelope the adapter is expected to send. With no data given the field is an empty
// object, not null or absent, and the exact comparison of a hush message depends on that.
Json Msg(const char* type, Json data = Json::object()) { return Json{{"type", type}, {"data", std::move(data)}}; }

// Stands in for the WebSocket server's broadcast: records every message and can fail.
class Recorder {
 public:
  // The returned function captures this recorder by pointer, so the recorder has to stay alive as
  // long as an adapter may still call it.
  BroadcastFunc Func() {
    return [this](const ContextPtr&, const Json& message) -> Status {
      std::lock_guard lock(mu_);
      // The message is stored before the failure check, so a send that fails is still visible to
      // Take. Tests that switch failure off again must drain the list first, or the failed
      // attempts show up in the next comparison.
      sent_.push_back(message);
      if (fail_) return Error("socket gone");
      return Status::Ok();
    };
  }
  // Hands over the list and leaves an empty one behind in one locked step, so each call returns
  // only what was sent since the previous one.
  std::vector<Json> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  std::mutex mu_;
  std::vector<Json> sent_;
  bool fail_ = false;
};

// GoogleTest builds a new fixture object for each test, so each starts with an empty adapter and
// an empty recorder.
class StrudelAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { adapter->SetBroadcast(rec.Func()); }

  // Puts patterns with arbitrary code into the model through the public surface.
  void Seed(const Patterns& patterns) {
    // Each round evaluates code, which lands in a pattern named main at the end of the order, then
    // renames that last pattern to the wanted id. The rename frees the name main, so the next
    // round appends a new pattern instead of overwriting. This needs a model with no main in it;
    // patterns under other names may already exist.
    for (const auto& [id, code] : patterns) {
      ASSERT_TRUE(adapter->SendRawCommand(ctx, "eval_pattern", {{"code", code}}, std::nullopt).ok());
      auto tracks = adapter->GetTracks(ctx);
      ASSERT_TRUE(tracks.ok());
      ASSERT_TRUE(adapter->SetTrackName(ctx, static_cast<int64_t>(tracks->size()) - 1, id).ok());
    }
    // Evaluating code sets the playing flag, so playback is stopped here and the messages of the
    // seeding are dropped. A test therefore starts stopped, with an empty recorder.
    ASSERT_TRUE(adapter->StopPlayback(ctx).ok());
    rec.Take();
  }

  // Reads the patterns back through the same raw command a client would use, and checks on the way
  // that each reported index equals its place in the list. The read sends no message, so it can
  // sit between an action and Take.
  Patterns Model() {
    auto reply = adapter->SendRawCommand(ctx, "get_patterns", nullptr, std::nullopt);
    EXPECT_TRUE(reply.ok());
    Patterns out;
    for (const auto& p : (*reply)["patterns"]) {
      EXPECT_EQ(p["index"].get<size_t>(), out.size());
      out.emplace_back(p["id"].get<std::string>(), p["code"].get<std::string>());
    }
    return out;
  }

  // The flag is optional in the session info; an absent one counts as not playing.
  bool Playing() { return adapter->GetSessionInfo(ctx)->is_playing.value_or(false); }

  ContextPtr ctx = Context::Background();
  // Declared before the adapter, so it is destroyed after it. The adapter holds a function that
  // points into this object.
  Recorder rec;
  std::unique_ptr<Adapter> adapter = NewAdapter();
};

TEST(StrudelCapabilitiesTest, IsTheFixedPreset) {
  // The whole object is compared, so a capability added, dropped or changed fails the test. The
  // free function and a built adapter must agree on it.
  Json want = {{"daw_name", "Strudel"},
               {"daw_version", "1.3.0"},
               {"can_create_tracks", true},
               {"can_delete_tracks", true},
               {"can_write_notes", true},
               {"can_edit_notes", false},
               {"can_load_devices", false},
               {"can_edit_audio_clips", false},
               {"can_write_automation", false},
               {"can_edit_arrangement", false},
               {"has_session_view", false},
               {"has_return_tracks", false},
               {"has_device_racks", false},
               {"has_scenes", false},
               {"has_step_sequencer", false},
               {"has_vst_bridge", false},
               {"supports_udp_realtime", false},
               {"supports_osc", false},
               {"max_realtime_rate_hz", 0},
               {"supported_categories", {{"mixer", true}, {"notes", true}, {"tracks", true}, {"transport", true}}}};
  EXPECT_EQ(StrudelCapabilities().ToJson(), want);
  EXPECT_EQ(NewAdapter()->GetCapabilities().ToJson(), want);
}

TEST_F(StrudelAdapterTest, NewAdapterIsEmptyAndStopped) {
  // Comparing the complete JSON also proves which keys are absent, which a check of single fields
  // would not.
  auto info = adapter->GetSessionInfo(ctx);
  ASSERT_TRUE(info.ok());
  // No time signature, loop region, meters or sends: Strudel has none, so none is given.
  // Nor a recording flag, loop switch, scenes, metronome or song time.
  EXPECT_EQ(info->ToJson(), (Json{{"tempo", 120.0},
                                  {"is_playing", false},
                                  {"track_count", 0},
                                  {"daw_name", "Strudel"},
                                  {"daw_version", "1.3.0"}}));
  EXPECT_TRUE(adapter->GetTracks(ctx)->empty());
  EXPECT_FALSE(*adapter->IsConnected(ctx));
  EXPECT_EQ(*adapter->GetViewState(ctx), (Json{{"view", "strudel"}, {"patterns", 0}}));
  // The view asked for is mixer, yet the answer names strudel: the adapter has one view and
  // reports that one.
  EXPECT_EQ(*adapter->EnsureView(ctx, "mixer", {}), (Json{{"status", "ok"}, {"view", "strudel"}}));
}

TEST_F(StrudelAdapterTest, ConnectAndDisconnectKeepThePatterns) {
  // Declared before the adapter because the log sink writes into it by reference.
  std::vector<std::string> lines;
  auto logger = std::make_shared<log::Logger>(
      log::Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); },
      log::Attrs{{"component", "strudel.adapter"}});
  // A separate adapter is built here so that a logger can be passed in; the fixture's own adapter
  // has none.
  Adapter a(rec.Func(), logger);
  ASSERT_TRUE(a.Connect(ctx).ok());
  EXPECT_TRUE(*a.IsConnected(ctx));
  // Asserted, not just expected, because the next lines index the first entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"Strudel adapter connected (in-process)\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("component=strudel.adapter"), std::string::npos) << lines[0];

  // Leaves the adapter playing with one pattern, so the disconnect has a flag to clear and a
  // pattern to keep.
  ASSERT_TRUE(a.SendRawCommand(ctx, "eval_pattern", {{"code", "s(\"bd\")"}}, std::nullopt).ok());
  rec.Take();
  rec.SetFail(true);  // a lost hush must not fail the disconnect
  ASSERT_TRUE(a.Disconnect(ctx).ok());
  EXPECT_EQ(rec.Take(), std::vector<Json>{Msg("strudel_hush")});
  EXPECT_FALSE(*a.IsConnected(ctx));
  // Disconnecting clears the flag although the hush was lost. StopPlayback is stricter: when its
  // hush fails, the adapter goes on reporting that it plays.
  EXPECT_EQ(a.GetSessionInfo(ctx)->is_playing, false);
  EXPECT_EQ(a.GetTracks(ctx)->size(), 1u);
}

TEST_F(StrudelAdapterTest, StartPlaybackSendsTheStackOfNonEmptyPatterns) {
  struct Row {
    const char* name;
    Patterns patterns;
    std::optional<std::string> sent;  // none: nothing is sent and playing stays false
  };
  // One playable pattern is sent bare, as A. Two or more are wrapped in stack(...), in track
  // order, with the silent ones left out: A, silence, B becomes stack(A, B).
  const std::vector<Row> rows = {
      {"no patterns", {}, std::nullopt},
      {"only empty patterns", {{"a", "silence"}, {"b", "silence"}}, std::nullopt},
      {"one pattern plays alone", {{"a", "A"}, {"b", "silence"}}, "A"},
      {"empty ones are skipped in the stack", {{"a", "A"}, {"e", "silence"}, {"b", "B"}}, "stack(A, B)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Patterns would pile up from row to row on a shared adapter. SetUp gave the recorder only to
    // the first one, so it is passed in again here.
    adapter = NewAdapter(rec.Func());
    Seed(row.patterns);
    // With nothing to play the start is refused, not reported as done.
    EXPECT_EQ(adapter->StartPlayback(ctx).ok(), row.sent.has_value());
    auto sent = rec.Take();
    if (row.sent) {
      EXPECT_EQ(sent, std::vector<Json>{Msg("strudel_eval", {{"code", *row.sent}})});
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(Playing(), row.sent.has_value());
    // FireClip is the same operation whatever track and slot it names.
    EXPECT_EQ(adapter->FireClip(ctx, 99, -4).ok(), row.sent.has_value());
    // The adapter may already be playing from StartPlayback, and firing a clip still sends the
    // code once more.
    EXPECT_EQ(rec.Take().size(), row.sent ? 1u : 0u);
  }
}

TEST_F(StrudelAdapterTest, PlayingFollowsOnlyMessagesThatWereDelivered) {
  // Seeding ends stopped, so the flag is known to be false before the first failing start.
  Seed({{"a", "A"}});
  rec.SetFail(true);
  auto st = adapter->StartPlayback(ctx);
  ASSERT_FALSE(st.ok());
  // The broadcast's own error text comes back unchanged to the caller.
  EXPECT_EQ(st.text(), "socket gone");
  EXPECT_FALSE(Playing());

  rec.SetFail(false);
  ASSERT_TRUE(adapter->StartPlayback(ctx).ok());
  rec.SetFail(true);
  EXPECT_FALSE(adapter->StopPlayback(ctx).ok());
  // The page never got the hush and may still be sounding, so the flag stays true. The raw hush
  // command below follows the same rule as StopPlayback.
  EXPECT_TRUE(Playing());
  EXPECT_FALSE(adapter->SendRawCommand(ctx, "hush", nullptr, std::nullopt).ok());
  EXPECT_TRUE(Playing());

  rec.SetFail(false);
  // Drops the failed start, stop and hush attempts, which the recorder kept, along with the one
  // start that got through.
  rec.Take();
  auto hush = adapter->SendRawCommand(ctx, "hush", nullptr, std::nullopt);
  ASSERT_TRUE(hush.ok());
  EXPECT_EQ(rec.Take(), std::vector<Json>{Msg("strudel_hush")});
  EXPECT_FALSE(Playing());
}

TEST_F(StrudelAdapterTest, SetTempoStoresAndAnnounces) {
  // A fraction of a beat per minute has to survive both in the session info and in the message,
  // hence 92.5 and not a whole number.
  ASSERT_TRUE(adapter->SetTempo(ctx, 92.5).ok());
  EXPECT_EQ(adapter->GetSessionInfo(ctx)->tempo, 92.5);
  EXPECT_EQ(rec.Take(), std::vector<Json>{Msg("strudel_tempo", {{"bpm", 92.5}})});
}

// Stands in for the state store's kept tempo: what it holds, and every tempo saved.
class FakeTempo final : public TempoKeeper {
 public:
  explicit FakeTempo(std::optional<double> held) : held_(held) {}
  std::optional<double> Load() override { return held_; }
  // Records the value before failing, so a test can tell a save that was tried and failed from one
  // that was never tried.
  Status Save(double bpm) override {
    saved.push_back(bpm);
    if (fail) return Error("disk full");
    return Status::Ok();
  }
  std::vector<double> saved;
  bool fail = false;

 private:
  // Save does not touch this value, so Load keeps answering what the test put in, whatever has
  // been saved since.
  std::optional<double> held_;
};

// The tempo set last outlives the engine: a new adapter starts at the kept one (anything
// that is no tempo is left for the default), and each tempo set is kept, even when keeping
// it fails, in which case it still plays.
TEST(StrudelTempoKept, ANewAdapterStartsAtTheKeptTempoAndKeepsEachOneSet) {
  // A kept tempo of 95 is used and named by get_tempo. With nothing kept, or with -4 or NaN, the
  // adapter starts at 120 and get_tempo leaves bpm out, so a client can tell a chosen tempo from
  // the default.
  const struct {
    std::optional<double> kept;
    double starts;
    bool told;  // get_tempo names it
  } rows[] = {{95.0, 95, true}, {std::nullopt, 120, false}, {-4.0, 120, false}, {NAN, 120, false}};
  for (const auto& row : rows) {
    auto keeper = std::make_shared<FakeTempo>(row.kept);
    // No broadcast function is given, so SetTempo has nothing to send and its result depends on
    // the model and the keeper alone.
    auto adapter = NewAdapter({}, keeper);
    auto ctx = Context::Background();
    EXPECT_EQ(adapter->GetSessionInfo(ctx)->tempo, row.starts);
    auto told = adapter->SendRawCommand(ctx, "get_tempo", Json::object(), std::nullopt);
    ASSERT_TRUE(told.ok());
    EXPECT_EQ(told->contains("bpm"), row.told) << told->dump();
    if (row.told) {
      EXPECT_EQ((*told)["bpm"], row.starts);
    }
    // Makes saving fail in the three rows without a usable kept tempo and succeed in the first, so
    // both outcomes are covered without extra rows.
    keeper->fail = !row.told;
    ASSERT_TRUE(adapter->SetTempo(ctx, 101).ok());
    // Exactly one entry: starting up does not write the loaded tempo, or the default, back to the
    // keeper.
    EXPECT_EQ(keeper->saved, std::vector<double>{101});
    EXPECT_EQ(adapter->GetSessionInfo(ctx)->tempo, 101);
    // Once a tempo has been set, get_tempo names it even in the rows where saving failed.
    EXPECT_EQ((*adapter->SendRawCommand(ctx, "get_tempo", Json::object(), std::nullopt))["bpm"], 101);
  }
}

TEST_F(StrudelAdapterTest, CreatedPatternsAreSilentAndSendNothing) {
  auto t0 = adapter->CreateMIDITrack(ctx, -1, "");
  auto t1 = adapter->CreateAudioTrack(ctx, 0, "");  // the position is ignored: always appended
  ASSERT_TRUE(t0.ok() && t1.ok());
  // A new pattern plays at Strudel's own gain of 1.
  // Each pattern is its one clip; Strudel keeps no colour, arm, mute or solo to give.
  EXPECT_EQ(t0->ToJson(), (Json{{"index", 0},
                                {"name", "pattern_0"},
                                {"type", "midi"},
                                {"volume", 1.0},
                                {"pan", 0.0},
                                {"device_count", 0},
                                {"clip_count", 1}}));
  EXPECT_EQ(t1->ToJson()["name"], "pattern_1");
  // Both kinds of track must give the same number of keys, so an audio track has no extra or
  // missing field compared with the MIDI one.
  EXPECT_EQ(t1->ToJson().size(), t0->ToJson().size());
  EXPECT_EQ(Model(), (Patterns{{"pattern_0", "silence"}, {"pattern_1", "silence"}}));
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(adapter->GetTrack(ctx, 1)->ToJson(), t1->ToJson());
  EXPECT_EQ(adapter->GetSessionInfo(ctx)->track_count, 2);
}

TEST_F(StrudelAdapterTest, PatternIdsStayUnique) {
  // Takes the name the adapter would generate first, so the unnamed creation further down has to
  // step over it.
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "pattern_0").ok());
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "bass").ok());

  // A taken name is refused and changes nothing.
  auto dup = adapter->CreateMIDITrack(ctx, -1, "bass");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "pattern \"bass\" already exists");
  EXPECT_FALSE(adapter->CreateAudioTrack(ctx, -1, "pattern_0").ok());
  auto rename = adapter->SetTrackName(ctx, 1, "pattern_0");
  ASSERT_FALSE(rename.ok());
  EXPECT_EQ(rename.text(), "pattern \"pattern_0\" already exists");
  EXPECT_EQ(Model(), (Patterns{{"pattern_0", "silence"}, {"bass", "silence"}}));

  // Generated ids take the first free number, never one in use. Counting the patterns would
  // give pattern_1 twice here.
  EXPECT_EQ(adapter->CreateMIDITrack(ctx, -1, "")->name, "pattern_1");
  // Frees pattern_0 while pattern_1 stays in use, which leaves a gap in the numbers.
  ASSERT_TRUE(adapter->DeleteTrack(ctx, 0).ok());  // bass, pattern_1
  // The gap is filled first, but the pattern itself goes to the end of the order. With 0 and 1
  // both taken again, the next unnamed one becomes pattern_2.
  EXPECT_EQ(adapter->CreateMIDITrack(ctx, -1, "")->name, "pattern_0");
  EXPECT_EQ(adapter->CreateMIDITrack(ctx, -1, "")->name, "pattern_2");
  EXPECT_EQ(
      Model(),
      (Patterns{{"bass", "silence"}, {"pattern_1", "silence"}, {"pattern_0", "silence"}, {"pattern_2", "silence"}}));
}

TEST_F(StrudelAdapterTest, ConcurrentUnnamedCreatesGetDistinctIds) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Choosing a free number and inserting the pattern must happen under one lock. Otherwise two
      // threads could pick the same number, and one of the creations would be refused or would
      // overwrite the other.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "").ok());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& [id, code] : Model()) ids.insert(id);
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  // 4 threads with 50 creations each give 200 patterns. Since the first free number is taken each
  // time, the ids run from pattern_0 to pattern_199 without a gap.
  EXPECT_TRUE(ids.contains("pattern_0") && ids.contains("pattern_199"));
}

TEST_F(StrudelAdapterTest, SetTrackNameMovesTheCodeInPlace) {
  Seed({{"a", "A"}, {"b", "B"}});
  ASSERT_TRUE(adapter->SetTrackName(ctx, 0, "lead").ok());
  EXPECT_EQ(Model(), (Patterns{{"lead", "A"}, {"b", "B"}}));
  // Pages know patterns by id, so a rename reaches them as a removal of the old id followed by the
  // code under the new one.
  EXPECT_EQ(rec.Take(), (std::vector<Json>{Msg("strudel_remove", {{"id", "a"}}),
                                           Msg("strudel_pattern", {{"id", "lead"}, {"code", "A"}})}));
  // Renaming to its own name is not a collision.
  ASSERT_TRUE(adapter->SetTrackName(ctx, 1, "b").ok());
  EXPECT_EQ(Model(), (Patterns{{"lead", "A"}, {"b", "B"}}));
  EXPECT_EQ(adapter->SetTrackName(ctx, 1, "").text(), "pattern name must not be empty");
}

TEST_F(StrudelAdapterTest, DeleteTrackShiftsLaterTracksDown) {
  Seed({{"a", "A"}, {"b", "B"}, {"c", "C"}});
  ASSERT_TRUE(adapter->DeleteTrack(ctx, 0).ok());
  EXPECT_EQ(Model(), (Patterns{{"b", "B"}, {"c", "C"}}));
  EXPECT_EQ(adapter->GetTrack(ctx, 0)->name, "b");
  // One message is enough: the patterns that moved down keep their ids, and pages are told ids,
  // not positions.
  EXPECT_EQ(rec.Take(), std::vector<Json>{Msg("strudel_remove", {{"id", "a"}})});
}

// Every operation that addresses a track refuses a position outside the order, changes
// nothing and sends nothing.
TEST_F(StrudelAdapterTest, BadTrackPositionIsRefused) {
  Seed({{"a", "A"}, {"b", "B"}});
  std::vector<Note> notes = {N(60, 1)};
  // Each entry wraps one call so that only the track position varies, and calls that return a
  // value are reduced to their status. The other arguments are valid ones, such as the unused name
  // x, so the position is the only reason to refuse.
  const std::vector<std::pair<const char*, std::function<Status(int64_t)>>> ops = {
      {"GetTrack", [&](int64_t t) { return adapter->GetTrack(ctx, t).status(); }},
      {"DeleteTrack", [&](int64_t t) { return adapter->DeleteTrack(ctx, t); }},
      {"SetTrackName", [&](int64_t t) { return adapter->SetTrackName(ctx, t, "x"); }},
      {"GetClips", [&](int64_t t) { return adapter->GetClips(ctx, t).status(); }},
      {"CreateClip", [&](int64_t t) { return adapter->CreateClip(ctx, t, 0, 4).status(); }},
      {"DeleteClip", [&](int64_t t) { return adapter->DeleteClip(ctx, t, 0); }},
      {"StopClip", [&](int64_t t) { return adapter->StopClip(ctx, t, 0); }},
      {"AddNotes", [&](int64_t t) { return adapter->AddNotes(ctx, t, 0, notes); }},
      {"RemoveNotes", [&](int64_t t) { return adapter->RemoveNotes(ctx, t, 0, 0, 4, 0, 127); }},
      {"SetTrackVolume", [&](int64_t t) { return adapter->SetTrackVolume(ctx, t, 0.5); }},
      {"SetTrackPan", [&](int64_t t) { return adapter->SetTrackPan(ctx, t, 0); }},
      {"SetTrackMute", [&](int64_t t) { return adapter->SetTrackMute(ctx, t, true); }},
      {"SetTrackSolo", [&](int64_t t) { return adapter->SetTrackSolo(ctx, t, true); }},
  };
  for (const auto& [name, op] : ops) {
    // With two patterns the valid positions are 0 and 1. These values try the one just below, the
    // first one past the end and one further out.
    for (int64_t t : {int64_t{-1}, int64_t{2}, int64_t{5}}) {
      Status st = op(t);
      ASSERT_FALSE(st.ok()) << name << " " << t;
      EXPECT_EQ(st.text(), "no pattern at index " + std::to_string(t) + " (have 2 patterns)") << name;
    }
  }
  EXPECT_EQ(Model(), (Patterns{{"a", "A"}, {"b", "B"}}));
  EXPECT_TRUE(rec.Take().empty());
}

TEST_F(StrudelAdapterTest, VolumeAndPanAppendCallsToNonEmptyCode) {
  struct Row {
    const char* name;
    std::function<Status()> op;
    std::string want;
  };
  // The rows run in order on the same patterns, so each expected text includes the calls of
  // earlier rows. Pan is mapped from -1..1 to 0..1 as (pan + 1) / 2: -1 gives 0.00, 0 gives 0.50
  // and 1 gives 1.00. This code was not written from notes, so a second volume is added after the
  // first instead of replacing it.
  const std::vector<Row> rows = {
      {"volume", [&] { return adapter->SetTrackVolume(ctx, 0, 0.8); }, "X.gain(0.80)"},
      {"volume twice", [&] { return adapter->SetTrackVolume(ctx, 0, 0.5); }, "X.gain(0.80).gain(0.50)"},
      {"pan left", [&] { return adapter->SetTrackPan(ctx, 1, -1); }, "Y.pan(0.00)"},
      {"pan centre", [&] { return adapter->SetTrackPan(ctx, 1, 0); }, "Y.pan(0.00).pan(0.50)"},
      {"pan right", [&] { return adapter->SetTrackPan(ctx, 1, 1); }, "Y.pan(0.00).pan(0.50).pan(1.00)"},
  };
  Seed({{"x", "X"}, {"y", "Y"}, {"quiet", "silence"}});
  for (const auto& row : rows) {
    ASSERT_TRUE(row.op().ok()) << row.name;
    auto sent = rec.Take();
    ASSERT_EQ(sent.size(), 1u) << row.name;
    EXPECT_EQ(sent[0]["type"], "strudel_pattern") << row.name;
    EXPECT_EQ(sent[0]["data"]["code"], row.want) << row.name;
  }
  // An empty pattern stays empty and quiet.
  EXPECT_TRUE(adapter->SetTrackVolume(ctx, 2, 0.3).ok());
  EXPECT_TRUE(adapter->SetTrackPan(ctx, 2, 0.3).ok());
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(Model()[2].second, "silence");
  // Values that have no decimal form never reach the code.
  EXPECT_EQ(adapter->SetTrackVolume(ctx, 0, std::nan("")).text(), "volume is not a finite number");
  // The refused value left no trace: the code is still what the two volume rows made of it.
  EXPECT_EQ(Model()[0].second, "X.gain(0.80).gain(0.50)");
}

TEST_F(StrudelAdapterTest, MuteSoloAndStopClipLeaveTheCodeAlone) {
  Seed({{"a", "A"}, {"b", "B"}});
  struct Row {
    const char* name;
    std::function<Status()> op;
    Json want;
  };
  // Muting and stopping a clip send only the id, while undoing a mute or solo sends the pattern's
  // code again. StopClip ignores the slot, here 7, because a pattern has a single clip.
  const std::vector<Row> rows = {
      {"mute", [&] { return adapter->SetTrackMute(ctx, 0, true); }, Msg("strudel_mute", {{"id", "a"}})},
      {"unmute", [&] { return adapter->SetTrackMute(ctx, 0, false); },
       Msg("strudel_pattern", {{"id", "a"}, {"code", "A"}})},
      {"solo", [&] { return adapter->SetTrackSolo(ctx, 1, true); }, Msg("strudel_solo", {{"id", "b"}, {"code", "B"}})},
      {"unsolo", [&] { return adapter->SetTrackSolo(ctx, 1, false); },
       Msg("strudel_pattern", {{"id", "b"}, {"code", "B"}})},
      {"stop clip", [&] { return adapter->StopClip(ctx, 1, 7); }, Msg("strudel_mute", {{"id", "b"}})},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.op().ok()) << row.name;
    EXPECT_EQ(rec.Take(), std::vector<Json>{row.want}) << row.name;
  }
  // A mute lives on the page and is not part of the stored pattern, so a muted track is still in
  // the stack when playback starts.
  ASSERT_TRUE(adapter->SetTrackMute(ctx, 0, true).ok());
  ASSERT_TRUE(adapter->StartPlayback(ctx).ok());
  // Only the last message is checked because the mute just above was recorded too.
  EXPECT_EQ(rec.Take().back(), Msg("strudel_eval", {{"code", "stack(A, B)"}}));
}

TEST_F(StrudelAdapterTest, NotesAreAddedBesideTheNotesThePatternHolds) {
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "keys").ok());
  // Slot 3 is written here and slot 0 is read below. Both reach the same notes, since the slot is
  // not used to tell clips apart.
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 3, {N(60, 1)}).ok());
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 3, {N(64, 0.5, 1), N(67, 2.5, 1.5)}).ok());
  // The number after @ is a length in beats and is left out when it is 1. The three notes last 1 +
  // 0.5 + 2.5 = 4 beats, which fills the bar, so no rest follows.
  EXPECT_EQ(Model()[0].second, R"(note("c4 e4@0.50 g4@2.50"))");
  EXPECT_EQ(rec.Take().back(), Msg("strudel_pattern", {{"id", "keys"}, {"code", R"(note("c4 e4@0.50 g4@2.50"))"}}));
  auto held = adapter->GetClipNotes(ctx, 0, 0);
  ASSERT_TRUE(held.ok()) << held.error().text();
  ASSERT_EQ(held->size(), 3u);
  EXPECT_EQ((*held)[2].pitch, 67);

  // A removal takes out the notes starting in its span and range of pitches only.
  ASSERT_TRUE(adapter->RemoveNotes(ctx, 0, 0, 1, 1.5, 0, 128).ok());
  // The span is given as start and end, with the end left out. From 1 to 1.5 it takes the note
  // starting at 1, while the one starting at exactly 1.5 stays, so two of the three remain.
  EXPECT_EQ(adapter->GetClipNotes(ctx, 0, 0)->size(), 2u);
  ASSERT_TRUE(adapter->RemoveNotes(ctx, 0, 0, 0, 10000, 0, 128).ok());
  EXPECT_EQ(Model()[0].second, "silence");
  EXPECT_TRUE(adapter->GetClipNotes(ctx, 0, 0)->empty());

  // The same pitches as drum hits play the host's drum samples.
  ASSERT_TRUE(adapter->AddDrumNotes(ctx, 0, 0, {N(36, 1), N(38, 1, 1), N(42, 0.5, 0)}).ok());
  // Each drum gets its own layer, separated by commas, and the numbers are shares of the bar
  // within that layer. The kick takes 1 beat and rests 3; the snare waits 1 beat, sounds and rests
  // 2. The half-beat hi-hat is 1 part of 8, so 7 parts of rest follow.
  EXPECT_EQ(Model()[0].second, R"(s("bd ~@3, ~ sn ~@2, hh ~@7"))");
}

// Code the engine did not write from notes (eval_pattern, modify_pattern) cannot be read
// as notes: every call that would read it is refused and the code stays.
TEST_F(StrudelAdapterTest, HandWrittenCodeIsNotReadAsNotes) {
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "keys").ok());
  // This track starts out as readable notes and turns unreadable only through the transform added
  // next. The second track below is written by hand from the start.
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 0, {N(60, 1)}).ok());
  ASSERT_TRUE(
      adapter->SendRawCommand(ctx, "modify_pattern", {{"pattern_id", "keys"}, {"transform", ".fast(2)"}}, std::nullopt)
          .ok());
  // Seeding appends this as track 1 and also clears the messages recorded so far, so the check for
  // an empty recorder at the end covers only the refused calls.
  Seed({{"hand", R"(s("bd*4"))"}});
  const Patterns before = Model();
  const std::vector<std::pair<const char*, std::function<Status(int64_t)>>> ops = {
      {"GetClipNotes", [&](int64_t t) { return adapter->GetClipNotes(ctx, t, 0).status(); }},
      {"AddNotes", [&](int64_t t) { return adapter->AddNotes(ctx, t, 0, {N(62, 1)}); }},
      {"AddDrumNotes", [&](int64_t t) { return adapter->AddDrumNotes(ctx, t, 0, {N(36, 1)}); }},
      {"RemoveNotes", [&](int64_t t) { return adapter->RemoveNotes(ctx, t, 0, 0, 10000, 0, 128); }},
      {"remove_notes",
       [&](int64_t t) {
         return adapter->SendRawCommand(ctx, "remove_notes", {{"track_index", t}}, std::nullopt).status();
       }},
  };
  for (const auto& [name, op] : ops) {
    // Track 0 holds notes with a transform chained on, track 1 plain hand-written code. Both must
    // be refused, including by calls that would clear the whole span.
    for (int64_t t : {0, 1}) {
      Status st = op(t);
      ASSERT_FALSE(st.ok()) << name << " " << t;
      EXPECT_NE(st.text().find("cannot be read as notes; nothing was changed"), std::string::npos) << st.text();
    }
  }
  EXPECT_EQ(Model(), before);
  EXPECT_TRUE(rec.Take().empty());
  // Clearing the clip makes it notes again: none.
  ASSERT_TRUE(adapter->DeleteClip(ctx, 1, 0).ok());
  // The empty result comes with success, where the same read was refused before the clip was
  // cleared.
  EXPECT_TRUE(adapter->GetClipNotes(ctx, 1, 0)->empty());
}

// The mixer reads back what was set; its calls follow the notes and keep them readable,
// a second setting replacing the first.
TEST_F(StrudelAdapterTest, MixerStateReadsWhatWasSet) {
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "keys").ok());
  EXPECT_EQ(adapter->GetMixerState(ctx, 0)->volume, 1.0);
  EXPECT_EQ(adapter->GetTrack(ctx, 0)->volume, 1.0);
  ASSERT_TRUE(adapter->SetTrackVolume(ctx, 0, 0.3).ok());  // on silence: kept, not written
  EXPECT_EQ(Model()[0].second, "silence");
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 0, {N(60, 4)}).ok());
  // The volume set while the pattern was silent was remembered and is written out with the first
  // notes.
  EXPECT_EQ(Model()[0].second, R"(note("c4@4.00").gain(0.30))");
  ASSERT_TRUE(adapter->SetTrackVolume(ctx, 0, 0.5).ok());
  ASSERT_TRUE(adapter->SetTrackPan(ctx, 0, -0.5).ok());
  // The earlier gain of 0.30 is gone instead of being followed by a second call, and the pan of
  // -0.5 is written as (-0.5 + 1) / 2 = 0.25.
  EXPECT_EQ(Model()[0].second, R"(note("c4@4.00").gain(0.50).pan(0.25))");
  auto mix = adapter->GetMixerState(ctx, 0);
  ASSERT_TRUE(mix.ok());
  EXPECT_EQ(mix->volume, 0.5);
  // The value read back is on the caller's scale of -1 to 1, not the 0.25 that stands in the code.
  EXPECT_EQ(mix->pan, -0.5);
  EXPECT_EQ(mix->ToJson(), (Json{{"volume", 0.5}, {"pan", -0.5}}));
  EXPECT_EQ(adapter->GetTrack(ctx, 0)->volume, 0.5);
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 0, {N(64, 1)}).ok());
  EXPECT_EQ(adapter->GetClipNotes(ctx, 0, 0)->size(), 2u);
  // Only the ending is compared: the point is that rewriting the notes keeps the mixer calls
  // behind them, whatever form the two overlapping notes take.
  EXPECT_TRUE(Model()[0].second.ends_with(".gain(0.50).pan(0.25)")) << Model()[0].second;
  EXPECT_EQ(adapter->GetMixerState(ctx, 3).status().text(), "no pattern at index 3 (have 1 patterns)");
}

// A track made as a drum track plays every note written to it as a drum hit, through a
// rename; other tracks keep their pitches, and a deleted drum track leaves no mark behind.
TEST_F(StrudelAdapterTest, NotesOnADrumTrackAreDrumHits) {
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "kit").ok());
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "keys").ok());
  // The mark is made by position, but it must then follow the pattern itself, as the rename and
  // the deletion below show.
  adapter->MarkDrumTrack(0);
  const std::vector<Note> notes = {N(36, 1), N(38, 1, 1)};
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 0, notes).ok());
  ASSERT_TRUE(adapter->AddNotes(ctx, 1, 0, notes).ok());
  // The same two notes give two forms. The drum track has one layer for each drum, with rests
  // around the hit, and the other track has one sequence of pitches.
  EXPECT_EQ(Model(), (Patterns{{"kit", R"(s("bd ~@3, ~ sn ~@2"))"}, {"keys", R"(note("c2 d2 ~@2"))"}}));

  ASSERT_TRUE(adapter->SetTrackName(ctx, 0, "drums").ok());
  // Cleared so that the next write decides the form from the drum mark alone, not from drum code
  // already in the pattern.
  ASSERT_TRUE(adapter->DeleteClip(ctx, 0, 0).ok());
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 0, {N(42, 1)}).ok());
  EXPECT_EQ(Model()[0].second, R"(s("hh ~@3"))");

  ASSERT_TRUE(adapter->DeleteTrack(ctx, 0).ok());
  // Reuses the deleted track's name on purpose. If the mark were kept by name and not removed with
  // the track, pitch 42 would come out here as a hi-hat instead of fs2.
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "drums").ok());
  ASSERT_TRUE(adapter->AddNotes(ctx, 1, 0, {N(42, 1)}).ok());
  EXPECT_EQ(Model()[1].second, R"(note("fs2 ~@3"))");
}

TEST_F(StrudelAdapterTest, OutOfRangePitchIsRefusedBeforeAnythingChanges) {
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "keys").ok());
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 0, {N(60, 4)}).ok());
  rec.Take();
  const Patterns before = Model();
  for (int64_t pitch : {int64_t{-1}, int64_t{128}, int64_t{-1000000}}) {
    // The first note is valid and the second is not, so an adapter that wrote notes one by one
    // would leave the first behind. The error counts notes from 0, hence note 1.
    std::vector<Note> notes = {N(60, 1), N(pitch, 1)};
    Status st = adapter->AddNotes(ctx, 0, 0, notes);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text(), "note 1: pitch " + std::to_string(pitch) + " is outside the MIDI range 0..127");
  }
  Status st = adapter->AddDrumNotes(ctx, 0, 0, {N(36, 1, -2)});
  EXPECT_EQ(st.text(), "note 0: start time -2 is negative");
  // Both the position and the note are wrong here, and the error names the position: the track is
  // looked up before the notes are checked.
  EXPECT_EQ(adapter->AddDrumNotes(ctx, 4, 0, {N(36, 1, -2)}).text(), "no pattern at index 4 (have 1 patterns)");
  EXPECT_EQ(Model(), before);
  EXPECT_TRUE(rec.Take().empty());
}

TEST_F(StrudelAdapterTest, ClearingOperationsStoreSilence) {
  // The slot 5 passed to DeleteClip has no effect. The removal covers beats 0 to 4 and pitch 60,
  // which takes the single note starting at beat 2, and a pattern whose last note goes becomes
  // silence.
  const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"DeleteClip", [&] { return adapter->DeleteClip(ctx, 0, 5); }},
      {"RemoveNotes", [&] { return adapter->RemoveNotes(ctx, 0, 0, 0, 4, 60, 61); }},
  };
  for (const auto& [name, op] : ops) {
    // Each operation needs a pattern that still holds its note, so the adapter is built anew for
    // each one.
    adapter = NewAdapter(rec.Func());
    ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "a").ok());
    ASSERT_TRUE(adapter->AddNotes(ctx, 0, 0, {N(60, 1, 2)}).ok());
    rec.Take();
    ASSERT_TRUE(op().ok()) << name;
    EXPECT_EQ(Model(), (Patterns{{"a", "silence"}})) << name;
    // Clearing is sent as a pattern update with the code silence, not as a removal, because the
    // track still exists.
    EXPECT_EQ(rec.Take(), std::vector<Json>{Msg("strudel_pattern", {{"id", "a"}, {"code", "silence"}})}) << name;
  }
}

TEST_F(StrudelAdapterTest, ClipsDescribeThePattern) {
  Seed({{"a", "A"}, {"e", "silence"}});
  ASSERT_TRUE(adapter->StartPlayback(ctx).ok());
  auto full = adapter->GetClips(ctx, 0);
  auto empty = adapter->GetClips(ctx, 1);
  ASSERT_TRUE(full.ok() && empty.ok());
  // has_notes means only that the code is not empty; the hand-written A counts although it cannot
  // be read as notes. The length falls back to 4 beats when none was set.
  EXPECT_EQ(full->at(0).ToJson(), (Json{{"index", 0},
                                        {"name", "a"},
                                        {"length", 4.0},
                                        {"is_playing", true},
                                        {"is_looping", true},
                                        {"has_notes", true}}));
  // The session is playing, yet a clip reads as playing only if its pattern has something to play.
  EXPECT_FALSE(empty->at(0).is_playing);
  EXPECT_FALSE(empty->at(0).has_notes);
  auto created = adapter->CreateClip(ctx, 1, 6, 8);
  // The slot asked for was 6 and the clip comes back as index 0, the pattern's only one. The
  // requested length of 8 is kept although the pattern is still silent.
  EXPECT_EQ(created->ToJson(), (Json{{"index", 0},
                                     {"name", "e"},
                                     {"length", 8.0},
                                     {"is_playing", false},
                                     {"is_looping", true},
                                     {"has_notes", false}}));
}

// A clip made longer than the notes written into it keeps its loop: the notes play once
// every two bars, as in a DAW's clip, and the clip says so. A longer note run grows the
// loop; deleting the clip forgets it.
TEST_F(StrudelAdapterTest, NotesKeepTheLoopTheirClipWasMadeWith) {
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "keys").ok());
  ASSERT_TRUE(adapter->CreateClip(ctx, 0, 0, 8).ok());
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 0, {N(60, 1)}).ok());
  // A Strudel cycle holds 4 beats here, so an 8-beat loop is written as one sequence slowed by 2:
  // the note takes 1 beat and the rest the other 7.
  EXPECT_EQ(Model()[0].second, R"(note("c4 ~@7").slow(2))");
  EXPECT_EQ(adapter->GetClips(ctx, 0)->at(0).length, 8.0);
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 0, {N(64, 1, 10)}).ok());
  // The added note runs from beat 10 to 11, past the 8-beat loop, and the loop grows to the next
  // whole bar, 12 beats.
  EXPECT_EQ(adapter->GetClips(ctx, 0)->at(0).length, 12.0);
  ASSERT_TRUE(adapter->DeleteClip(ctx, 0, 0).ok());
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 0, {N(60, 1)}).ok());
  // The loop length was dropped with the clip, so the same note now sits in the default bar of 4
  // beats, with no slowing.
  EXPECT_EQ(Model()[0].second, R"(note("c4 ~@3"))");
  EXPECT_EQ(adapter->GetClips(ctx, 0)->at(0).length, 4.0);
  // A loop no pattern can play is refused.
  EXPECT_FALSE(adapter->CreateClip(ctx, 0, 0, 1e6).ok());
}

// A lesson's pattern never throws away the learner's code in main: it is kept (and the
// pages told) before the lesson's replaces it, once, and never the lesson's own code.
TEST_F(StrudelAdapterTest, ALessonsPatternKeepsTheLearnersCodeFirst) {
  // The flag on the context is the only thing that tells a lesson's evaluation from the learner's
  // own; the command and its parameters are the same.
  auto lesson = Context::WithValue(ctx, adapters::kLessonCodeKey, true);
  auto eval = [&](const ContextPtr& c, const std::string& code) {
    return adapter->SendRawCommand(c, "eval_pattern", {{"code", code}}, std::nullopt);
  };
  ASSERT_TRUE(eval(ctx, "mine").ok());
  rec.Take();
  auto r = eval(lesson, "step1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Json{{"status", "ok"}, {"kept_code", true}}));
  // The kept code is announced before the new code is sent, so a page already has the old text
  // when its pattern is replaced.
  EXPECT_EQ(rec.Take(),
            (std::vector<Json>{Msg("strudel_kept", {{"codes", {"mine"}}}), Msg("strudel_eval", {{"code", "step1"}})}));
  // The lesson's own code replaced by its next step is not the learner's.
  ASSERT_EQ(*eval(lesson, "step2"), (Json{{"status", "ok"}}));
  // The learner changes the lesson's code: that is theirs again.
  ASSERT_TRUE(
      adapter->SendRawCommand(ctx, "modify_pattern", {{"pattern_id", "main"}, {"transform", ".fast(2)"}}, std::nullopt)
          .ok());
  ASSERT_TRUE(eval(lesson, "step3").ok());
  auto kept = adapter->SendRawCommand(ctx, "get_kept_code", Json::object(), std::nullopt);
  // Step1 and step3 are not listed: the first was the lesson's own text when it was replaced, and
  // the last is still in main. Step2 is listed only because the learner's transform changed it.
  EXPECT_EQ((*kept)["codes"], (Json{"mine", "step2.fast(2)"}));

  // The page's draft is held apart; code the editor is about to lose joins the list, the
  // newest last, at most the list's size.
  ASSERT_TRUE(adapter->SendRawCommand(ctx, "keep_code", {{"code", "typing"}, {"draft", true}}, std::nullopt).ok());
  EXPECT_EQ((*adapter->SendRawCommand(ctx, "get_kept_code", Json::object(), std::nullopt))["draft"], "typing");
  // Ten more codes on top of the two already kept exceed the limit, so the oldest entries have to
  // make room.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(adapter->SendRawCommand(ctx, "keep_code", {{"code", "c" + std::to_string(i)}}, std::nullopt).ok());
  }
  kept = adapter->SendRawCommand(ctx, "get_kept_code", Json::object(), std::nullopt);
  ASSERT_EQ((*kept)["codes"].size(), kMaxKeptCodes);
  EXPECT_EQ((*kept)["codes"].back(), "c9");
  // 300 * 1024 characters is over the size accepted for one code. The refusal comes as an error
  // status inside the reply, not as a failed call, which is why the result can be read directly.
  EXPECT_EQ(
      (*adapter->SendRawCommand(ctx, "keep_code", {{"code", std::string(300 * 1024, 'x')}}, std::nullopt))["status"],
      "error");
}

TEST_F(StrudelAdapterTest, RawEvalPatternOwnsMain) {
  // Evaluating creates main if it is missing, stores the code and starts playing in one call.
  auto r = adapter->SendRawCommand(ctx, "eval_pattern", {{"code", "X"}}, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Json{{"status", "ok"}}));
  EXPECT_EQ(Model(), (Patterns{{"main", "X"}}));
  EXPECT_TRUE(Playing());
  EXPECT_EQ(rec.Take(), std::vector<Json>{Msg("strudel_eval", {{"code", "X"}})});

  // The second evaluation replaces main and sends the code alone, not the stack.
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "other").ok());
  ASSERT_TRUE(adapter->AddNotes(ctx, 1, 0, {N(60, 1)}).ok());
  rec.Take();
  ASSERT_TRUE(adapter->SendRawCommand(ctx, "eval_pattern", {{"code", "Y"}}, std::nullopt).ok());
  // Replacing main keeps its place in the order, and the other pattern is left alone.
  EXPECT_EQ(Model(), (Patterns{{"main", "Y"}, {"other", R"(note("c4 ~@3"))"}}));
  EXPECT_EQ(rec.Take(), std::vector<Json>{Msg("strudel_eval", {{"code", "Y"}})});
}

TEST_F(StrudelAdapterTest, RawCommandSoftFailuresAnswerInTheMap) {
  struct Row {
    const char* command;
    Json params;
    Json want;
  };
  // Null parameters and a code of the wrong type count as no code given, so neither may throw. A
  // command the adapter does not know answers ok with a message, and only a missing code or an
  // unknown pattern gives the status error.
  const std::vector<Row> rows = {
      {"eval_pattern", nullptr, {{"status", "error"}, {"message", "no code provided"}}},
      {"eval_pattern", {{"code", 42}}, {{"status", "error"}, {"message", "no code provided"}}},
      {"modify_pattern",
       {{"pattern_id", "ghost"}, {"transform", ".fast(2)"}},
       {{"status", "error"}, {"message", "unknown pattern: ghost"}}},
      {"set_metronome", {{"enabled", true}}, {{"status", "ok"}, {"message", "unhandled command: set_metronome"}}},
      {"duplicate_track", nullptr, {{"status", "ok"}, {"message", "unhandled command: duplicate_track"}}},
  };
  for (const auto& row : rows) {
    auto r = adapter->SendRawCommand(ctx, row.command, row.params, std::nullopt);
    ASSERT_TRUE(r.ok()) << row.command;
    EXPECT_EQ(*r, row.want) << row.command;
  }
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_TRUE(Model().empty());
  EXPECT_FALSE(Playing());
}

TEST_F(StrudelAdapterTest, RawModifyPatternChainsTheTransformAndPlaysTheStack) {
  // Puts drums ahead of main in the track order, which fixes the order inside the expected stack.
  Seed({{"drums", "D"}});
  ASSERT_TRUE(adapter->SendRawCommand(ctx, "eval_pattern", {{"code", "X"}}, std::nullopt).ok());
  rec.Take();
  auto r =
      adapter->SendRawCommand(ctx, "modify_pattern", {{"pattern_id", "main"}, {"transform", ".fast(2)"}}, std::nullopt);
  ASSERT_TRUE(r.ok());
  // The reply holds the changed pattern's code alone, while the message below carries the whole
  // stack.
  EXPECT_EQ(*r, (Json{{"status", "ok"}, {"code", "X.fast(2)"}}));
  EXPECT_EQ(Model(), (Patterns{{"drums", "D"}, {"main", "X.fast(2)"}}));
  EXPECT_EQ(rec.Take(), std::vector<Json>{Msg("strudel_eval", {{"code", "stack(D, X.fast(2))"}})});
}

TEST_F(StrudelAdapterTest, RawCommandsThatOnlySend) {
  struct Row {
    const char* command;
    Json params;
    Json sent;
  };
  // The parameters of strudel_viz are passed on as they came. The other command is sent as an
  // evaluation but, unlike eval_pattern, does not store its code in main.
  const std::vector<Row> rows = {
      {"strudel_viz", {{"mode", "scope"}}, Msg("strudel_viz", {{"mode", "scope"}})},
      {"play_this", {{"code", "s(\"hh*8\")"}}, Msg("strudel_eval", {{"code", "s(\"hh*8\")"}})},
  };
  for (const auto& row : rows) {
    // The last argument is given here and left empty in the failing call below; neither command's
    // answer depends on it.
    auto r = adapter->SendRawCommand(ctx, row.command, row.params, 3.0);
    ASSERT_TRUE(r.ok()) << row.command;
    EXPECT_EQ(*r, (Json{{"status", "ok"}})) << row.command;
    EXPECT_EQ(rec.Take(), std::vector<Json>{row.sent}) << row.command;
    // A failed send is the command's error, with no map.
    rec.SetFail(true);
    auto failed = adapter->SendRawCommand(ctx, row.command, row.params, std::nullopt);
    rec.SetFail(false);
    ASSERT_FALSE(failed.ok()) << row.command;
    EXPECT_EQ(failed.error().text(), "socket gone");
    // Drops the failed attempt, which the recorder kept, before the next row compares its
    // messages.
    rec.Take();
  }
  EXPECT_TRUE(Model().empty());
}

TEST_F(StrudelAdapterTest, FailedSendKeepsTheModelChange) {
  Seed({{"a", "A"}});
  // Patterns and tempo are changed first and sent afterwards, with no rollback, so a caller that
  // gets an error here must not take it to mean that nothing happened.
  rec.SetFail(true);
  EXPECT_EQ(adapter->SetTempo(ctx, 140).text(), "socket gone");
  EXPECT_EQ(adapter->SetTrackVolume(ctx, 0, 1).text(), "socket gone");
  EXPECT_FALSE(adapter->SendRawCommand(ctx, "eval_pattern", {{"code", "M"}}, std::nullopt).ok());
  EXPECT_EQ(adapter->GetSessionInfo(ctx)->tempo, 140);
  // The failed volume and evaluation are both in the model. Reading the patterns works while
  // sending fails, because a read broadcasts nothing.
  EXPECT_EQ(Model(), (Patterns{{"a", "A.gain(1.00)"}, {"main", "M"}}));
}

TEST_F(StrudelAdapterTest, WithoutBroadcastTheModelStillChanges) {
  Adapter quiet;  // MCP mode: nobody to tell
  ASSERT_TRUE(quiet.CreateMIDITrack(ctx, -1, "").ok());
  ASSERT_TRUE(quiet.AddNotes(ctx, 0, 0, {N(62, 2)}).ok());
  ASSERT_TRUE(quiet.SetTrackVolume(ctx, 0, 0.25).ok());
  ASSERT_TRUE(quiet.SetTempo(ctx, 100).ok());
  // No page can attach, so nothing plays: the start says so and nothing reads as playing.
  EXPECT_EQ(quiet.StartPlayback(ctx).text(),
            "no Strudel page is attached in this mode, so nothing plays; the patterns are stored");
  EXPECT_EQ(quiet.FireClip(ctx, 0, 0).text(), quiet.StartPlayback(ctx).text());
  EXPECT_EQ(quiet.GetSessionInfo(ctx)->is_playing, false);
  auto stored = quiet.SendRawCommand(ctx, "eval_pattern", {{"code", "s(\"bd\")"}}, std::nullopt);
  ASSERT_TRUE(stored.ok());
  // Evaluating is not refused like StartPlayback, since storing the code did work. The reply adds
  // playing false and a message instead, so the caller does not take ok to mean sound.
  EXPECT_EQ(*stored, (Json{{"status", "ok"},
                           {"playing", false},
                           {"message",
                            "no Strudel page is attached in this mode, so nothing plays; the pattern is "
                            "stored as \"main\""}}));
  EXPECT_EQ(quiet.GetSessionInfo(ctx)->is_playing, false);
  EXPECT_FALSE(quiet.GetClips(ctx, 0)->front().is_playing);
  // Removes the main pattern that the evaluation appended at position 1, leaving just pattern_0.
  ASSERT_TRUE(quiet.DeleteTrack(ctx, 1).ok());
  // The note lasts 2 of the 4 beats, so note and rest have equal shares and neither needs a
  // number. The transform goes behind the gain already in the code.
  EXPECT_EQ((*quiet.SendRawCommand(ctx, "modify_pattern", {{"pattern_id", "pattern_0"}, {"transform", ".rev()"}},
                                   std::nullopt))["code"],
            R"(note("d4 ~").gain(0.25).rev())");
  // One parameter object serves the three commands, each picking out what it needs. The evaluation
  // creates main again at position 1, which is why another deletion follows.
  for (const char* cmd : {"eval_pattern", "strudel_viz", "hush"}) {
    EXPECT_TRUE(quiet.SendRawCommand(ctx, cmd, {{"code", "X"}, {"mode", "scope"}}, std::nullopt).ok()) << cmd;
  }
  ASSERT_TRUE(quiet.SetTrackName(ctx, 0, "lead").ok());
  ASSERT_TRUE(quiet.DeleteTrack(ctx, 1).ok());
  EXPECT_EQ(quiet.GetSessionInfo(ctx)->is_playing, false);
  EXPECT_EQ(quiet.GetTracks(ctx)->size(), 1u);
  EXPECT_EQ(quiet.GetSessionInfo(ctx)->tempo, 100);

  // Installing a function later starts the messages.
  Recorder late;
  quiet.SetBroadcast(late.Func());
  ASSERT_TRUE(quiet.StopPlayback(ctx).ok());
  // Only the hush arrives: changes made before the function was installed are not sent afterwards.
  EXPECT_EQ(late.Take(), std::vector<Json>{Msg("strudel_hush")});
}

// The WebSocket server may call back into the adapter from inside a broadcast; holding the
// model lock across the call would deadlock here.
TEST_F(StrudelAdapterTest, BroadcastMayCallBackIntoTheAdapter) {
  int calls = 0;
  // Replacing the stored function from inside its own call would destroy it while it runs, so the
  // adapter has to call a copy and not the stored one.
  adapter->SetBroadcast([&](const ContextPtr& c, const Json&) -> Status {
    ++calls;
    EXPECT_TRUE(adapter->GetSessionInfo(c).ok());
    EXPECT_TRUE(adapter->SendRawCommand(c, "get_patterns", nullptr, std::nullopt).ok());
    adapter->SetBroadcast(rec.Func());  // takes the write lock and replaces this very function
    return Status::Ok();
  });
  ASSERT_TRUE(adapter->CreateMIDITrack(ctx, -1, "a").ok());
  ASSERT_TRUE(adapter->AddNotes(ctx, 0, 0, {N(60, 1)}).ok());
  // Creating the pattern sends nothing, so the single call comes from AddNotes. By then the
  // recorder's function has taken this one's place.
  EXPECT_EQ(calls, 1);
}

// Strudel has no playhead, loop region, undo history or track colours: those calls fail
// saying so instead of answering done.
TEST_F(StrudelAdapterTest, CallsStrudelCannotCarryOutFailAndChangeNothing) {
  Seed({{"a", "A"}});
  // The calls run while this table is being built, so the loop below only inspects their results
  // and the pattern check at the end covers the effects of them all.
  const std::vector<std::pair<const char*, Status>> calls = {
      {"SetLoop", adapter->SetLoop(ctx, 0, 4, true)},
      {"SetSongPosition", adapter->SetSongPosition(ctx, 8)},
      {"Undo", adapter->Undo(ctx)},
      {"Redo", adapter->Redo(ctx)},
      {"SetTrackColor", adapter->SetTrackColor(ctx, 0, 0xff0000)},
  };
  for (const auto& [name, st] : calls) {
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_TRUE(st.text().starts_with("Strudel ")) << st.text();
    EXPECT_NE(st.text().find("nothing was changed"), std::string::npos) << st.text();
  }
  // Not each unsupported feature is an error: setting a send is accepted without effect, and the
  // queries answer with an empty list or a position of 0.
  EXPECT_TRUE(adapter->SetTrackSend(ctx, 0, 0, 0.5).ok());
  EXPECT_TRUE(adapter->GetDevices(ctx, 0)->empty());
  EXPECT_TRUE(adapter->SearchBrowser(ctx, "piano", "")->empty());
  EXPECT_EQ(*adapter->GetSongPosition(ctx), 0.0);
  EXPECT_EQ(Model(), (Patterns{{"a", "A"}}));
  EXPECT_TRUE(rec.Take().empty());
}

// A device call that changed nothing used to answer success ("Device loaded onto Track 0").
TEST_F(StrudelAdapterTest, DeviceCallsFailSayingStrudelHasNoDevices) {
  Seed({{"a", "A"}});
  // Reading a device's parameters is refused as well, while listing the devices of a track
  // succeeds with an empty list.
  const std::vector<Status> calls = {
      adapter->LoadDevice(ctx, 0, "query:Synths"), adapter->SetDeviceParameter(ctx, 0, 0, "cutoff", 0.5),
      adapter->SetDeviceEnabled(ctx, 0, 0, false), adapter->GetDeviceParameters(ctx, 0, 0).status()};
  for (const Status& st : calls) {
    ASSERT_FALSE(st.ok());
    // Only the shared beginning of the text is checked, so each call may word the rest in its own
    // way.
    EXPECT_TRUE(st.text().starts_with("Strudel has no devices")) << st.text();
  }
  EXPECT_EQ(Model(), (Patterns{{"a", "A"}}));
  EXPECT_TRUE(rec.Take().empty());
}

}  // namespace
}  // namespace velarion::adapters::strudel
