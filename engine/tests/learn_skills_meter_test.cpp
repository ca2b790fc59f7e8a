// The Learn screen's skills meter over the WebSocket: its total is what the lessons of the
// courses it shows teach, with the same beta setting as its course list.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace learn_skills_meter_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A lesson of one step that reads the tracks, teaching `skill`.
std::string OneStepLesson(const std::string& id, const std::string& skill) {
  return "id: " + id + "\ntitle: \"" + id + "\"\nskills_taught: [" + skill +
         "]\nsteps:\n  - name: Look\n    instruction: Read the tracks.\n    tool_suggestions: [get_tracks]\n";
}

bool Shows(const json& state, const std::string& course) {
  for (const auto& c : state["courses"]) {
    if (c["id"] == course) return true;
  }
  return false;
}

// While beta lessons are off, a lesson only the hidden beta course lists adds nothing to the
// total, so the meter can fill over the lessons the screen shows (Live read 35/53 after
// every one of them); with beta lessons on, the beta course and its skills count again.
TEST(LearnSkillsMeter, CountsTheLessonsOfTheCoursesTheScreenShows) {
  TempDir lessons, home;
  std::ofstream(lessons.path() + "/first_beat.yaml") << OneStepLesson("first_beat", "drum_basics");
  std::ofstream(lessons.path() + "/ana2_first_sound.yaml") << OneStepLesson("ana2_first_sound", "vst_bridge_basics");
  FakeModelServer model;
  const int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-daw", "strudel", "-port", std::to_string(port), "-lessons", lessons.path()},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready", 20s)) << engine.Stderr();
  WsClient client(port);
  for (bool beta : {false, true}) {
    SCOPED_TRACE(beta ? "beta lessons on" : "beta lessons off");
    client.SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}, {"beta_lessons", beta}});
    ASSERT_TRUE(client.ReadType("provider_configured"));
    client.SendJson({{"type", "get_education_state"}});
    auto state = client.ReadType("education_state");
    ASSERT_TRUE(state) << engine.Stderr();
    EXPECT_EQ(Shows(*state, "ana2_intro"), beta);
    EXPECT_EQ((*state)["progress"]["skills_total"], beta ? 2 : 1) << (*state)["progress"];
  }
}

}  // namespace
}  // namespace learn_skills_meter_test
}  // namespace velarion::testing
