#include "lessons/build_record.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace velarion::lessons {
namespace {

// A record whose list was read as `seen` ("*" marks the lesson's tracks, whose variables are
// named after them in lower case), with the lesson's variables at those places.
BuildRecord Seen(const std::vector<std::string>& seen) {
  BuildRecord r;
  for (size_t i = 0; i < seen.size(); ++i) {
    std::string name = seen[i];
    std::string var;
    if (!name.empty() && name.back() == '*') {
      name.pop_back();
      var = AsciiLower(name) + std::to_string(i);
      r.vars[var] = static_cast<int64_t>(i);
      r.names[var] = name;
    }
    r.tracks.push_back({name, var});
  }
  return r;
}

TEST(HoldTracks, ALessonsTrackIsKnownByItsPlaceAmongTracksOfTheSameName) {
  // Getting Started made Keys and Bass; Bass & Melody, built after it, made Pad and Bass.
  const std::vector<std::string> kSeen = {"Keys", "Vocals", "Keys", "Bass", "Pad*", "Bass*"};
  struct Case {
    const char* name;
    std::vector<std::string> now;
    std::map<std::string, int64_t> held;  // variable -> index
    std::set<std::string> missing;
    std::set<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"as it was", {"Keys", "Vocals", "Keys", "Bass", "Pad", "Bass"}, {{"pad4", 4}, {"bass5", 5}}, {}, {}},
      {"a track added at the top",
       {"Drums", "Keys", "Vocals", "Keys", "Bass", "Pad", "Bass"},
       {{"pad4", 5}, {"bass5", 6}},
       {},
       {}},
      {"the learner's Vocals deleted", {"Keys", "Keys", "Bass", "Pad", "Bass"}, {{"pad4", 3}, {"bass5", 4}}, {}, {}},
      {"the lesson's Bass moved to the top",
       {"Bass", "Keys", "Vocals", "Keys", "Bass", "Pad"},
       {{"pad4", 5}, {"bass5", 0}},
       {},
       {}},
      {"the lesson's Bass deleted", {"Keys", "Vocals", "Keys", "Bass", "Pad"}, {{"pad4", 4}}, {"bass5"}, {}},
      {"the lesson's Bass renamed", {"Keys", "Vocals", "Keys", "Bass", "Pad", "Sub"}, {{"pad4", 4}}, {}, {"bass5"}},
      {"the lesson's Bass moved and another Bass added",
       {"Bass", "Keys", "Vocals", "Keys", "Bass", "Pad", "Bass"},
       {{"pad4", 5}, {"bass5", 6}},
       {},
       {}},
      {"the lesson's Bass deleted and two added at the top",
       {"Bass", "Bass", "Keys", "Vocals", "Keys", "Bass", "Pad"},
       {{"pad4", 6}},
       {},
       {"bass5"}},
      {"everything gone", {}, {}, {"pad4", "bass5"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Holding h = HoldTracks(Seen(kSeen), c.now, {});
    for (const auto& [var, at] : c.held) EXPECT_EQ(h.vars[var], at) << var;
    EXPECT_EQ(h.missing, c.missing);
    std::set<std::string> asked;
    for (const auto& [var, why] : h.ask) asked.insert(var);
    EXPECT_EQ(asked, c.asked);
    for (const auto& var : c.missing) EXPECT_FALSE(h.vars.count(var)) << var << " kept a value";
    for (const auto& var : c.asked) EXPECT_FALSE(h.vars.count(var)) << var << " kept a value";
  }
}

// Another lesson's record accounts for its own tracks: a track of the same name that it holds
// is never this lesson's.
TEST(HoldTracks, AnotherLessonsTrackIsNeverThisLessons) {
  // This lesson, built first, saw only its own Bass; another lesson, built after it, saw it
  // and made a Pad and a Bass of its own.
  BuildRecord mine = Seen({"Vocals", "Bass*"});
  BuildRecord theirs = Seen({"Vocals", "Bass", "Pad*", "Bass*"});
  // The learner deleted this lesson's Bass: the one left is the other lesson's.
  const std::vector<std::string> now = {"Vocals", "Pad", "Bass"};
  Holding h = HoldTracks(mine, now, {theirs});
  EXPECT_EQ(h.missing, std::set<std::string>{"bass1"});
  // Without the other record, the Bass left would be taken for this lesson's.
  Holding alone = HoldTracks(mine, now, {});
  EXPECT_TRUE(alone.missing.empty());
}

// A record written before the track list was kept holds a track at its index, or where one
// unaccounted track carries its name; two such tracks ask.
TEST(HoldTracks, ARecordWithoutAListHoldsByIndexAndName) {
  BuildRecord r;
  r.vars = {{"keys", 2}};
  r.names = {{"keys", "Keys"}};
  struct Case {
    std::vector<std::string> now;
    std::optional<int64_t> held;
    bool missing, asked;
  };
  const std::vector<Case> cases = {
      {{"A", "B", "Keys"}, 2, false, false},
      {{"Keys", "B"}, 0, false, false},
      {{"A", "B"}, std::nullopt, true, false},
      {{"Keys", "B", "C", "Keys"}, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    Holding h = HoldTracks(r, c.now, {});
    EXPECT_EQ(h.vars.count("keys") ? std::optional<int64_t>(h.vars["keys"].get<int64_t>()) : std::nullopt, c.held);
    EXPECT_EQ(h.missing.count("keys") == 1, c.missing);
    EXPECT_EQ(h.ask.count("keys") == 1, c.asked);
  }
}

// Each DAW keeps its own part; a record of the earlier one-DAW form is that DAW's.
TEST(BuildRecordJson, EachDAWReadsItsOwnPart) {
  const Json old_form = {{"daw", "REAPER"}, {"built", {1, 2}}, {"vars", {{"keys", 2}}}, {"names", {{"keys", "Keys"}}}};
  EXPECT_EQ(BuildRecord::FromJson(old_form, "REAPER").built, (std::set<int64_t>{1, 2}));
  EXPECT_TRUE(BuildRecord::FromJson(old_form, "Ableton Live").empty());

  BuildRecord r;
  r.built = {1};
  r.calls[2] = {{0, CallState::kDone}, {1, CallState::kSent}, {3, CallState::kFailed}};
  r.tracks = {{"Keys", "keys"}, {"Vocals", ""}};
  const Json both = {{"daws", {{"REAPER", r.ToJson()}, {"Ableton Live", BuildRecord().ToJson()}}}};
  BuildRecord back = BuildRecord::FromJson(both, "REAPER");
  EXPECT_EQ(back.built, r.built);
  EXPECT_EQ(back.calls, r.calls);
  ASSERT_EQ(back.tracks.size(), 2u);
  EXPECT_EQ(back.tracks[0].var, "keys");
  EXPECT_TRUE(BuildRecord::FromJson(both, "Ableton Live").empty());
  // Unreadable states and steps are left out, never guessed.
  Json odd = both;
  odd["daws"]["REAPER"]["calls"] = {{"2", {{"0", "landed"}, {"x", "done"}}}, {"-1", {{"0", "done"}}}};
  EXPECT_EQ(BuildRecord::FromJson(odd, "REAPER").calls, (std::map<int64_t, std::map<size_t, CallState>>{{2, {}}}));
}

// What a step still has to send at a pick-up, by what each call came to.
TEST(PlanRest, SendsOnlyWhatHasNotLanded) {
  const Json recipe = NumberCalls(Json::parse(R"({"calls": [
    {"tool": "create_instrument_track", "arguments": {"instrument_name": "ReaSynth", "track_name": "Keys"},
     "store_result": "keys", "extract_field": "data.index"},
    {"tool": "create_clip", "arguments": {"track_index": "$keys", "clip_index": 0}},
    {"tool": "set_steps_batch", "arguments": {"channel": 0, "steps": [0, 8], "clear_first": true}},
    {"tool": "set_tempo", "arguments": {"bpm": 95}},
    {"tool": "load_drum_kit", "arguments": {"track_index": "$keys"}}]})"));
  auto sent = [&](const std::map<size_t, CallState>& states, const std::vector<std::string>& now,
                  std::optional<bool> landed) {
    Holding held = HoldTracks(Seen({"Vocals"}), now, {});
    std::set<std::string> redo;
    // The DAW read back: a clip, its notes or a track's devices, as `landed` says.
    RestPlan plan = PlanRest(recipe, &states, redo, held, [&](const Json& call, const RecipeVars&) {
      const std::string tool = call["tool"];
      return tool == "create_clip" || tool == "get_track_devices" ? landed : std::nullopt;
    });
    std::vector<std::string> out;
    for (const auto& c : plan.recipe.is_null() ? Json::array() : plan.recipe["calls"]) {
      std::string t = c["tool"];
      if (t == "set_steps_batch" && c["arguments"]["clear_first"] == false) t += " (no clearing)";
      out.push_back(t);
    }
    if (!plan.ask.empty()) out.push_back("asked");
    for (const auto& f : plan.found) out.push_back("found " + std::to_string(f.at));
    return out;
  };
  using S = CallState;
  // Done calls are not sent; refused and never-sent ones are.
  EXPECT_EQ(sent({{0, S::kDone}, {1, S::kDone}, {2, S::kFailed}}, {"Vocals", "Keys"}, true),
            (std::vector<std::string>{"set_steps_batch", "set_tempo", "load_drum_kit"}));
  // A track call whose answer never came: the one Keys nothing accounts for is it, and its
  // instrument is checked (the probe says it is there).
  EXPECT_EQ(sent({{0, S::kSent}}, {"Vocals", "Keys"}, true),
            (std::vector<std::string>{"create_clip", "set_steps_batch", "set_tempo", "load_drum_kit", "found 0"}));
  // ... without it, the instrument is loaded onto the track found.
  EXPECT_EQ(sent({{0, S::kSent}}, {"Vocals", "Keys"}, false),
            (std::vector<std::string>{"load_device", "create_clip", "set_steps_batch", "set_tempo", "load_drum_kit",
                                      "found 0"}));
  // No Keys: the call is sent; two: the learner is asked and nothing is sent.
  EXPECT_EQ(sent({{0, S::kSent}}, {"Vocals"}, true).front(), "create_instrument_track");
  EXPECT_EQ(sent({{0, S::kSent}}, {"Vocals", "Keys", "Keys"}, true), (std::vector<std::string>{"asked"}));
  // A step row is resumed without clearing; a value is set again; a clip is read back.
  EXPECT_EQ(sent({{0, S::kDone}, {1, S::kSent}, {2, S::kSent}, {3, S::kSent}, {4, S::kDone}}, {"Vocals", "Keys"}, true),
            (std::vector<std::string>{"set_steps_batch (no clearing)", "set_tempo", "found 1"}));
  EXPECT_EQ(
      sent({{0, S::kDone}, {1, S::kSent}, {2, S::kDone}, {3, S::kDone}, {4, S::kDone}}, {"Vocals", "Keys"}, false),
      (std::vector<std::string>{"create_clip"}));
  EXPECT_EQ(sent({{0, S::kDone}, {1, S::kSent}}, {"Vocals", "Keys"}, std::nullopt),
            (std::vector<std::string>{"asked"}));
  // Anything else whose outcome is unknown asks the learner.
  EXPECT_EQ(sent({{0, S::kDone}, {1, S::kDone}, {2, S::kDone}, {3, S::kDone}, {4, S::kSent}}, {"Vocals", "Keys"}, true),
            (std::vector<std::string>{"asked"}));
}

}  // namespace
}  // namespace velarion::lessons
