// View tools against a recording DAW, called through a registry as the session calls them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tools/registry.h"

namespace velarion::tools {
namespace {

// Records every operation as one line ("EnsureView mixer", "raw select_track {...}").
// Operations named in `failing` fail with "link down"; raw commands and pattern calls
// answer `replies[name]`, {} by default.
class RecordingDaw : public DAWCommander {
 public:
  std::set<std::string> failing;
  std::map<std::string, Json> replies;
  std::vector<std::string> calls;

  Status EnsureView(Ctx, const std::string& view) override { return Done("EnsureView " + view, "EnsureView"); }
  Result<Json> GetViewState(Ctx) override { return Reply("GetViewState", "GetViewState"); }
  Result<Json> SendRawCommand(Ctx, const std::string& command, const Json& params) override {
    return Reply("raw " + command + " " + WriteJson(params), command);
  }
  Result<Json> EvalPattern(Ctx, const std::string& code) override {
    return Reply("EvalPattern " + code, "EvalPattern");
  }
  Result<Json> GetPatterns(Ctx) override { return Reply("GetPatterns", "GetPatterns"); }
  Result<Json> ModifyPattern(Ctx, const std::string& id, const std::string& transform) override {
    return Reply("ModifyPattern " + id + " " + transform, "ModifyPattern");
  }
  Status SetVizMode(Ctx, const std::string& mode) override { return Done("SetVizMode " + mode, "SetVizMode"); }
  Status StopPlayback(Ctx) override { return Done("StopPlayback", "StopPlayback"); }
  bool HasCapability(const std::string&) const override { return true; }

  // Not used by these tools.
  Status AddNotes(Ctx, int64_t, int64_t, const Json&) override { return Unused(); }
  Result<Json> CreateAudioTrack(Ctx, int64_t, const std::string&) override { return Unused(); }
  Status CreateClip(Ctx, int64_t, int64_t, double) override { return Unused(); }
  Result<Json> CreateMIDITrack(Ctx, int64_t, const std::string&) override { return Unused(); }
  Status DeleteClip(Ctx, int64_t, int64_t) override { return Unused(); }
  Status DeleteTrack(Ctx, int64_t) override { return Unused(); }
  Status DuplicateTrack(Ctx, int64_t) override { return Unused(); }
  Status FireClip(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetClipNotes(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetClips(Ctx, int64_t) override { return Unused(); }
  Result<Json> GetDeviceParameters(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetDevices(Ctx, int64_t) override { return Unused(); }
  Result<Json> GetMixerState(Ctx, int64_t) override { return Unused(); }
  Result<Json> GetSessionInfo(Ctx) override { return Unused(); }
  Result<std::vector<bool>> GetStepGrid(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetTrack(Ctx, int64_t) override { return Unused(); }
  Result<Json> GetTracks(Ctx) override { return Unused(); }
  Result<Json> LoadBundledDrumKit(Ctx, int64_t, const std::vector<std::string>&, const std::string&) override {
    return Unused();
  }
  Result<Json> LoadCustomDrumKit(Ctx, int64_t, const Json&) override { return Unused(); }
  Status LoadDevice(Ctx, int64_t, const std::string&) override { return Unused(); }
  Status Redo(Ctx) override { return Unused(); }
  Status RemoveNotes(Ctx, int64_t, int64_t, double, double) override { return Unused(); }
  Result<Json> SearchBrowser(Ctx, const std::string&, const std::string&) override { return Unused(); }
  Status SetDeviceEnabled(Ctx, int64_t, int64_t, bool) override { return Unused(); }
  Status SetDeviceParameter(Ctx, int64_t, int64_t, const std::string&, double) override { return Unused(); }
  Status SetLoop(Ctx, double, double, bool) override { return Unused(); }
  Status SetMetronome(Ctx, bool) override { return Unused(); }
  Status SetSongPosition(Ctx, double) override { return Unused(); }
  Status SetStep(Ctx, int64_t, int64_t, int64_t, bool) override { return Unused(); }
  Status SetStepParams(Ctx, int64_t, int64_t, int64_t, const Json&) override { return Unused(); }
  Status SetTempo(Ctx, double) override { return Unused(); }
  Status SetTrackColor(Ctx, int64_t, int64_t) override { return Unused(); }
  Status SetTrackMute(Ctx, int64_t, bool) override { return Unused(); }
  Status SetTrackName(Ctx, int64_t, const std::string&) override { return Unused(); }
  Status SetTrackPan(Ctx, int64_t, double) override { return Unused(); }
  Status SetTrackSolo(Ctx, int64_t, bool) override { return Unused(); }
  Status SetTrackVolume(Ctx, int64_t, double) override { return Unused(); }
  Status StartPlayback(Ctx) override { return Unused(); }
  Status StopClip(Ctx, int64_t, int64_t) override { return Unused(); }
  Status Undo(Ctx) override { return Unused(); }
  Result<Json> VSTBridgeCommand(Ctx, const std::string&, const Json&) override { return Unused(); }

 private:
  Status Done(std::string call, const std::string& name) {
    calls.push_back(std::move(call));
    if (failing.contains(name)) return Error("link down");
    return Status::Ok();
  }
  Result<Json> Reply(std::string call, const std::string& name) {
    calls.push_back(std::move(call));
    if (failing.contains(name)) return Error("link down");
    auto it = replies.find(name);
    return it == replies.end() ? Json::object() : it->second;
  }
  Error Unused() {
    calls.push_back("unexpected");
    return Error("not used here");
  }
};

class FakeSession : public Session {
 public:
  std::shared_ptr<RecordingDaw> daw = std::make_shared<RecordingDaw>();
  std::string daw_name = "Ableton Live";
  std::string ActiveDAW() const override { return daw_name; }
  std::shared_ptr<DAWCommander> Adapter() const override { return daw; }
  state::StateAccessor* StateSetter() const override { return nullptr; }
};

struct Row {
  std::string args;  // JSON text
  std::set<std::string> failing;
  std::string content;
  bool is_error;
  std::vector<std::string> calls;
};

class ViewToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterViewTools(registry_); }

  void RunRows(const std::string& tool, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      session_.daw->calls.clear();
      session_.daw->failing = row.failing;
      auto r = registry_.Execute(Context::Background(), session_, tool, Json::parse(row.args));
      ASSERT_TRUE(r.ok()) << row.args;
      EXPECT_EQ(r->content, row.content) << row.args;
      EXPECT_EQ(r->is_error, row.is_error) << row.args;
      EXPECT_TRUE(r->data.is_null()) << row.args;
      EXPECT_EQ(session_.daw->calls, row.calls) << row.args;
    }
  }

  Registry registry_;
  FakeSession session_;
};

TEST_F(ViewToolsTest, RegistersThreeViewToolsOfferedOnEveryDaw) {
  EXPECT_EQ(registry_.Count(), 3u);
  for (const char* name : {"ensure_view", "get_view_state", "set_view"}) {
    auto def = registry_.Get(name);
    ASSERT_TRUE(def) << name;
    EXPECT_EQ(def->category, "view");
    EXPECT_EQ(def->required_capability, "");
  }
  EXPECT_EQ(registry_.Get("ensure_view")->parameters["required"], Json::array({"view"}));
  EXPECT_FALSE(registry_.Get("get_view_state")->parameters.contains("required"));
  auto set_view = registry_.Get("set_view")->parameters;
  EXPECT_EQ(set_view["required"], Json::array({"context"}));
  EXPECT_EQ(set_view["properties"]["context"]["enum"],
            Json::array({"session", "timeline", "note_editor", "device_chain", "browser", "mixer"}));
}

TEST_F(ViewToolsTest, EnsureViewSwitchesOnTheFirstSegmentAndQuotesTheWholeHint) {
  RunRows(
      "ensure_view",
      {
          {R"({"view":"session"})", {}, R"(View set to "session")", false, {"EnsureView session"}},
          {R"({"view":"note_editor:active_track:active_clip"})",
           {},
           R"(View set to "note_editor:active_track:active_clip")",
           false,
           {"EnsureView note_editor"}},
          {R"({"view":":active_track"})", {}, R"(View set to ":active_track")", false, {"EnsureView "}},
          {R"({"view":"wobble"})", {}, R"(View set to "wobble")", false, {"EnsureView wobble"}},
          {R"({"view":"say \"hi\"\n:x"})", {}, R"(View set to "say \"hi\"\n:x")", false, {"EnsureView say \"hi\"\n"}},
          {R"({"view":""})", {}, "view parameter is required", true, {}},
          {R"({"view":5})", {}, "view parameter is required", true, {}},
          {R"({"view":null})", {}, "view parameter is required", true, {}},
          {R"({})", {}, "Tool \"ensure_view\" missing required parameters: view", true, {}},
          {R"({"view":"mixer:track"})", {"EnsureView"}, "Failed to ensure view: link down", true, {"EnsureView mixer"}},
      });
}

TEST_F(ViewToolsTest, SetViewSwitchesThenSelectsOnTheTrack) {
  RunRows("set_view", {
                          {R"({"context":"timeline","track_index":3})",
                           {},
                           R"(View switched to "timeline")",
                           false,
                           {"EnsureView timeline", R"(raw select_track {"track_index":3})"}},
                          {R"({"context":"timeline","track_index":3})",
                           {"select_track"},
                           R"(View switched to "timeline")",
                           false,
                           {"EnsureView timeline", R"(raw select_track {"track_index":3})"}},
                          {R"({"context":"mixer","track_index":"2"})",
                           {},
                           R"(View switched to "mixer")",
                           false,
                           {"EnsureView mixer", R"(raw select_track {"track_index":"2"})"}},
                          {R"({"context":"timeline","track_index":3})",
                           {"EnsureView"},
                           "Failed to switch view: link down",
                           true,
                           {"EnsureView timeline"}},
                          {R"({"context":"session","clip_index":1})",
                           {},
                           R"(View switched to "session")",
                           false,
                           {"EnsureView session"}},
                          {R"({"context":"device_chain","device_index":0})",
                           {},
                           R"(View switched to "device_chain")",
                           false,
                           {"EnsureView device_chain"}},
                          {R"({"context":"note_editor","track_index":1,"clip_index":2,"device_index":0})",
                           {"select_track", "set_detail_clip", "select_device_in_view"},
                           R"(View switched to "note_editor")",
                           false,
                           {"EnsureView note_editor", R"(raw select_track {"track_index":1})",
                            R"(raw set_detail_clip {"clip_index":2,"track_index":1})",
                            R"(raw select_device_in_view {"device_index":0,"track_index":1})"}},
                          {R"({"context":"note_editor:active_track"})",
                           {},
                           R"(View switched to "note_editor:active_track")",
                           false,
                           {"EnsureView note_editor:active_track"}},
                          {R"({"context":7})", {}, R"(View switched to "")", false, {"EnsureView "}},
                      });
}

TEST_F(ViewToolsTest, GetViewStateAnswersTheLinksMap) {
  auto& daw = *session_.daw;
  daw.replies["GetViewState"] = {{"view", "Session"}, {"selected_track", 2}, {"panels", Json::array({"Browser"})}};
  auto r = registry_.Execute(Context::Background(), session_, "get_view_state", Json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(r->data, daw.replies["GetViewState"]);
  EXPECT_EQ(r->content,
            "{\n  \"panels\": [\n    \"Browser\"\n  ],\n  \"selected_track\": 2,\n  \"view\": \"Session\"\n}");

  daw.replies["GetViewState"] = nullptr;
  r = registry_.Execute(Context::Background(), session_, "get_view_state", Json::object());
  EXPECT_EQ(r->content, "{}");
  EXPECT_EQ(r->data, Json::object());

  RunRows("get_view_state", {{"{}", {"GetViewState"}, "Failed to get view state: link down", true, {"GetViewState"}}});
}

}  // namespace
}  // namespace velarion::tools
