// A lesson knows what it built call by call and track by track. The DAW is a REAPER
// extension stand-in that keeps a project (tracks, their MIDI items and notes) while the
// engine comes and goes; a command can be held (carried out at once, answered late) so that
// a step is cut short with a call in flight, or refused. Every scenario ends with the lesson
// picked again from the list, and checks that every call landed once and that nothing was
// written into a track the lesson did not make.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "adapters/flstudio/testing/fakes.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/fake_model_server.h"
#include "support/live_project.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace lesson_build_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kGettingStarted = "getting_started_reaper";
constexpr const char* kBassMelody = "bass_melody";

std::pair<std::unique_ptr<ChildProcess>, int> StartVelarion(const TempDir& home, int daw_port) {
  const int port = FreePort();
  std::vector<std::string> args = {"-daw",      "reaper",
                                   "-daw-port", std::to_string(daw_port),
                                   "-port",     std::to_string(port),
                                   "-db",       home.path() + "/state.db"};
  auto engine = std::make_unique<ChildProcess>(VELARION_GO_BINARY, args,
                                               std::map<std::string, std::string>{{"HOME", home.path()}});
  EXPECT_TRUE(engine->WaitForStderr("Velarion server ready", 20s)) << engine->Stderr();
  return {std::move(engine), port};
}

// REAPER's extension holding a project. Reads answer from the project; changing commands
// are carried out and counted.
class ReaperStudio {
 public:
  struct Track {
    std::string name;
    std::map<int64_t, json> items;  // item slot -> its notes
    std::vector<std::string> fx;
  };

  ReaperStudio() : peer_([this](const std::string& line) { return Serve(line); }) {
    tracks_ = {{"Vocals", {}, {}}, {"Guitar", {}, {}}};  // the learner's own
  }

  int port() const { return peer_.port(); }

  // The `nth` changing command from now on (0 the next) is carried out at once and answered
  // `after`; `Held` waits until it came.
  void HoldChange(size_t nth, std::chrono::milliseconds after) {
    std::lock_guard lock(mu_);
    hold_at_ = changes_.size() + nth;
    hold_for_ = after;
    held_ = false;
  }
  bool Held(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return held_; });
  }
  // Commands of `type` are refused (and not carried out) while set.
  void Refuse(const std::string& type) {
    std::lock_guard lock(mu_);
    refuse_ = type;
  }

  std::vector<json> Changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }
  std::vector<json> Sent() const { return Changes(); }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& t : tracks_) out.push_back(t.name);
    return out;
  }
  std::vector<Track> Tracks() const {
    std::lock_guard lock(mu_);
    return tracks_;
  }
  // The learner's hands in REAPER.
  void Insert(size_t at, const std::string& name) {
    std::lock_guard lock(mu_);
    tracks_.insert(tracks_.begin() + static_cast<std::ptrdiff_t>(at), Track{name, {}, {}});
  }
  void Delete(size_t at) {
    std::lock_guard lock(mu_);
    tracks_.erase(tracks_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void Move(size_t from, size_t to) {
    std::lock_guard lock(mu_);
    Track t = tracks_[from];
    tracks_.erase(tracks_.begin() + static_cast<std::ptrdiff_t>(from));
    tracks_.insert(tracks_.begin() + static_cast<std::ptrdiff_t>(to), t);
  }
  void Rename(size_t at, const std::string& name) {
    std::lock_guard lock(mu_);
    tracks_[at].name = name;
  }
  size_t IndexOf(const std::string& name, size_t nth = 0) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < tracks_.size(); ++i) {
      if (tracks_[i].name == name && nth-- == 0) return i;
    }
    return tracks_.size();
  }

 private:
  FakeLinePeer::Action Serve(const std::string& line) {
    json request = json::parse(line, nullptr, false);
    const std::string type = request.is_object() ? request.value("type", "") : "";
    const json params = request.is_object() ? request.value("params", json::object()) : json::object();
    FakeLinePeer::Action a;
    std::lock_guard lock(mu_);
    const bool change = type.rfind("get_", 0) != 0 && type != "set_view";
    if (change) {
      if (changes_.size() == hold_at_) {
        a.delay = hold_for_;
        held_ = true;
        cv_.notify_all();
      }
      changes_.push_back(request);
    }
    auto reply = [&](json r) { a.replies = {r.dump()}; };
    const auto track_at = [&](const char* key) -> Track* {
      const auto at = params.value(key, int64_t{-1});
      return at >= 0 && at < static_cast<int64_t>(tracks_.size()) ? &tracks_[static_cast<size_t>(at)] : nullptr;
    };
    if (change && type == refuse_) {
      reply({{"status", "error"}, {"message", "refused by the stand-in"}});
      return a;
    }
    if (type == "get_tracks") {
      json list = json::array();
      for (size_t i = 0; i < tracks_.size(); ++i) list.push_back({{"index", i}, {"name", tracks_[i].name}});
      reply({{"status", "ok"}, {"tracks", list}});
    } else if (type == "create_midi_track") {
      tracks_.push_back({params.value("name", ""), {}, {}});
      reply({{"status", "ok"}, {"index", tracks_.size() - 1}});
    } else if (type == "load_device") {
      Track* t = track_at("track_index");
      if (!t) return reply({{"status", "error"}, {"message", "no such track"}}), a;
      t->fx.push_back(params.value("uri", ""));
      reply({{"status", "ok"}, {"fx_index", t->fx.size() - 1}});
    } else if (type == "get_devices") {
      Track* t = track_at("track_index");
      json list = json::array();
      for (size_t i = 0; t && i < t->fx.size(); ++i) list.push_back({{"index", i}, {"name", t->fx[i]}});
      reply({{"status", "ok"}, {"devices", list}});
    } else if (type == "create_clip") {
      Track* t = track_at("track_index");
      if (!t) return reply({{"status", "error"}, {"message", "no such track"}}), a;
      t->items[params.value("slot_index", int64_t{0})] = json::array();
      reply({{"status", "ok"}});
    } else if (type == "add_notes") {
      Track* t = track_at("track_index");
      auto item = t ? t->items.find(params.value("clip_index", int64_t{0})) : decltype(t->items.end()){};
      if (!t || item == t->items.end()) return reply({{"status", "error"}, {"message", "no such item"}}), a;
      for (const auto& n : json::parse(params.value("notes", std::string("[]")))) item->second.push_back(n);
      reply({{"status", "ok"}});
    } else if (type == "get_clip_notes") {
      Track* t = track_at("track_index");
      auto item = t ? t->items.find(params.value("clip_index", int64_t{0})) : decltype(t->items.end()){};
      if (!t || item == t->items.end()) return reply({{"status", "error"}, {"message", "no such item"}}), a;
      reply({{"status", "ok"}, {"notes", item->second}});
    } else {
      return FakeLinePeer::AcceptEverythingReaper(line);
    }
    return a;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Track> tracks_;
  std::vector<json> changes_;
  size_t hold_at_ = SIZE_MAX;
  std::chrono::milliseconds hold_for_{0};
  bool held_ = false;
  std::string refuse_;
  FakeLinePeer peer_;
};

class LessonBuild : public ::testing::Test {
 public:
  void SetUp() override { Fresh(); }

  // A new project and a new state file, and an engine on them.
  void Fresh() {
    client_.reset();
    engine_.reset();
    studio_ = std::make_unique<ReaperStudio>();
    home_ = std::make_unique<TempDir>();
    StartEngine();
  }
  void StartEngine() {
    client_.reset();
    engine_.reset();
    std::tie(engine_, port_) = StartVelarion(*home_, studio_->port());
    client_ = std::make_unique<WsClient>(port_);
  }
  void KillEngine() {
    client_.reset();
    engine_->Signal(SIGKILL);
    engine_.reset();
  }

  std::string StepEnd(std::string* message = nullptr) {
    while (auto m = client_->ReadJson(30s)) {
      const std::string type = (*m).value("type", "");
      if (type == "lesson_step_ready" || type == "lesson_recipe_error" || type == "error") {
        if (message) *message = (*m).value("message", "");
        return type;
      }
    }
    return "time-out";
  }
  void Walk(const char* lesson, int to_step) {
    client_->SendJson({{"type", "lesson_start"}, {"lesson_id", lesson}});
    ASSERT_EQ(StepEnd(), "lesson_step_ready") << engine_->Stderr();
    for (int n = 1; n < to_step; ++n) {
      client_->SendJson({{"type", "lesson_advance"}, {"lesson_id", lesson}});
      ASSERT_EQ(StepEnd(), "lesson_step_ready") << engine_->Stderr();
    }
  }
  void Leave() {
    client_->SendJson({{"type", "lesson_leave"}});
    ASSERT_TRUE(client_->ReadType("education_state", 10s));
  }
  // The changing commands sent since `from`, by type.
  std::vector<json> SentSince(size_t from) const {
    auto all = studio_->Changes();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  std::unique_ptr<TempDir> home_;
  std::unique_ptr<ReaperStudio> studio_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
  std::unique_ptr<WsClient> client_;
};

// Getting Started's step 3 on REAPER as the project holds it when every call landed once:
// Keys with a C major chord, Bass with a low C, each in one item.
void ExpectStepThreeOnce(const ReaperStudio& studio) {
  std::vector<std::string> names = studio.Names();
  EXPECT_EQ(names, (std::vector<std::string>{"Vocals", "Guitar", "Keys", "Bass"}));
  const auto tracks = studio.Tracks();
  if (tracks.size() != 4) return;
  auto pitches = [](const ReaperStudio::Track& t) {
    std::vector<int> out;
    for (const auto& [slot, notes] : t.items) {
      for (const auto& n : notes) out.push_back(n.value("pitch", 0));
    }
    return out;
  };
  EXPECT_EQ(tracks[2].items.size(), 1u);
  EXPECT_EQ(pitches(tracks[2]), (std::vector<int>{60, 64, 67}));
  EXPECT_EQ(tracks[3].items.size(), 1u);
  EXPECT_EQ(pitches(tracks[3]), (std::vector<int>{36}));
  EXPECT_EQ(tracks[2].fx.size(), 1u) << "Keys holds its instrument once";
  EXPECT_EQ(tracks[3].fx.size(), 1u) << "Bass holds its instrument once";
  EXPECT_TRUE(tracks[0].items.empty() && tracks[1].items.empty()) << "written into the learner's tracks";
}

size_t Count(const std::vector<json>& sent, const std::string& type) {
  return static_cast<size_t>(
      std::count_if(sent.begin(), sent.end(), [&](const json& c) { return c.value("type", "") == type; }));
}

// Step 3 of Getting Started sends nine changing commands; the run is cut short with each one
// in flight, by Leave, by Stop then Leave, or by killing the engine, and the lesson is then
// picked again: every call has landed once, whatever the cut.
TEST_F(LessonBuild, AStepCutShortAtAnyCallLandsEveryCallOnceWhenPickedAgain) {
  const char* kCuts[] = {"leave", "stop then leave", "kill"};
  for (size_t nth = 0; nth < 9; ++nth) {
    for (const char* cut : kCuts) {
      SCOPED_TRACE(std::string(cut) + " at command " + std::to_string(nth));
      Fresh();
      Walk(kGettingStarted, 2);
      studio_->HoldChange(nth, 1500ms);
      client_->SendJson({{"type", "lesson_advance"}, {"lesson_id", kGettingStarted}});
      ASSERT_TRUE(studio_->Held()) << engine_->Stderr();
      if (std::string(cut) == "kill") {
        KillEngine();
        StartEngine();
      } else {
        if (std::string(cut) == "stop then leave") client_->SendJson({{"type", "stop"}});
        Leave();
      }
      client_->SendJson({{"type", "lesson_start"}, {"lesson_id", kGettingStarted}});
      ASSERT_EQ(StepEnd(), "lesson_step_ready") << engine_->Stderr();
      ExpectStepThreeOnce(*studio_);
      const auto all = studio_->Changes();
      EXPECT_EQ(Count(all, "create_midi_track"), 2u);
      EXPECT_EQ(Count(all, "load_device"), 2u);
      EXPECT_EQ(Count(all, "create_clip"), 2u);
      EXPECT_EQ(Count(all, "add_notes"), 2u);
      if (HasFailure()) return;
    }
  }
}

// Getting Started begun from the chat: the model starts the lesson and moves it on with its
// own lesson tools, and the learner's "ok" on each batch step has the chat build it. Left and
// picked from the list afterwards, the steps the chat built are not built again (the tempo
// the learner set by hand since stays).
TEST_F(LessonBuild, AStepTheChatBuiltIsNotBuiltAgainFromTheList) {
  namespace sse = anthropic_sse;
  FakeModelServer model;
  auto tool_call = [](const std::string& name, const std::string& input) {
    return ScriptedReply::Sse({sse::MessageStart(), sse::ToolUseStart(0, "toolu_" + name, name),
                               sse::InputJsonDelta(0, input), sse::BlockStop(0), sse::MessageDelta("tool_use"),
                               sse::MessageStop()});
  };
  auto text = [](const std::string& said) {
    return ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, said), sse::BlockStop(0),
                               sse::MessageDelta("end_turn"), sse::MessageStop()});
  };
  model.Enqueue(tool_call("start_lesson", R"({"lesson_id":"getting_started_reaper"})"));
  model.Enqueue(text("First we read your project."));
  model.Enqueue(tool_call("next_step", R"({"lesson_id":"getting_started_reaper","step_recap":"read it"})"));
  model.Enqueue(text("The tempo is set."));
  client_->SendJson({{"type", "set_auth_token"}, {"token", "T0K"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client_->ReadType("provider_configured"));
  client_->SendJson({{"type", "set_app_mode"}, {"mode", "learn"}});
  ASSERT_TRUE(client_->ReadType("app_mode_set"));
  for (const char* said : {"teach me REAPER", "ok", "ok"}) {
    client_->SendJson({{"type", "chat"}, {"content", said}});
    ASSERT_TRUE(client_->ReadType("chat_end", 20s)) << engine_->Stderr();
    // The engine's 2 s gap between a client's chats.
    std::this_thread::sleep_for(2100ms);
  }
  ASSERT_EQ(Count(studio_->Changes(), "set_tempo"), 1u) << "the chat built step 2";
  Leave();
  const size_t before = studio_->Changes().size();
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", kGettingStarted}});
  ASSERT_EQ(StepEnd(), "lesson_step_ready") << engine_->Stderr();
  for (const auto& sent : SentSince(before)) ADD_FAILURE() << "sent again: " << sent.dump();
}

// A recipe refused past its retry, then left and picked again once the DAW accepts: only
// what had not landed is sent.
TEST_F(LessonBuild, AFailedRecipeSendsOnlyWhatDidNotLandWhenPickedAgain) {
  Walk(kGettingStarted, 2);
  studio_->Refuse("add_notes");
  client_->SendJson({{"type", "lesson_advance"}, {"lesson_id", kGettingStarted}});
  ASSERT_EQ(StepEnd(), "lesson_recipe_error") << engine_->Stderr();
  Leave();
  studio_->Refuse("");
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", kGettingStarted}});
  ASSERT_EQ(StepEnd(), "lesson_step_ready") << engine_->Stderr();
  ExpectStepThreeOnce(*studio_);
}

// The learner's hands on a project, whichever DAW holds it.
struct Hands {
  std::function<std::vector<std::string>()> names;
  std::function<std::vector<json>()> sent;
  std::function<void(size_t, const std::string&)> insert;
  std::function<void(size_t)> remove;
  std::function<void(size_t, size_t)> move;
  std::function<void(size_t, const std::string&)> rename;
};
template <typename Project>
Hands HandsOn(Project& p) {
  return {[&p] { return p.Names(); },
          [&p] { return p.Sent(); },
          [&p](size_t at, const std::string& n) { p.Insert(at, n); },
          [&p](size_t at) { p.Delete(at); },
          [&p](size_t from, size_t to) { p.Move(from, to); },
          [&p](size_t at, const std::string& n) { p.Rename(at, n); }};
}
size_t Nth(const std::vector<std::string>& names, const std::string& name, size_t nth) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name && nth-- == 0) return i;
  }
  return names.size();
}

// What the learner does to the project between two visits of a lesson whose tracks share
// their names with another lesson's (Getting Started's Keys and Bass, Bass & Melody's Pad,
// Bass and Melody); then Bass & Melody picked again. `fresh` gives a new project and state
// and an engine on them, with its client, built to step 4 of Getting Started and step 3 of
// Bass & Melody.
struct NameCase {
  const char* name;
  void (*change)(Hands& h);
  const char* end;                // the pick-up's last word
  std::vector<std::string> made;  // the tracks made again
};
const NameCase kNameCases[] = {
    {"a track added at the top", [](Hands& h) { h.insert(0, "Drums"); }, "lesson_step_ready", {}},
    {"the learner's Vocals deleted", [](Hands& h) { h.remove(Nth(h.names(), "Vocals", 0)); }, "lesson_step_ready", {}},
    {"the lesson's Bass moved to the top",
     [](Hands& h) { h.move(Nth(h.names(), "Bass", 1), 0); },
     "lesson_step_ready",
     {}},
    {"the lesson's Bass deleted", [](Hands& h) { h.remove(Nth(h.names(), "Bass", 1)); }, "lesson_step_ready", {"Bass"}},
    {"the lesson's Bass renamed",
     [](Hands& h) { h.rename(Nth(h.names(), "Bass", 1), "Sub"); },
     "lesson_recipe_error",
     {}},
};

// Runs one case on a project built as above; `client` is the page, `step_end` reads a step's
// frames to its last word (and its message).
void RunNameCase(const NameCase& c, Hands& hands, WsClient& client,
                 const std::function<std::string(WsClient&, std::string*)>& step_end, const std::string& log) {
  SCOPED_TRACE(c.name);
  client.SendJson({{"type", "lesson_leave"}});
  ASSERT_TRUE(client.ReadType("education_state", 10s));
  c.change(hands);
  const auto before_names = hands.names();
  const size_t before = hands.sent().size();
  std::string message;
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", kBassMelody}});
  EXPECT_EQ(step_end(client, &message), c.end) << log;
  std::vector<std::string> made;
  const auto all = hands.sent();
  for (size_t i = before; i < all.size(); ++i) {
    const json& sent = all[i];
    const json params = sent.value("params", json::object());
    if (sent["type"] == "create_midi_track") made.push_back(params.value("name", ""));
    // Live names a new track with a second command.
    if (sent["type"] == "set_track_name" && !made.empty()) made.back() = params.value("name", "");
    // Nothing goes into a track that stood there before the pick-up.
    if (params.contains("track_index") && params["track_index"].is_number_unsigned()) {
      const auto at = params["track_index"].get<size_t>();
      if (at < before_names.size()) {
        ADD_FAILURE() << "written into track " << at << " (" << before_names[at] << "): " << sent.dump();
      }
    }
  }
  EXPECT_EQ(made, c.made);
  if (std::string(c.end) == "lesson_recipe_error") {
    EXPECT_NE(message.find("Sub"), std::string::npos) << message;
    EXPECT_NE(message.find("Retry"), std::string::npos) << message;
  }
}

std::string ReadStepEnd(WsClient& client, std::string* message) {
  while (auto m = client.ReadJson(30s)) {
    const std::string type = (*m).value("type", "");
    if (type == "lesson_step_ready" || type == "lesson_recipe_error" || type == "error") {
      if (message) *message = (*m).value("message", "");
      return type;
    }
  }
  return "time-out";
}

TEST_F(LessonBuild, ALessonsTracksAreKnownAmongTracksOfTheSameName) {
  for (const NameCase& c : kNameCases) {
    Fresh();
    Walk(kGettingStarted, 4);
    Walk(kBassMelody, 3);
    ASSERT_EQ(studio_->Names(), (std::vector<std::string>{"Vocals", "Guitar", "Keys", "Bass", "Pad", "Bass"}));
    Hands hands = HandsOn(*studio_);
    RunNameCase(c, hands, *client_, ReadStepEnd, engine_->Stderr());
  }
}

// The same on Live, whose tracks are made and then named by a second command. Every engine on
// Live binds the VST bridge's fixed port, hence the FixedPorts prefix.
TEST(FixedPortsLessonBuild, ALessonsTracksAreKnownAmongTracksOfTheSameNameOnLive) {
  for (const NameCase& c : kNameCases) {
    LiveProject live;
    TempDir home;
    const int port = FreePort();
    ChildProcess engine(VELARION_GO_BINARY,
                        {"-daw", "ableton", "-daw-port", std::to_string(live.port()), "-port", std::to_string(port),
                         "-db", home.path() + "/state.db"},
                        {{"HOME", home.path()}});
    ASSERT_TRUE(engine.WaitForStderr("Velarion server ready", 20s)) << engine.Stderr();
    WsClient client(port);
    for (const auto& [lesson, steps] : {std::pair<const char*, int>{"getting_started", 4}, {kBassMelody, 3}}) {
      client.SendJson({{"type", "lesson_start"}, {"lesson_id", lesson}});
      ASSERT_EQ(ReadStepEnd(client, nullptr), "lesson_step_ready") << engine.Stderr();
      for (int n = 1; n < steps; ++n) {
        client.SendJson({{"type", "lesson_advance"}, {"lesson_id", lesson}});
        ASSERT_EQ(ReadStepEnd(client, nullptr), "lesson_step_ready") << engine.Stderr();
      }
    }
    ASSERT_EQ(Nth(live.Names(), "Bass", 2), live.Names().size()) << "two Bass tracks";
    ASSERT_LT(Nth(live.Names(), "Bass", 1), live.Names().size()) << "two Bass tracks";
    Hands hands = HandsOn(live);
    RunNameCase(c, hands, client, ReadStepEnd, engine.Stderr());
  }
}

// Bass & Melody built to step 3 on REAPER, then on Live, then picked again on REAPER: each
// DAW keeps its own record, so REAPER is sent nothing. Every engine on Live binds the VST
// bridge's fixed port, hence the FixedPorts prefix.
TEST(FixedPortsLessonBuild, EachDAWKeepsItsOwnRecord) {
  ReaperStudio reaper;
  LiveProject live;
  TempDir home;
  auto start = [&](const std::string& daw, int daw_port) {
    const int port = FreePort();
    auto engine = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY,
        std::vector<std::string>{"-daw", daw, "-daw-port", std::to_string(daw_port), "-port", std::to_string(port),
                                 "-db", home.path() + "/state.db"},
        std::map<std::string, std::string>{{"HOME", home.path()}});
    EXPECT_TRUE(engine->WaitForStderr("Velarion server ready", 20s)) << engine->Stderr();
    return std::make_pair(std::move(engine), port);
  };
  auto step_end = [](WsClient& client) {
    while (auto m = client.ReadJson(30s)) {
      const std::string type = (*m).value("type", "");
      if (type == "lesson_step_ready" || type == "lesson_recipe_error" || type == "error") return type;
    }
    return std::string("time-out");
  };
  auto build_to_three = [&](WsClient& client, ChildProcess& engine) {
    client.SendJson({{"type", "lesson_start"}, {"lesson_id", kBassMelody}});
    ASSERT_EQ(step_end(client), "lesson_step_ready") << engine.Stderr();
    for (int n = 1; n < 3; ++n) {
      client.SendJson({{"type", "lesson_advance"}, {"lesson_id", kBassMelody}});
      ASSERT_EQ(step_end(client), "lesson_step_ready") << engine.Stderr();
    }
  };
  {
    auto [engine, port] = start("reaper", reaper.port());
    WsClient client(port);
    build_to_three(client, *engine);
  }
  ASSERT_EQ(reaper.Names(), (std::vector<std::string>{"Vocals", "Guitar", "Pad", "Bass"}));
  {
    // On Live the lesson stands at step 3 with nothing of it built there: it is built there.
    auto [engine, port] = start("ableton", live.port());
    WsClient client(port);
    client.SendJson({{"type", "lesson_start"}, {"lesson_id", kBassMelody}});
    ASSERT_EQ(step_end(client), "lesson_step_ready") << engine->Stderr();
    ASSERT_GT(live.Tracks().size(), 1u);
  }
  auto [engine, port] = start("reaper", reaper.port());
  WsClient client(port);
  const size_t before = reaper.Changes().size();
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", kBassMelody}});
  ASSERT_EQ(step_end(client), "lesson_step_ready") << engine->Stderr();
  const auto all = reaper.Changes();
  for (size_t i = before; i < all.size(); ++i) ADD_FAILURE() << "sent again on REAPER: " << all[i].dump();
  EXPECT_EQ(reaper.Names(), (std::vector<std::string>{"Vocals", "Guitar", "Pad", "Bass"}));
}

// FL Studio: First Beat's kick row is cut short by Leave while one of its steps is out; the
// learner then lights kick steps of their own, and the lesson is picked again. The row is
// resumed without clearing: the learner's steps stay lit. Every engine on FL Studio reaches
// for the bridge plug-in's fixed port, hence the FixedPorts prefix.
TEST(FixedPortsLessonBuild, FLStudioResumesAStepRowWithoutClearingTheLearnersSteps) {
  adapters::flstudio::testing::FakeScript script;
  script.SetChannels(json::array(
      {{{"index", 0}, {"name", "Kick"}}, {{"index", 1}, {"name", "Clap"}}, {{"index", 2}, {"name", "Hi Hat"}}}));
  TempDir home;
  const int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-daw", "flstudio", "-port", std::to_string(port), "-db", home.path() + "/state.db"},
                      {{"HOME", home.path()},
                       {"VELARION_MIDI_BACKEND", "loopback"},
                       {"VELARION_MIDI_LOOPBACK", script.LoopbackSetting()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready", 20s)) << engine.Stderr();
  WsClient client(port);
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", "first_beat_fl"}});
  ASSERT_EQ(ReadStepEnd(client, nullptr), "lesson_step_ready") << engine.Stderr();
  client.SendJson({{"type", "lesson_advance"}, {"lesson_id", "first_beat_fl"}});
  ASSERT_EQ(ReadStepEnd(client, nullptr), "lesson_step_ready") << engine.Stderr();
  // The kick row's second step goes out and is never answered.
  script.Silence("set_grid_bit", 1);
  client.SendJson({{"type", "lesson_advance"}, {"lesson_id", "first_beat_fl"}});
  for (int i = 0; i < 300 && !script.Silenced(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(script.Silenced()) << engine.Stderr();
  client.SendJson({{"type", "lesson_leave"}});
  ASSERT_TRUE(client.ReadType("education_state", 10s));
  script.SetStep(0, 2, true);
  script.SetStep(0, 6, true);
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", "first_beat_fl"}});
  ASSERT_EQ(ReadStepEnd(client, nullptr), "lesson_step_ready") << engine.Stderr();
  EXPECT_EQ(script.LitSteps(0), (std::vector<int>{0, 2, 6, 8}));
}

}  // namespace
}  // namespace lesson_build_test
}  // namespace velarion::testing
