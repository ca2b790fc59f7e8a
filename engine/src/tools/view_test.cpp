// View tools against a recording DAW, called through a registry as the session calls them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tools/registry.h"
#include "tools/testing/recording_daw.h"

namespace velarion::tools {
namespace view_test {
namespace {

using testing::recording::FakeSession;
using testing::recording::RecordingDaw;

// One call to a tool and what must come of it. RunRows loads failing and failures into the
// recording DAW, executes the tool with args, then compares the answer and the recorded commands.
// Calls is compared as a whole vector, so a missing, extra or reordered command fails the row, and
// an empty list means that nothing reached the DAW.
struct Row {
  std::string args;  // JSON text
  std::set<std::string> failing;
  std::string content;
  bool is_error;
  std::vector<std::string> calls;
  // Replaces the error text for a named command. The time-out row lists select_track both here and
  // in failing, while rows without an entry here expect "link down". The default lets most rows
  // leave it out.
  std::map<std::string, std::string> failures = {};
};

// GoogleTest builds a new fixture for each test, so a daw_name or a reply set in one test does not
// leak into the next.
class ViewToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterViewTools(registry_); }

  // Runs rows in order on one session. Calls, failing and failures are replaced before each row,
  // but replies and daw_name are not, so they carry over from whatever the test set earlier.
  void RunRows(const std::string& tool, const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      session_.daw->calls.clear();
      session_.daw->failing = row.failing;
      session_.daw->failures = row.failures;
      auto r = registry_.Execute(Context::Background(), session_, tool, Json::parse(row.args));
      // A refused argument or a failed command still arrives here as an ok result with is_error
      // set. A result that is not ok ends this helper and skips the remaining rows, as r could not
      // be read.
      ASSERT_TRUE(r.ok()) << row.args;
      EXPECT_EQ(r->content, row.content) << row.args;
      EXPECT_EQ(r->is_error, row.is_error) << row.args;
      // Holds for plain text answers and failures. A successful get_view_state carries data, so
      // its test calls Execute directly.
      EXPECT_TRUE(r->data.is_null()) << row.args;
      EXPECT_EQ(session_.daw->calls, row.calls) << row.args;
    }
  }

  Registry registry_;
  // The name decides which selections set_view sends. Starting from Ableton Live lets the clip and
  // device commands through; tests for other DAWs overwrite daw_name before running their rows.
  FakeSession session_{"Ableton Live"};
};

TEST_F(ViewToolsTest, RegistersThreeViewToolsOfferedOnEveryDaw) {
  EXPECT_EQ(registry_.Count(), 3u);
  for (const char* name : {"ensure_view", "get_view_state", "set_view"}) {
    auto def = registry_.Get(name);
    ASSERT_TRUE(def) << name;
    EXPECT_EQ(def->category, "view");
    EXPECT_EQ(def->required_capability, "");
  }
  // These checks pin the schema that callers see. JSON arrays compare in order, so reordering the
  // context enum breaks the test as surely as renaming an entry.
  EXPECT_EQ(registry_.Get("ensure_view")->parameters["required"], Json::array({"view"}));
  EXPECT_FALSE(registry_.Get("get_view_state")->parameters.contains("required"));
  auto set_view = registry_.Get("set_view")->parameters;
  EXPECT_EQ(set_view["required"], Json::array({"context"}));
  EXPECT_EQ(set_view["properties"]["context"]["enum"],
            Json::array({"session", "timeline", "note_editor", "device_chain", "browser", "mixer"}));
}

// The DAW gets the text before the first colon, and the answer quotes the hint whole. For
// ":active_track" that text is empty and is still sent, because the handler's empty check looks at
// the whole hint. The row with quotes and a newline shows that the DAW receives the raw
// characters, while the answer escapes them.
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
          {R"({"view":5})", {}, R"(Tool "ensure_view": view must be a string, got the number 5)", true, {}},
          {R"({"view":null})", {}, R"(Tool "ensure_view": view must be a string, got null)", true, {}},
          {R"({})", {}, "Tool \"ensure_view\" missing required parameters: view", true, {}},
          {R"({"view":"mixer:track"})", {"EnsureView"}, "Failed to ensure view: link down", true, {"EnsureView mixer"}},
      });
}

// Selections go out as track, clip, device, and the first failure stops the rest. With track 1,
// clip 2 and device 0, a failing select_track leaves one raw command and names the other two as
// not selected; a failing device command reports track 1 and clip 2 as selected. An unknown
// outcome is worded without "failed", since the DAW may have acted. Index 0 counts as asked for,
// because the handler tests for presence, not value.
TEST_F(ViewToolsTest, SetViewSwitchesThenSelectsOnTheTrack) {
  RunRows("set_view",
          {
              {R"({"context":"timeline","track_index":3})",
               {},
               R"(View switched to "timeline")",
               false,
               {"EnsureView timeline", R"(raw select_track {"track_index":3})"}},
              {R"({"context":"timeline","track_index":3})",
               {"select_track"},
               R"(View switched to "timeline"; selecting track 3 failed: link down)",
               true,
               {"EnsureView timeline", R"(raw select_track {"track_index":3})"}},
              {R"({"context":"timeline","track_index":3})",
               {"select_track"},
               R"(View switched to "timeline"; selecting track 3: outcome of "select_track" unknown: read: i/o )"
               R"(timeout; check the DAW before repeating it)",
               true,
               {"EnsureView timeline", R"(raw select_track {"track_index":3})"},
               {{"select_track",
                 R"(outcome of "select_track" unknown: read: i/o timeout; check the DAW before repeating it)"}}},
              {R"({"context":"mixer","track_index":"2"})",
               {},
               R"(Tool "set_view": track_index must be an integer, got the string "2")",
               true,
               {}},
              {R"({"context":"timeline","track_index":3})",
               {"EnsureView"},
               "Failed to switch view: link down; not attempted: selecting track 3",
               true,
               {"EnsureView timeline"}},
              {R"({"context":"session","clip_index":1})",
               {},
               R"(View switched to "session"; not selected: clip 1 (a clip or a device is selected only with its )"
               R"(track_index))",
               false,
               {"EnsureView session"}},
              {R"({"context":"device_chain","device_index":0})",
               {},
               R"(View switched to "device_chain"; not selected: device 0 (a clip or a device is selected only )"
               R"(with its track_index))",
               false,
               {"EnsureView device_chain"}},
              {R"({"context":"note_editor","track_index":1,"clip_index":2,"device_index":0})",
               {"select_track", "set_detail_clip", "select_device_in_view"},
               R"(View switched to "note_editor"; selecting track 1 failed: link down; not selected: clip 2, )"
               R"(device 0)",
               true,
               {"EnsureView note_editor", R"(raw select_track {"track_index":1})"}},
              {R"({"context":"note_editor","track_index":1,"clip_index":2,"device_index":0})",
               {"select_device_in_view"},
               R"(View switched to "note_editor"; selected track 1, clip 2; selecting device 0 failed: link down)",
               true,
               {"EnsureView note_editor", R"(raw select_track {"track_index":1})",
                R"(raw set_detail_clip {"clip_index":2,"track_index":1})",
                R"(raw select_device_in_view {"device_index":0,"track_index":1})"}},
              {R"({"context":"note_editor:active_track"})",
               {},
               R"(Tool "set_view": context must be one of "session", "timeline", "note_editor", )"
               R"("device_chain", "browser", "mixer", got the string "note_editor:active_track")",
               true,
               {}},
              {R"({"context":7})", {}, R"(Tool "set_view": context must be a string, got the number 7)", true, {}},
          });
}

// Clip and device selection are Ableton Live's commands; other DAWs get only the track's,
// and Strudel none.
TEST_F(ViewToolsTest, SetViewSendsOtherDawsNoAbletonCommands) {
  // In the second row the clip never joined the commands to send, so it is reported with the DAW's
  // name as the reason, not as a casualty of the failed track selection.
  for (const char* daw : {"REAPER", "FL Studio"}) {
    session_.daw_name = daw;
    RunRows("set_view", {{R"({"context":"note_editor","track_index":1,"clip_index":2,"device_index":0})",
                          {},
                          R"(View switched to "note_editor"; selected track 1; not selected: clip 2, device 0 ()" +
                              std::string(daw) + " selects no clip or device from here)",
                          false,
                          {"EnsureView note_editor", R"(raw select_track {"track_index":1})"}},
                         {R"({"context":"note_editor","track_index":1,"clip_index":2})",
                          {"select_track"},
                          R"(View switched to "note_editor"; selecting track 1 failed: link down; not selected: )"
                          R"(clip 2 ()" +
                              std::string(daw) + " selects no clip or device from here)",
                          true,
                          {"EnsureView note_editor", R"(raw select_track {"track_index":1})"}}});
  }
  // Strudel selects nothing: no selection is sent, and none is claimed.
  session_.daw_name = "Strudel";
  // The switch itself is still sent. The mixer row asks for neither clip nor device, so its answer
  // has no "not selected" part.
  RunRows("set_view", {{R"({"context":"note_editor","track_index":1,"clip_index":2,"device_index":0})",
                        {},
                        R"(View switched to "note_editor"; Strudel has no track selection; not selected: clip 2, )"
                        R"(device 0 (Strudel selects nothing))",
                        false,
                        {"EnsureView note_editor"}},
                       {R"({"context":"mixer","track_index":1})",
                        {},
                        R"(View switched to "mixer"; Strudel has no track selection)",
                        false,
                        {"EnsureView mixer"}}});
}

// Covers a map, which passes through unchanged as data and as text indented by two spaces with
// sorted keys, then a null and a failure.
TEST_F(ViewToolsTest, GetViewStateAnswersTheLinksMap) {
  auto& daw = *session_.daw;
  daw.replies["GetViewState"] = {{"view", "Session"}, {"selected_track", 2}, {"panels", Json::array({"Browser"})}};
  auto r = registry_.Execute(Context::Background(), session_, "get_view_state", Json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(r->data, daw.replies["GetViewState"]);
  EXPECT_EQ(r->content,
            "{\n  \"panels\": [\n    \"Browser\"\n  ],\n  \"selected_track\": 2,\n  \"view\": \"Session\"\n}");

  // A null state must become an empty map, so that the interface still receives an object.
  daw.replies["GetViewState"] = nullptr;
  r = registry_.Execute(Context::Background(), session_, "get_view_state", Json::object());
  EXPECT_EQ(r->content, "{}");
  EXPECT_EQ(r->data, Json::object());

  // RunRows fits here because a failed answer carries no data.
  RunRows("get_view_state", {{"{}", {"GetViewState"}, "Failed to get view state: link down", true, {"GetViewState"}}});
}

}  // namespace
}  // namespace view_test
}  // namespace velarion::tools
