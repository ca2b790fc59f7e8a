/*
 * Drives a Commander over in-memory adapters and checks both directions of the translation: what
 * the adapter is asked, and what the caller gets back. FakeAdapter hands out records and replies
 * that a test sets and logs the arguments it receives, while FakeWithExtras adds the optional
 * interfaces, so refusals and forwarding can be compared. A test fills the fake, calls the
 * Commander, then inspects the result or the fake's log. Fake and Commander share one adapter
 * object, so changing a field on the fake between calls changes the next answer. Most tests are
 * tables of cases run in a loop, with the case's name or input in the failure text.
 */
#include "session/commander.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "adapters/capabilities.h"
#include "adapters/unavailable_adapter.h"

namespace velarion::session {
namespace {

using adapters::DAWCapabilities;

// An adapter whose records, raw replies and capabilities the test sets, and which
// records what the command surface asked of it.
class FakeAdapter : public adapters::UnavailableAdapter {
 public:
  // The base class gets default capabilities, but GetCapabilities below answers from caps, so a
  // test can change them after the Commander is built.
  FakeAdapter() : UnavailableAdapter("Fake", "127.0.0.1", 0, DAWCapabilities{}) {}

  DAWCapabilities caps;
  std::vector<adapters::Track> tracks;
  std::vector<adapters::Clip> clips;
  std::vector<adapters::Note> notes;
  std::vector<adapters::Device> devices;
  std::vector<adapters::DeviceParameter> params;
  adapters::MixerState mixer;
  std::vector<adapters::BrowserItem> items;
  adapters::SessionInfo info;
  // EnsureView returns this error as well. CreateMIDITrack, AddNotes, RemoveNotes, GetViewState
  // and SendRawCommand ignore it; raw calls are made to fail through the raw handler instead.
  std::optional<Error> fail;  // every record read fails with it
  // The default reply is an empty object, which GetStepGrid and GetPatterns refuse as empty, so
  // tests that use them install their own handler.
  std::function<Result<Json>(const std::string&, const Json&)> raw = [](const std::string&, const Json&) {
    return Result<Json>(Json::object());
  };

  struct RawCall {
    std::string command;
    Json params;
    // Stays empty when the Commander passes no time-out, which is different from passing a
    // time-out of zero.
    std::optional<double> timeout;
  };
  std::vector<RawCall> raw_calls;
  std::vector<adapters::Note> added;
  // Integers and beats share one vector of doubles so that a test can compare the whole call at
  // once; the small indices and pitches used here are exact as doubles.
  std::vector<double> removed;  // track, clip, from, to, from pitch, to pitch
  std::string view;
  // Starts with all three parts set, so finding them empty after a call proves that the Commander
  // passed an empty target and that EnsureView was reached.
  adapters::ViewTarget view_target{1, 1, 1};

  DAWCapabilities GetCapabilities() override { return caps; }
  Result<std::vector<adapters::Track>> GetTracks(const ContextPtr&) override { return Or(tracks); }
  // Looks up by position in tracks, not by the record's own index field. An index outside the
  // vector, including a negative one that wraps to a huge size_t, makes at() throw.
  Result<adapters::Track> GetTrack(const ContextPtr&, int64_t i) override {
    if (fail) return *fail;
    return tracks.at(static_cast<size_t>(i));
  }
  Result<adapters::Track> CreateMIDITrack(const ContextPtr&, int64_t, const std::string& name) override {
    adapters::Track t;
    // A fixed index, whatever index was requested: the test asks for -1 and expects 4, which shows
    // that the answer is built from the adapter's record and not from the arguments.
    t.index = 4;
    t.name = name;
    t.type = "midi";
    return t;
  }
  Result<std::vector<adapters::Clip>> GetClips(const ContextPtr&, int64_t) override { return Or(clips); }
  Result<std::vector<adapters::Note>> GetClipNotes(const ContextPtr&, int64_t, int64_t) override { return Or(notes); }
  Result<std::vector<adapters::Device>> GetDevices(const ContextPtr&, int64_t) override { return Or(devices); }
  Result<std::vector<adapters::DeviceParameter>> GetDeviceParameters(const ContextPtr&, int64_t, int64_t) override {
    return Or(params);
  }
  Result<adapters::MixerState> GetMixerState(const ContextPtr&, int64_t) override { return Or(mixer); }
  Result<std::vector<adapters::BrowserItem>> SearchBrowser(const ContextPtr&, const std::string&,
                                                           const std::string&) override {
    return Or(items);
  }
  Result<adapters::SessionInfo> GetSessionInfo(const ContextPtr&) override { return Or(info); }
  Status AddNotes(const ContextPtr&, int64_t, int64_t, const std::vector<adapters::Note>& n) override {
    added = n;
    return Status::Ok();
  }
  Status RemoveNotes(const ContextPtr&, int64_t track, int64_t clip, double from, double to, int64_t lo,
                     int64_t hi) override {
    removed = {double(track), double(clip), from, to, double(lo), double(hi)};
    return Status::Ok();
  }
  Result<Json> SendRawCommand(const ContextPtr&, const std::string& command, const Json& p,
                              std::optional<double> timeout) override {
    // Logged before the handler runs, so a call is recorded even when the handler answers with an
    // error.
    raw_calls.push_back({command, p, timeout});
    return raw(command, p);
  }
  Json view_state = Json::object();
  Result<Json> GetViewState(const ContextPtr&) override { return view_state; }
  Result<Json> EnsureView(const ContextPtr&, const std::string& v, const adapters::ViewTarget& target) override {
    // The view and target are stored before the failure check, so a failed call still leaves its
    // arguments behind.
    view = v;
    view_target = target;
    if (fail) return *fail;
    return Json{{"status", "ok"}};
  }

 private:
  // Gives the canned value, or the error in fail when one is set. The value is copied, so a test
  // may change the field afterwards without touching results already returned.
  template <typename T>
  Result<T> Or(const T& value) {
    if (fail) return *fail;
    return value;
  }
};

// An adapter that carries every optional extra.
class FakeWithExtras : public FakeAdapter,
                       public adapters::DrumKitLoader,
                       public adapters::CustomDrumLoader,
                       public adapters::VSTCommander,
                       public adapters::ByNameLoader,
                       public adapters::DrumNoteWriter {
 public:
  // Holds the arguments of the latest extra called, tagged with "op" so that a call routed to the
  // wrong extra shows up as a mismatch. Each call overwrites it.
  Json seen;
  Status AddDrumNotes(const ContextPtr&, int64_t track, int64_t clip, const std::vector<adapters::Note>& n) override {
    seen = {{"op", "drums"}, {"track", track}, {"clip", clip}, {"count", n.size()}};
    return Status::Ok();
  }
  Result<Json> LoadBundledDrumKit(const ContextPtr&, int64_t track, const std::vector<std::string>& sounds,
                                  const std::string& kit) override {
    seen = {{"op", "bundled"}, {"track", track}, {"sounds", sounds}, {"kit", kit}};
    return Json{{"loaded", "bundled"}};
  }
  Result<Json> LoadCustomDrumKit(const ContextPtr&, int64_t track, const Json& kit) override {
    seen = {{"op", "custom"}, {"track", track}, {"kit", kit}};
    return Json{{"loaded", "custom"}};
  }
  Result<Json> VSTBridgeCommand(const ContextPtr&, const std::string& address, const Json& p,
                                Clock::duration timeout) override {
    // Records just whether the time-out was zero, because the test expects the Commander to pass
    // exactly zero here.
    seen = {{"op", "vst"}, {"address", address}, {"params", p}, {"timeout_zero", timeout == Clock::duration::zero()}};
    return Json{{"ok", true}};
  }
  Status LoadDeviceByName(const ContextPtr&, int64_t track, const std::string& name) override {
    seen = {{"op", "by_name"}, {"track", track}, {"name", name}};
    // Fails on purpose after recording its arguments, so one call shows both that the request
    // arrived and that the error travels back.
    return Error("no such device");
  }
};

const ContextPtr& Ctx() {
  // Created on first use and kept for the rest of the program, so the returned reference stays
  // valid for every test.
  static ContextPtr ctx = Context::Background();
  return ctx;
}

// True when every number anywhere in `v` is held as a double.
bool AllDoubles(const Json& v) {
  // Equality between Json numbers goes by value, so 5 equals 5.0 and a plain comparison cannot
  // tell them apart. This check looks at the stored kind instead, and an integer anywhere fails
  // it.
  if (v.is_number()) return v.is_number_float();
  if (v.is_array() || v.is_object()) {
    // Iterating an object visits its values, so nested lists such as "sends" are reached too.
    // Strings, booleans, null and empty containers pass, since they hold no number.
    for (const auto& item : v) {
      if (!AllDoubles(item)) return false;
    }
  }
  return true;
}

TEST(Commander, RecordsBecomeMapsWithTheirKeysAndDoubles) {
  auto fake = std::make_shared<FakeAdapter>();
  // The first track has its fields filled and the second just an index and a type. In the expected
  // maps a reported false such as is_muted is kept, while the second track's empty name and unset
  // fields leave no key at all.
  fake->tracks = {{0, "Bass", "midi", 5, true, false, false, 0.85, -0.5, 2, 1}, {1, "", "audio"}};
  // Clips follow a different rule from tracks: false flags and color 0 stay in the map, and just
  // the empty name of the second clip is left out.
  fake->clips = {{0, "Intro", 4, true, false, true, 3, true}, {1, "", 8}};
  // The second note is unmuted and has no id, so its map carries neither "mute" nor "note_id"; the
  // first has both.
  fake->notes = {{60, 0.5, 0.25, 100, true, 7}, {62, 1, 1, 90, false, std::nullopt}};
  fake->params = {{0, "Cutoff", 0.5, 0, 1, "50 %", true}};
  fake->mixer.volume = 0.7;
  fake->mixer.sends = std::vector<double>{0.5, 1};
  // Empty category and type and a file id of 0 are dropped from the first item, but is_device is
  // kept even when false, as the second item shows.
  fake->items = {{"Drum Rack", "query:Drums", "", "", true, true, 0}, {"Kit", "u", "drums", "preset", false, true, 9}};
  fake->info.tempo = 120;
  fake->info.time_sig_num = 4;
  fake->info.time_sig_den = 4;
  // The version is left empty on purpose: session info keeps "daw_version" as an empty string,
  // unlike the empty names of tracks and clips.
  fake->info.daw_name = "Fake";
  Commander c(fake);

  struct Case {
    std::string what;
    std::function<Result<Json>()> call;
    Json want;
  };
  // The calls run in the loop below, not while the table is built. They capture the Commander by
  // reference, so it has to outlive the table.
  const std::vector<Case> cases = {
      {"GetTracks", [&] { return c.GetTracks(Ctx()); },
       Json::parse(R"([{"index":0,"name":"Bass","type":"midi","color":5,"is_armed":true,"is_muted":false,
          "is_soloed":false,"volume":0.85,"pan":-0.5,"device_count":2,"clip_count":1},
         {"index":1,"type":"audio"}])")},
      {"GetTrack", [&] { return c.GetTrack(Ctx(), 1); }, Json::parse(R"({"index":1,"type":"audio"})")},
      {"CreateMIDITrack", [&] { return c.CreateMIDITrack(Ctx(), -1, "Lead"); },
       Json::parse(R"({"index":4,"name":"Lead","type":"midi"})")},
      {"GetClips", [&] { return c.GetClips(Ctx(), 0); },
       Json::parse(R"([{"index":0,"name":"Intro","length":4,"is_playing":true,"is_recording":false,
          "is_looping":true,"color":3,"has_notes":true},
         {"index":1,"length":8,"is_playing":false,"is_recording":false,"is_looping":false,"color":0,
          "has_notes":false}])")},
      {"GetClipNotes", [&] { return c.GetClipNotes(Ctx(), 0, 0); },
       Json::parse(R"([{"pitch":60,"start_time":0.5,"duration":0.25,"velocity":100,"mute":true,"note_id":7},
         {"pitch":62,"start_time":1,"duration":1,"velocity":90}])")},
      {"GetDevices (none)", [&] { return c.GetDevices(Ctx(), 0); }, Json::array()},
      {"GetDeviceParameters", [&] { return c.GetDeviceParameters(Ctx(), 0, 0); },
       Json::parse(R"([{"index":0,"name":"Cutoff","value":0.5,"min_value":0,"max_value":1,
          "display_value":"50 %","is_quantized":true}])")},
      {"GetMixerState", [&] { return c.GetMixerState(Ctx(), 0); }, Json::parse(R"({"volume":0.7,"sends":[0.5,1]})")},
      {"SearchBrowser", [&] { return c.SearchBrowser(Ctx(), "drum", ""); },
       Json::parse(R"([{"name":"Drum Rack","uri":"query:Drums","is_device":true,"is_loadable":true},
         {"name":"Kit","uri":"u","category":"drums","type":"preset","is_device":false,"is_loadable":true,
          "file_id":9}])")},
      {"GetSessionInfo", [&] { return c.GetSessionInfo(Ctx()); },
       Json::parse(R"({"tempo":120,"time_signature_num":4,"time_signature_den":4,"daw_name":"Fake",
          "daw_version":""})")},
  };
  for (const auto& k : cases) {
    auto got = k.call();
    // ASSERT leaves the test on failure, which keeps the dereference below from touching a result
    // that holds an error.
    ASSERT_TRUE(got.ok()) << k.what << ": " << got.error().text();
    EXPECT_EQ(*got, k.want) << k.what;
    // Needed beside the comparison above, which would also accept integers.
    EXPECT_TRUE(AllDoubles(*got)) << k.what << ": " << got->dump();
  }

  // An unset list and an empty list are different: unset means no "sends" key, so a reader can
  // tell "not reported" from "no sends".
  fake->mixer.sends.reset();
  auto mixer = c.GetMixerState(Ctx(), 0);
  ASSERT_TRUE(mixer.ok());
  EXPECT_FALSE(mixer->contains("sends")) << "sends the DAW did not report are left out";

  // Set after the successful reads, so the same Commander now passes the adapter's error through,
  // for a list and for a single record alike.
  fake->fail = Error("link down");
  EXPECT_EQ(c.GetTracks(Ctx()).error().text(), "link down");
  EXPECT_EQ(c.GetMixerState(Ctx(), 0).error().text(), "link down");
}

TEST(Commander, NonFiniteNumbersEndTheConversion) {
  auto fake = std::make_shared<FakeAdapter>();
  fake->tracks = {{0, "ok", "midi"}, {1, "bad", "midi"}};
  // Placed on the second track so that the first converts before the refusal. GetTracks must then
  // return the error and not a list holding just track 0.
  fake->tracks[1].volume = std::numeric_limits<double>::quiet_NaN();
  // The infinity sits inside a nested list, which shows that the check covers more than a record's
  // top-level numbers.
  fake->mixer.sends = std::vector<double>{std::numeric_limits<double>::infinity()};
  Commander c(fake);
  auto list = c.GetTracks(Ctx());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(c.GetTrack(Ctx(), 1).error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(c.GetMixerState(Ctx(), 0).error().text(), "json: unsupported value: +Inf");
  // Track 0 alone still converts, so the refusal belongs to the record with the bad number and not
  // to the adapter or the Commander.
  EXPECT_TRUE(c.GetTrack(Ctx(), 0).ok());
}

TEST(Commander, NoteMapsBecomeNotes) {
  auto fake = std::make_shared<FakeAdapter>();
  Commander c(fake);
  Json notes = Json::parse(R"([
      {"pitch": 60.0, "start_time": 1, "duration": 0.5},
      {"pitch": 60.9, "start_time": "2", "duration": -1.5, "velocity": -1.5, "mute": true, "note_id": 4},
      {"pitch": 1e30, "velocity": 100},
      "junk"])");
  // Odd entries do not make the call fail; they are turned into notes with zeros in the unusable
  // fields.
  ASSERT_TRUE(c.AddNotes(Ctx(), 0, 0, notes).ok());
  struct Want {
    int64_t pitch;
    double start, duration;
    int64_t velocity;
  };
  // Pitch 60.9 becomes 60 and velocity -1.5 becomes -1, not -2, because truncation goes toward
  // zero. The start "2" is a string and counts as 0, while the duration -1.5 is already a number
  // and passes unchanged. Pitch 1e30 does not fit in 64 bits and is held at the largest value, and
  // an absent velocity is 0. The "junk" entry still yields an all-zero note, so positions in the
  // output match those in the input.
  const std::vector<Want> want = {{60, 1, 0.5, 0}, {60, 0, -1.5, -1}, {INT64_MAX, 0, 0, 100}, {0, 0, 0, 0}};
  ASSERT_EQ(fake->added.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& n = fake->added[i];
    EXPECT_EQ(n.pitch, want[i].pitch) << i;
    EXPECT_EQ(n.start_time, want[i].start) << i;
    EXPECT_EQ(n.duration, want[i].duration) << i;
    EXPECT_EQ(n.velocity, want[i].velocity) << i;
    // Just the second map sets "mute"; the others, including the string entry, must come out
    // unmuted.
    EXPECT_EQ(n.mute, i == 1) << i;
    // The second map does carry note_id 4, yet no id reaches the adapter: notes being added go out
    // without one.
    EXPECT_FALSE(n.note_id) << i;
  }
}

TEST(Commander, RawCommandsCarryTheirNamesAndKeys) {
  auto fake = std::make_shared<FakeAdapter>();
  fake->raw = [](const std::string&, const Json&) {
    // One reply serves the whole table: it has an empty "grid" and an empty "patterns" list, so
    // both reads accept it, and operations that return a plain Status discard it.
    return Result<Json>(Json{{"reply", "dropped or kept"}, {"grid", Json::array()}, {"patterns", Json::array()}});
  };
  Commander c(fake);
  struct Case {
    std::string what;
    std::function<Status()> call;
    std::string command;
    Json params;
  };
  // Reduces a Json result to its status, so that operations with different return types fit one
  // table; the grid helper does the same for the step list.
  auto keep = [](const Result<Json>& r) { return r.ok() ? Status::Ok() : Status(r.error()); };
  auto grid = [](const Result<std::vector<bool>>& r) { return r.ok() ? Status::Ok() : Status(r.error()); };
  const std::vector<Case> cases = {
      {"DuplicateTrack", [&] { return c.DuplicateTrack(Ctx(), 4); }, "duplicate_track", {{"track_index", 4}}},
      {"EvalPattern", [&] { return keep(c.EvalPattern(Ctx(), "s(\"bd\")")); }, "eval_pattern", {{"code", "s(\"bd\")"}}},
      {"ModifyPattern",
       [&] { return keep(c.ModifyPattern(Ctx(), "p1", "fast 2")); },
       "modify_pattern",
       {{"pattern_id", "p1"}, {"transform", "fast 2"}}},
      {"SetMetronome", [&] { return c.SetMetronome(Ctx(), true); }, "set_metronome", {{"enabled", true}}},
      {"SetStep",
       [&] { return c.SetStep(Ctx(), 1, 2, 3, false); },
       "set_grid_bit",
       {{"channel", 1}, {"pattern", 2}, {"step", 3}, {"value", false}}},
      {"SetStepParams",
       [&] {
         // The caller's "step" of 9 wins over the step argument 3, so the expected command carries
         // 9. The case after it passes a list instead of a map, and then just the channel, pattern
         // and step arguments are sent.
         return c.SetStepParams(Ctx(), 1, 2, 3, {{"step", 9}, {"velocity", 100}});
       },
       "set_step_params",
       {{"channel", 1}, {"pattern", 2}, {"step", 9}, {"velocity", 100}}},
      {"SetStepParams (not a map)",
       [&] { return c.SetStepParams(Ctx(), 1, 2, 3, Json::array({1})); },
       "set_step_params",
       {{"channel", 1}, {"pattern", 2}, {"step", 3}}},
      {"SetVizMode", [&] { return c.SetVizMode(Ctx(), "scope"); }, "strudel_viz", {{"mode", "scope"}}},
      {"GetStepGrid",
       [&] { return grid(c.GetStepGrid(Ctx(), 1, 2)); },
       "get_grid_bits",
       {{"channel", 1}, {"pattern", 2}}},
      {"GetPatterns", [&] { return keep(c.GetPatterns(Ctx())); }, "get_patterns", nullptr},
      {"SendRawCommand", [&] { return keep(c.SendRawCommand(Ctx(), "hush", nullptr)); }, "hush", nullptr},
  };
  for (const auto& k : cases) {
    // Cleared for each case so that the size check below counts this case's commands alone; each
    // operation must send exactly one.
    fake->raw_calls.clear();
    EXPECT_TRUE(k.call().ok()) << k.what;
    ASSERT_EQ(fake->raw_calls.size(), 1u) << k.what;
    EXPECT_EQ(fake->raw_calls[0].command, k.command) << k.what;
    // For get_patterns and the raw "hush" the expected parameters are null, not an empty object,
    // so null must go through as it is.
    EXPECT_EQ(fake->raw_calls[0].params, k.params) << k.what;
    EXPECT_FALSE(fake->raw_calls[0].timeout) << k.what << ": no time-out of its own";
  }
  // Every raw operation reports the link's error unchanged.
  fake->raw = [](const std::string&, const Json&) { return Result<Json>(Error("link down")); };
  for (const auto& k : cases) {
    auto st = k.call();
    ASSERT_FALSE(st.ok()) << k.what;
    EXPECT_EQ(st.text(), "link down") << k.what;
  }
  auto kept = c.EvalPattern(Ctx(), "x");
  EXPECT_FALSE(kept.ok());
  // A DAW that answers "unhandled command" without an error changed nothing: every raw
  // operation fails with its message.
  fake->raw = [](const std::string& command, const Json&) {
    // The command name is echoed in the message, so each case expects its own text. The "ok"
    // status beside it does not turn the reply into a success.
    return Result<Json>(Json{{"status", "ok"}, {"message", "unhandled command: " + command}});
  };
  for (const auto& k : cases) {
    auto st = k.call();
    ASSERT_FALSE(st.ok()) << k.what;
    EXPECT_EQ(st.text(), "unhandled command: " + k.command) << k.what;
  }
  // Other messages are ordinary answers.
  fake->raw = [](const std::string&, const Json&) {
    // Differs from the refusal above by just the leading "un", which checks that the match does
    // not fire on the shared words "handled command".
    return Result<Json>(Json{{"status", "ok"}, {"message", "handled command: hush"}});
  };
  EXPECT_TRUE(c.SendRawCommand(Ctx(), "hush", nullptr).ok());
}

TEST(Commander, StepGridAndPatternReplies) {
  auto fake = std::make_shared<FakeAdapter>();
  Json reply;
  // Captures reply by reference, so assigning to it sets the next answer without installing a new
  // handler.
  fake->raw = [&reply](const std::string&, const Json&) { return Result<Json>(reply); };
  Commander c(fake);

  struct GridCase {
    std::string reply;
    std::vector<bool> want;
  };
  // A step is on just for a JSON true: [true,1,false] gives on, off, off, and the string "x" is
  // off too. "grid" is used whenever it is a list, even an empty one, so the third case gives no
  // steps although "steps" has one. When "grid" is null or a string, "steps" is read instead.
  const std::vector<GridCase> grids = {
      {R"({"grid":[true,1,false]})", {true, false, false}},
      {R"({"steps":[true]})", {true}},
      {R"({"grid":[],"steps":[true]})", {}},
      {R"({"grid":null,"steps":[true,"x"]})", {true, false}},
      {R"({"grid":"abc","steps":[false,true]})", {false, true}},
  };
  for (const auto& g : grids) {
    reply = Json::parse(g.reply);
    auto got = c.GetStepGrid(Ctx(), 0, 0);
    ASSERT_TRUE(got.ok()) << g.reply;
    EXPECT_EQ(*got, g.want) << g.reply;
  }
  // A reply without a grid is no empty grid.
  const std::pair<const char*, const char*> no_grid[] = {
      {R"({"grid":{"0":true}})", R"(the DAW's reply to "get_grid_bits" has no "grid")"},
      {R"({})", R"(the DAW's reply to "get_grid_bits" was empty)"},
      {R"([true])", R"(the DAW's reply to "get_grid_bits" has no "grid")"},
      {R"(null)", R"(the DAW's reply to "get_grid_bits" was empty)"},
  };
  // An empty object and null are reported as an empty reply, while a reply with content of the
  // wrong shape, such as an object under "grid" or a bare list, is reported as having no grid.
  for (const auto& [text, error] : no_grid) {
    reply = Json::parse(text);
    auto got = c.GetStepGrid(Ctx(), 0, 0);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().text(), error);
  }

  struct PatternCase {
    std::string reply;
    Json want;
  };
  // Entries that are not objects are skipped without an error and the rest keep their order: of
  // five entries, the string, the null and the nested list go, leaving "a" and "c".
  const std::vector<PatternCase> patterns = {
      {R"({"patterns":[{"id":"a"},"b",null,[1],{"id":"c","n":1}]})", Json::parse(R"([{"id":"a"},{"id":"c","n":1}])")},
      {R"({"patterns":[]})", Json::array()},
  };
  for (const auto& p : patterns) {
    reply = Json::parse(p.reply);
    auto got = c.GetPatterns(Ctx());
    ASSERT_TRUE(got.ok()) << p.reply;
    EXPECT_EQ(*got, p.want) << p.reply;
    EXPECT_TRUE(got->is_array()) << p.reply;
  }
  // A reply without the list is no empty list.
  const std::pair<const char*, const char*> no_list[] = {
      {R"({"patterns":"x"})", R"(the DAW's reply to "get_patterns" has no "patterns" list)"},
      {R"({"patterns":null})", R"(the DAW's reply to "get_patterns" has no "patterns" list)"},
      {R"({})", R"(the DAW's reply to "get_patterns" was empty)"},
      {R"(null)", R"(the DAW's reply to "get_patterns" was empty)"},
  };
  // Unlike the grid, there is no second key to fall back on: a "patterns" that is a string or null
  // is an error, not an empty result.
  for (const auto& [text, error] : no_list) {
    reply = Json::parse(text);
    auto got = c.GetPatterns(Ctx());
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().text(), error);
  }
}

// A read answered with words any acknowledgement carries gives no figures, on every DAW.
TEST(Commander, ReadsCarryingOnlyAStatusFail) {
  auto fake = std::make_shared<FakeAdapter>();
  Json reply;
  fake->raw = [&reply](const std::string&, const Json&) { return Result<Json>(reply); };
  Commander c(fake);
  // The keys "status", "message" and "ok" alone do not count as data for these reads, but an empty
  // "return_tracks" list or a "song_time" of 0 does, because the key itself is the answer. Error
  // texts quote the reply with its keys in sorted order, so "message" comes before "status" even
  // where the reply had them the other way round.
  const struct {
    const char* command;
    const char* reply;
    const char* error;  // nullptr: the reply passes
  } cases[] = {
      {"get_return_tracks", R"({"status":"ok"})",
       R"(the DAW's reply to "get_return_tracks" carried no data, only {"status":"ok"})"},
      {"get_cue_points", R"({"status":"success","message":"done"})",
       R"(the DAW's reply to "get_cue_points" carried no data, only {"message":"done","status":"success"})"},
      {"get_song_time", R"({"ok":true})", R"(the DAW's reply to "get_song_time" carried no data, only {"ok":true})"},
      {"get_playing_clips", R"({})", R"(the DAW's reply to "get_playing_clips" was empty)"},
      {"get_return_tracks", R"({"status":"ok","return_tracks":[]})", nullptr},
      {"get_song_time", R"({"song_time":0})", nullptr},
      // A change's acknowledgement is all it needs to say.
      {"set_metronome", R"({"status":"ok"})", nullptr},
  };
  for (const auto& k : cases) {
    reply = Json::parse(k.reply);
    auto got = c.SendRawCommand(Ctx(), k.command, nullptr);
    if (!k.error) {
      EXPECT_TRUE(got.ok()) << k.command << " " << k.reply;
      continue;
    }
    ASSERT_FALSE(got.ok()) << k.command << " " << k.reply;
    EXPECT_EQ(got.error().text(), k.error);
  }
  // The view state comes from its own adapter method and not from a raw command, yet the same rule
  // applies to it, and the error names it "get_view_state".
  fake->view_state = Json{{"status", "ok"}};
  auto view = c.GetViewState(Ctx());
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error().text(), R"(the DAW's reply to "get_view_state" carried no data, only {"status":"ok"})");
}

TEST(Commander, ViewAndNoteRemovalWindows) {
  auto fake = std::make_shared<FakeAdapter>();
  Commander c(fake);
  ASSERT_TRUE(c.RemoveNotes(Ctx(), 1, 2, 0, 10000).ok());
  // The caller gives just a time range; the last two values are the pitch bounds the Commander
  // adds. From 0 to 128 takes in every MIDI pitch, 0 to 127, so nothing in the time range is
  // spared because of its pitch.
  EXPECT_EQ(fake->removed, (std::vector<double>{1, 2, 0, 10000, 0, 128}));

  ASSERT_TRUE(c.EnsureView(Ctx(), "session").ok());
  EXPECT_EQ(fake->view, "session");
  EXPECT_FALSE(fake->view_target.track || fake->view_target.clip || fake->view_target.device);
  fake->fail = Error("no window");
  // The adapter answers EnsureView with a Json result, and the Commander passes on its error as a
  // plain Status.
  EXPECT_EQ(c.EnsureView(Ctx(), "mixer").text(), "no window");
}

TEST(Commander, CapabilitiesByName) {
  auto fake = std::make_shared<FakeAdapter>();
  Commander c(fake);
  DAWCapabilities all_off;
  // Nothing here sets has_drum_rack or can_audio_to_midi by name, yet both answer true for this
  // set and false for all_off, so they are derived from other flags.
  DAWCapabilities racks;
  racks.has_device_racks = true;
  racks.can_edit_audio_clips = true;
  racks.has_session_view = true;
  // A number, not a flag: asking for it by name answers false even though it is set to 60.
  racks.max_realtime_rate_hz = 60;
  DAWCapabilities with_map;
  // Category names are answered from this map with their exact spelling. "Has_Session_View" is
  // true through the map, while "has_session_view" looks to the real flag, which is off here. A
  // category that is listed as false, like "transport", answers false.
  with_map.supported_categories =
      std::map<std::string, bool>{{"mixer", true}, {"Has_Session_View", true}, {"transport", false}};
  DAWCapabilities vst;
  vst.has_vst_bridge = true;

  struct Case {
    DAWCapabilities caps;
    bool force;
    std::string name;
    bool want;
  };
  // The forced cases use all_off, so a true answer can come just from the override. It reaches
  // "has_vst_bridge" and leaves "supports_osc" and "has_device_racks" false.
  const std::vector<Case> cases = {
      {racks, false, "has_device_racks", true},
      {racks, false, "has_drum_rack", true},
      {all_off, false, "has_drum_rack", false},
      {racks, false, "can_edit_audio_clips", true},
      {racks, false, "can_audio_to_midi", true},
      {all_off, false, "can_audio_to_midi", false},
      {adapters::AbletonCapabilities(), false, "can_create_clips", true},
      {adapters::ReaperCapabilities(), false, "can_create_clips", true},
      {adapters::FLStudioCapabilities(true), false, "can_create_clips", false},
      {racks, false, "has_session_view", true},
      {racks, false, "Has_Session_View", false},
      {with_map, false, "Has_Session_View", true},
      {with_map, false, "has_session_view", false},
      {with_map, false, "mixer", true},
      {racks, false, "mixer", false},
      {with_map, false, "transport", false},
      {racks, false, "max_realtime_rate_hz", false},
      {racks, false, "daw_name", false},
      {racks, false, "", false},
      {all_off, false, "has_vst_bridge", false},
      {vst, false, "has_vst_bridge", true},
      {all_off, true, "has_vst_bridge", true},
      {all_off, true, "supports_osc", false},
      {all_off, true, "has_device_racks", false},
  };
  for (const auto& k : cases) {
    fake->caps = k.caps;  // asked afresh on every call
    // Set on every pass, to false as well, because all cases share one Commander and a leftover
    // true would change later answers.
    c.SetForceVSTBridge(k.force);
    EXPECT_EQ(c.HasCapability(k.name), k.want) << k.name << " force=" << k.force;
  }
}

TEST(Commander, OptionalExtras) {
  struct Case {
    std::string what;
    std::function<Status(Commander&)> call;
    std::string refusal;  // on an adapter without the extra
    Json seen;            // what the adapter with the extra received
  };
  auto st = [](const Result<Json>& r) { return r.ok() ? Status::Ok() : Status(r.error()); };
  // Each call takes the Commander as a parameter, so the same case runs against an adapter without
  // the extras and one with them.
  const std::vector<Case> cases = {
      {"LoadBundledDrumKit",
       [&](Commander& c) {
         return st(c.LoadBundledDrumKit(Ctx(), 2, {"kick", "snare"}, "808"));
       },
       "load_drum_kit is only supported on REAPER",
       {{"op", "bundled"}, {"track", 2}, {"sounds", {"kick", "snare"}}, {"kit", "808"}}},
      {"LoadCustomDrumKit",
       [&](Commander& c) {
         return st(c.LoadCustomDrumKit(Ctx(), 3, {{"kick", "/k.wav"}}));
       },
       "custom drum kit loading is only supported on REAPER",
       {{"op", "custom"}, {"track", 3}, {"kit", {{"kick", "/k.wav"}}}}},
      {"VSTBridgeCommand",
       [&](Commander& c) {
         return st(c.VSTBridgeCommand(Ctx(), "/vst/list", {{"a", 1}}));
       },
       "VST bridge not supported on this DAW adapter",
       {{"op", "vst"}, {"address", "/vst/list"}, {"params", {{"a", 1}}}, {"timeout_zero", true}}},
      {"LoadDeviceByName",
       [&](Commander& c) {
         // Tool handlers reach it through the tools' view of the surface.
         tools::DAWCommander& surface = c;
         // ByName returns the Commander itself whatever the adapter offers, so a non-null loader
         // does not mean that loading by name works. On the plain adapter the refusal comes from
         // the call to LoadDeviceByName.
         auto* loader = surface.ByName();
         return loader ? loader->LoadDeviceByName(Ctx(), 1, "Operator") : Status(Error("no by-name view"));
       },
       "adapter does not support LoadDeviceByName",
       {{"op", "by_name"}, {"track", 1}, {"name", "Operator"}}},
  };
  Commander plain(std::make_shared<FakeAdapter>());
  auto extras = std::make_shared<FakeWithExtras>();
  Commander rich(extras);
  for (const auto& k : cases) {
    auto refused = k.call(plain);
    ASSERT_FALSE(refused.ok()) << k.what;
    EXPECT_EQ(refused.text(), k.refusal);
    // Reset so that arguments left by the previous case cannot satisfy the comparison below.
    extras->seen = nullptr;
    auto done = k.call(rich);
    EXPECT_EQ(extras->seen, k.seen) << k.what;
    if (k.what == "LoadDeviceByName") {
      EXPECT_EQ(done.text(), "no such device") << "the extra's error comes back unchanged";
    } else {
      EXPECT_TRUE(done.ok()) << k.what;
    }
  }
  // The table above keeps just the status, so this call checks separately that the adapter's reply
  // comes back as it was given, here with no sounds and an empty kit name.
  auto bundled = rich.LoadBundledDrumKit(Ctx(), 0, {}, "");
  ASSERT_TRUE(bundled.ok());
  EXPECT_EQ(*bundled, (Json{{"loaded", "bundled"}}));
}

// Drum hits reach an adapter that plays them as drums; elsewhere they are plain notes,
// since the track's instrument decides what a pitch sounds like.
TEST(Commander, DrumNotesFallBackToPlainNotes) {
  const Json notes = Json::parse(R"([{"pitch": 36, "start_time": 0, "duration": 0.25, "velocity": 100},
                                     {"pitch": 38, "start_time": 1, "duration": 0.25, "velocity": 90}])");
  auto plain_fake = std::make_shared<FakeAdapter>();
  Commander plain(plain_fake);
  // FakeAdapter has no drum interface, so the two hits must arrive through AddNotes as ordinary
  // records, in order and with pitch and start time kept.
  ASSERT_TRUE(tools::AddDrumNotes(Ctx(), plain, 1, 2, notes).ok());
  ASSERT_EQ(plain_fake->added.size(), 2u);
  EXPECT_EQ(plain_fake->added[1].pitch, 38);
  EXPECT_EQ(plain_fake->added[1].start_time, 1);

  auto extras = std::make_shared<FakeWithExtras>();
  Commander rich(extras);
  ASSERT_TRUE(tools::AddDrumNotes(Ctx(), rich, 1, 2, notes).ok());
  EXPECT_EQ(extras->seen, (Json{{"op", "drums"}, {"track", 1}, {"clip", 2}, {"count", 2}}));
  // The hits must go by one route alone; if they were also sent as plain notes, each would be in
  // the clip twice.
  EXPECT_TRUE(extras->added.empty());
}

}  // namespace
}  // namespace velarion::session
