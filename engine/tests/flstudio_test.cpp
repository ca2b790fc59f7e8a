// FL Studio as the web interface sees it: the built engine started with -daw flstudio,
// the controller script played by a fake at the far end of a loopback MIDI cable, and
// the bridge plug-in by a fake on its fixed port. Every engine here also reaches for the
// plug-in's fixed port, hence the FixedPorts prefix that serialises these tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/flstudio/testing/fakes.h"
#include "support/child_process.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using adapters::flstudio::testing::Chunks;
using adapters::flstudio::testing::FakePlugin;
using adapters::flstudio::testing::FakeScript;
using adapters::flstudio::testing::Frame;
using adapters::flstudio::testing::Ok;
using nlohmann::json;
using std::chrono::seconds;
using namespace std::chrono_literals;

class FixedPortsFLStudio : public ::testing::Test {
 protected:
  // Starts the engine with the loopback MIDI system whose ports are `loopback_ports`.
  void Start(const std::string& loopback_ports) {
    port_ = FreePort();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY, std::vector<std::string>{"-daw", "flstudio", "-port", std::to_string(port_)},
        std::map<std::string, std::string>{
            {"HOME", home_.path()}, {"VELARION_MIDI_BACKEND", "loopback"}, {"VELARION_MIDI_LOOPBACK", loopback_ports}});
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready")) << engine_->Stderr();
    client_ = std::make_unique<WsClient>(port_);
  }

  json SessionState() {
    client_->SendText(R"({"type":"get_session_state"})");
    auto reply = client_->ReadType("session_state", seconds(10));
    EXPECT_TRUE(reply) << engine_->Stderr();
    return reply.value_or(json());
  }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
  std::unique_ptr<WsClient> client_;
};

// The hint names what exists on this machine: the wizard's MIDI step and the application's
// own loopback program, not a Windows console tool.
TEST_F(FixedPortsFLStudio, WithoutTheLoopbackPortsStartUpAndToolCallsSayHowToMakeThem) {
  const std::string missing =
      "MIDI output port \"Velarion (A)\" not found. Velarion makes these ports each time it starts its engine with "
      "FL Studio chosen: restart Velarion, or run velarion_app --midi-loopback (it needs the ALSA sequencer, snd-seq)";
  ASSERT_NO_FATAL_FAILURE(Start("Some other port=127.0.0.1:1"));
  EXPECT_TRUE(engine_->WaitForStderr("DAW not connected (will retry on first tool call)"));
  EXPECT_NE(engine_->Stderr().find("connect to FL Studio controller script: " + missing), std::string::npos)
      << engine_->Stderr();
  client_->SendText(R"({"type":"get_session_state"})");
  EXPECT_EQ(client_->Read(seconds(10)).value_or(""), R"({"connected":false,"type":"session_state"})");
  client_->SendJson({{"type", "tool_call"}, {"tool", "get_session_info"}, {"arguments", json::object()}});
  auto reply = client_->ReadType("tool_result", seconds(20));
  ASSERT_TRUE(reply) << engine_->Stderr();
  EXPECT_EQ((*reply)["result"]["status"], "error") << reply->dump();
  EXPECT_EQ((*reply)["result"]["message"], "auto-reconnect failed: connect to FL Studio controller script: " + missing)
      << reply->dump();
}

TEST_F(FixedPortsFLStudio, SessionStateComesFromTheScript) {
  FakeScript script;
  script.SetSession({{"tempo", 128.5}, {"channel_count", 7}, {"playing", true}, {"version", "Café 21"}});
  ASSERT_NO_FATAL_FAILURE(Start(script.LoopbackSetting()));
  EXPECT_TRUE(engine_->WaitForStderr("connected to FL Studio controller script"));
  json state = SessionState();
  ASSERT_FALSE(script.Frames().empty());
  EXPECT_EQ(script.Frames()[0],
            "\xF0\x7D"
            R"({"id":"00000001","params":{},"type":"get_session_info"})"
            "\xF7");
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["daw_name"], "FL Studio");
  EXPECT_EQ(state["tempo"], 128.5);
  EXPECT_EQ(state["track_count"], 7);
  EXPECT_EQ(state["is_playing"], true);
  EXPECT_EQ(state["daw_version"], "Café 21");  // sent escaped, read back whole
  // What the script left out is left out: no 4/4, no 4-beat loop, no scene count.
  for (const char* key : {"time_signature_num", "time_signature_den", "loop_start", "loop_length", "scene_count",
                          "metronome_enabled", "song_time"}) {
    EXPECT_FALSE(state.contains(key)) << key << ": " << state.dump();
  }
}

TEST_F(FixedPortsFLStudio, ChunkedRepliesAreReassembledAndBrokenOnesRefused) {
  std::atomic<int> call{0};  // declared first: the fake's thread uses it until the fake goes
  FakeScript script;
  script.On("get_session_info", [&](const json& r) {
    json whole = Ok(r["id"], {{"tempo", 99}, {"version", std::string(200, 'v')}});
    auto c = Chunks(whole, 3);
    if (++call == 2) c[1]["_c"] = "one";  // a malformed chunk
    return std::vector<std::string>{Frame(c[2]), Frame(c[0]), Frame(c[1])};
  });
  ASSERT_NO_FATAL_FAILURE(Start(script.LoopbackSetting()));
  json first = SessionState();
  EXPECT_EQ(first["connected"], true);
  EXPECT_EQ(first["tempo"], 99);
  EXPECT_EQ(SessionState(), (json{{"connected", false}, {"type", "session_state"}}));
  EXPECT_EQ(SessionState()["tempo"], 99);
}

TEST_F(FixedPortsFLStudio, MalformedFramesAreLoggedAndDropped) {
  FakeScript script;
  script.On("get_session_info", [](const json& r) {
    return std::vector<std::string>{"\xF0\x7D\xF7", "\xF0\x7D", "\xF0\x7Dnot json\xF7",
                                    Frame(Ok(r["id"], {{"tempo", 87}}))};
  });
  ASSERT_NO_FATAL_FAILURE(Start(script.LoopbackSetting()));
  EXPECT_EQ(SessionState()["tempo"], 87);
  for (const char* why : {"SysEx message has no payload", "SysEx message too short (2 bytes)", "decode SysEx JSON: "}) {
    EXPECT_TRUE(engine_->WaitForStderr(why, seconds(5))) << why;
  }
  EXPECT_NE(engine_->Stderr().find("dropped SysEx message"), std::string::npos);
  EXPECT_EQ(SessionState()["tempo"], 87);  // still serving
}

TEST_F(FixedPortsFLStudio, ConnectsToThePluginOnItsFixedPort) {
  FakeScript script;
  FakePlugin plugin(9885);
  ASSERT_NO_FATAL_FAILURE(Start(script.LoopbackSetting()));
  EXPECT_TRUE(engine_->WaitForStderr("connected to FL Studio native plugin via TCP")) << engine_->Stderr();
  EXPECT_TRUE(engine_->WaitForStderr("tcp_available=true"));
  EXPECT_EQ(SessionState()["connected"], true);
}

// An MCP host writing notes back to back while the plug-in misbehaves once: a line without
// an id before a reply, a duplicated reply, a greeting without an id after each accept. The
// plug-in refuses the writes of calls 8, 16 and 24; none may read as done, and more than
// four calls after the fault every outcome is the plug-in's own.
TEST_F(FixedPortsFLStudio, BackToBackNoteWritesNeverTakeAReplyWithoutTheirId) {
  enum class Fault { kStrayBefore, kDuplicate, kGreeting };
  for (Fault fault : {Fault::kStrayBefore, Fault::kDuplicate, Fault::kGreeting}) {
    SCOPED_TRACE(static_cast<int>(fault));
    FakeScript script;
    FakePlugin plugin(9885);
    auto writes = std::make_shared<std::atomic<int>>(0);
    plugin.peer().SetResponder([writes, fault](const std::string& line) {
      auto action = FakePlugin::Answer(line);
      if (line.find("\"write_notes\"") == std::string::npos) return action;
      int n = ++*writes;
      json request = json::parse(line);
      if (n == 8 || n == 16 || n == 24) {
        action.replies = {json{{"id", request["id"]}, {"status", "error"}, {"error", "REFUSED"}}.dump()};
      }
      if (n == 2 && fault == Fault::kStrayBefore) {
        action.replies.insert(action.replies.begin(), R"({"status":"ok","result":{"notes_written":1}})");
      }
      return action;
    });
    if (fault == Fault::kDuplicate) {
      auto once = std::make_shared<std::atomic<bool>>(false);
      plugin.peer().SetLateLine(
          [once](const std::string& line) {
            if (line.find("\"write_notes\"") == std::string::npos || once->exchange(true)) return std::string();
            return FakePlugin::Answer(line).replies.front();
          },
          std::chrono::milliseconds(1));
    }
    if (fault == Fault::kGreeting) plugin.peer().SetGreeting(R"({"status":"ok","event":"hello"})", 110ms);
    ChildProcess engine(VELARION_GO_BINARY, {"-mcp", "-daw", "flstudio", "-db", home_.path() + "/state.db"},
                        {{"HOME", home_.path()},
                         {"VELARION_MIDI_BACKEND", "loopback"},
                         {"VELARION_MIDI_LOOPBACK", script.LoopbackSetting()}});
    auto send = [&](const json& m) { engine.WriteStdin(m.dump() + "\n"); };
    auto answer = [&](int id) {
      while (auto line = engine.ReadStdoutLine(seconds(30))) {
        json j = json::parse(*line, nullptr, false);
        if (j.is_object() && j.contains("id") && j["id"] == id) return j;
      }
      ADD_FAILURE() << "no answer to " << id << "; stderr:\n" << engine.Stderr();
      return json();
    };
    send({{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "test-host"}, {"version", "1"}}}}}});
    ASSERT_TRUE(answer(0).contains("result"));
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    if (fault == Fault::kGreeting) {
      ASSERT_TRUE(plugin.peer().WaitForLateLines(1, seconds(10)));
    }
    int writes_before = 0, unknowns = 0;
    for (int call = 1; call <= 30; ++call) {
      json note = {{"pitch", 60}, {"start_time", 0}, {"duration", 1}, {"velocity", 100}};
      send({{"jsonrpc", "2.0"},
            {"id", call},
            {"method", "tools/call"},
            {"params",
             {{"name", "add_notes"},
              {"arguments", {{"track_index", 0}, {"clip_index", 1}, {"notes", json::array({note})}}}}}});
      json got = answer(call);
      bool error = got["result"].value("isError", false);
      std::string text = got["result"]["content"].is_array() && !got["result"]["content"].empty()
                             ? got["result"]["content"][0].value("text", "")
                             : "";
      int now = writes->load();
      bool refused = now > writes_before && (now == 8 || now == 16 || now == 24);
      writes_before = now;
      if (refused) {
        EXPECT_TRUE(error) << "call " << call << " was refused but reads: " << text;
      }
      // A greeting comes after every accept, so each new stream may cost one call its
      // outcome: said so, never taken for done or refused.
      bool unknown = text.find("unknown") != std::string::npos;
      if (unknown) ++unknowns;
      if (call > 6 && !(fault == Fault::kGreeting && unknown)) {
        EXPECT_EQ(error, refused) << "call " << call << ": " << text;
      }
    }
    if (fault == Fault::kGreeting) {
      EXPECT_LE(unknowns, plugin.peer().connections()) << "more calls lost than greetings came";
    }
    engine.CloseStdin();
    engine.Wait();
  }
}

// The ids of every lesson offered on this DAW, as the page lists them course by course.
std::vector<std::string> OfferedLessonIds(WsClient& client) {
  client.SendJson({{"type", "get_education_state"}});
  auto state = client.ReadType("education_state", seconds(10));
  std::vector<std::string> ids;
  if (!state) return ids;
  for (const auto& course : (*state)["courses"]) {
    client.SendJson({{"type", "get_course_lessons"}, {"course_id", course["id"]}});
    auto listed = client.ReadType("course_lessons", seconds(10));
    if (!listed) return {};
    for (const auto& lesson : (*listed)["lessons"]) {
      const std::string id = lesson["id"];
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}

// Starts the lesson and steps through it to its end, each step's recipe run as the page
// runs it. False when a step never became ready.
bool WalkLesson(WsClient& client, const std::string& lesson) {
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", lesson}});
  for (int step = 0; step < 20; ++step) {
    std::optional<json> end;
    bool explore = false;
    while (auto m = client.ReadJson(seconds(20))) {
      const std::string type = (*m)["type"];
      if (type == "lesson_step_ready") explore = (*m).value("explore", false);
      // An explore step is ready before its model turn, which ends with "chat_end".
      if ((type == "lesson_step_ready" && !explore) || (explore && type == "chat_end") ||
          type == "lesson_recipe_error" || type == "lesson_complete" || type == "error") {
        end = m;
        break;
      }
    }
    if (!end) return false;
    if ((*end)["type"] == "lesson_complete") return true;
    client.SendJson({{"type", "lesson_advance"}, {"lesson_id", lesson}, {"skip", true}});
  }
  return true;
}

// Every lesson offered on FL Studio, walked step by step against a rack of four channels
// that each hold steps of their own: the lessons' recipes write into the channels only
// where whole words of their names are the kick, clap, hat and snare the steps expect.
// Channels the learner named otherwise ("Phat Bass" holds no hat, "Snow Pad" no snare) are
// neither cleared nor written.
TEST_F(FixedPortsFLStudio, LessonRecipesWriteOnlyIntoChannelsNamedAsTheyExpect) {
  struct Case {
    std::vector<std::string> names;
    std::set<int64_t> written;
  };
  const std::vector<Case> cases = {
      {{"Keys", "Vocals", "Pad", "Bass"}, {}},
      {{"Phat Bass", "Snow Pad", "Phat Bass", "Snow Pad"}, {}},
      {{"Kick", "Clap", "Hat", "Snare"}, {0, 1, 2, 3}},
      {{"Bassdrum", "Claps 2", "HiHat", "Snares"}, {0, 1, 2, 3}},
  };
  // Every row holds the learner's own steps, so clearing one would show as a write.
  std::vector<bool> row(16, false);
  for (int i = 1; i < 16; i += 3) row[static_cast<size_t>(i)] = true;
  for (const auto& c : cases) {
    json channels = json::array();
    for (size_t i = 0; i < c.names.size(); ++i) channels.push_back({{"index", i}, {"name", c.names[i]}});
    SCOPED_TRACE(channels.dump());
    FakeScript script;
    script.SetChannels(channels);
    script.SetSession({{"tempo", 120}, {"playing", false}, {"channel_count", 4}});
    script.On("get_grid_bits", [&](const json& r) {
      return std::vector<std::string>{Frame(Ok(r["id"], {{"grid", row}}))};
    });
    ASSERT_NO_FATAL_FAILURE(Start(script.LoopbackSetting()));
    client_->SendJson({{"type", "reset_progress"}});
    ASSERT_TRUE(client_->ReadType("education_state", seconds(10)));
    const std::vector<std::string> lessons = OfferedLessonIds(*client_);
    for (const char* id : {"getting_started_fl", "first_beat_fl", "drums_advanced_fl"}) {
      ASSERT_NE(std::find(lessons.begin(), lessons.end(), id), lessons.end()) << id << " is not offered";
    }
    for (const auto& lesson : lessons) {
      ASSERT_TRUE(WalkLesson(*client_, lesson)) << lesson << "\n" << engine_->Stderr();
    }
    // Every command other than a read that names a channel changes it.
    std::set<int64_t> written;
    for (const auto& r : script.Requests()) {
      const std::string type = r.value("type", "");
      const json params = r.value("params", json::object());
      if (type.starts_with("get_")) continue;
      for (const char* key : {"channel", "index"}) {
        if (!params.contains(key) || !params[key].is_number_integer()) continue;
        const int64_t at = params[key].get<int64_t>();
        if (!c.written.count(at)) ADD_FAILURE() << "a lesson changed the learner's channel: " << r.dump();
        written.insert(at);
      }
    }
    EXPECT_EQ(written, c.written);
    client_.reset();
    engine_.reset();
  }
}

}  // namespace
}  // namespace velarion::testing
