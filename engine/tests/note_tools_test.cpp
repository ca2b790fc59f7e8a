// The note tools driven through the built engine's WebSocket, as the interface calls
// them, with the Strudel adapter in process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using nlohmann::json;

class NoteToolsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY, std::vector<std::string>{"-daw", "strudel", "-port", std::to_string(port_)},
        std::map<std::string, std::string>{{"HOME", home_.path()}});
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready")) << engine_->Stderr();
  }

  // One client per call keeps clear of the per-client pause between tool calls.
  json Call(const std::string& tool, const json& args) {
    WsClient client(port_);
    client.SendJson({{"type", "tool_call"}, {"tool", tool}, {"arguments", args}});
    auto reply = client.ReadType("tool_result", std::chrono::seconds(15));
    EXPECT_TRUE(reply) << tool;
    return reply ? (*reply)["result"] : json();
  }

  // True when the engine has the tool (track tools come with another tool family).
  static bool Known(const json& result) { return result.value("message", "").rfind("unknown tool", 0) != 0; }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(NoteToolsEngine, RestoreOnAFreshDatabaseFindsNoSnapshot) {
  auto result = Call("restore_clip_notes", {{"track_index", 0}, {"clip_index", 0}});
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["content"],
            "No note snapshot found for track 0, clip 0. Snapshots are created automatically before destructive note "
            "operations.");
}

TEST_F(NoteToolsEngine, GridWithoutNotesIsRefusedBeforeTheDawIsTouched) {
  struct Case {
    json grid;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"# nothing here\nKK|----|", "Grid has no note rows; nothing was written"},
      {"C12|oooo", "Grid has no note rows; nothing was written"},
      {"", "Grid has no note rows; nothing was written"},
  };
  for (const auto& c : cases) {
    // Strudel has no track 0 yet: reaching the DAW would fail differently.
    auto result = Call("write_midi_grid", {{"track_index", 0}, {"clip_index", 0}, {"grid", c.grid}});
    EXPECT_EQ(result["status"], "error") << c.grid;
    EXPECT_EQ(result["content"], c.content) << c.grid;
  }
}

TEST_F(NoteToolsEngine, GridOnAStrudelTrackBecomesItsPattern) {
  WsClient listener(port_);
  listener.SendJson({{"type", "ping"}});
  ASSERT_TRUE(listener.ReadType("pong"));

  auto track = Call("create_midi_track", {{"name", "drums"}});
  if (!Known(track)) GTEST_SKIP() << "create_midi_track is not registered in this build";
  ASSERT_EQ(track["status"], "ok") << track.dump();

  auto written = Call("write_midi_grid", {{"track_index", 0}, {"clip_index", 0}, {"grid", "KK|x-x-x-x-|"}});
  ASSERT_EQ(written["status"], "ok") << written.dump();
  EXPECT_EQ(written["data"]["note_count"], 4);
  EXPECT_EQ(written["data"]["length"], 4);
  EXPECT_EQ(written["data"]["notes_end"], 3.5);
  EXPECT_EQ(written["data"]["bar_count"], 1);
  EXPECT_EQ(written["data"]["rows"], json::parse(R"([{"label":"KK","pattern":"|o-o-o-o-|"}])"));

  // Clearing first silences the pattern; then the four kicks arrive as Strudel code.
  std::optional<json> pattern;
  for (int i = 0; i < 4; ++i) {
    pattern = listener.ReadType("strudel_pattern", std::chrono::seconds(10));
    if (!pattern || (*pattern)["data"]["code"] != "silence") break;
  }
  ASSERT_TRUE(pattern);
  EXPECT_EQ((*pattern)["data"]["id"], "drums");
  // Drum rows play the host's drum samples, each kick on its own step, at the velocity of
  // "x" (90 of 127), written since it is not the tools' default.
  EXPECT_EQ((*pattern)["data"]["code"], R"(s("bd ~ bd ~ bd ~ bd ~").velocity(0.71))");

  auto refused =
      Call("write_midi_grid", {{"track_index", 0}, {"track_name", "bass"}, {"clip_index", 0}, {"grid", "KK|x"}});
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["content"], R"(Track 0 is "drums", not "bass". Call get_tracks to find the correct index.)");

  // Strudel cannot read patterns back as notes, so the clearing write saved an empty clip.
  for (int round = 0; round < 2; ++round) {
    auto restored = Call("restore_clip_notes", {{"track_index", 0}, {"clip_index", 0}});
    EXPECT_EQ(restored["status"], "ok") << restored.dump();
    EXPECT_EQ(restored["content"], "Restored 0 notes from snapshot to Track 0 (drums), clip 0");
  }
}

}  // namespace
}  // namespace velarion::testing
