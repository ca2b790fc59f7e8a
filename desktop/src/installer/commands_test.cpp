/*
 * Runs the integration commands by name and compares their answers as text, which pins error
 * wording, JSON key order and null results. Most tests set up a fake machine through its registry,
 * files or environment, take a view of it, turn the command rows into a map and call a row's body
 * through one helper. The installer test keeps its settings in a local variable that the load and
 * save callbacks share. The MIDI test swaps in a loopback backend with a scripted peer, and the
 * last test ties the default dependencies to the build type.
 */
#include "installer/commands.h"

#include <gtest/gtest.h>

#include <map>

#include "detection/testing_fixture.h"
#include "support/fake_line_peer.h"
#include "system/testing/pe_fixture.h"

namespace velarion::desktop::installer {
namespace {

using detection::testing::Machine;
using Json = nlohmann::ordered_json;

std::map<std::string, CommandRow> Table(const system::SystemView& sys, IntegrationDeps deps = {}) {
  std::map<std::string, CommandRow> table;
  // The map builds its key before its value, so the name is copied before the row is moved from. A
  // repeated name would be dropped silently here; the row test below works on the plain list and
  // would notice it.
  for (auto& row : IntegrationCommands(sys, std::move(deps))) table.emplace(row.name, std::move(row));
  return table;
}

// Runs a row's body; the value's JSON text, or "error: " and the error text.
std::string Call(const std::map<std::string, CommandRow>& table, const std::string& name,
                 const nlohmann::json& args = nlohmann::json::object()) {
  // at() throws for a name that is not in the table, so a misspelled command fails the test
  // instead of adding an empty row.
  auto result = table.at(name).body(args);
  return result.ok() ? result->dump() : "error: " + result.error();
}

TEST(IntegrationCommands, EighteenRowsWithTheirArgumentKeys) {
  Machine m;
  auto sys = m.View();
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"detect_ableton", {}},
      {"detect_flstudio", {}},
      {"detect_reaper", {}},
      {"validate_ableton_path", {"path"}},
      {"launch_ableton", {"installPath"}},
      {"launch_flstudio", {"installPath"}},
      {"launch_reaper", {"installPath"}},
      {"focus_daw_window", {"daw"}},
      {"check_midi_services", {}},
      {"create_midi_loopback", {}},
      {"verify_fl_midi_ports", {}},
      {"verify_fl_connection", {}},
      {"install_remote_script", {"remoteScriptsPath"}},
      {"ensure_remote_script", {}},
      {"install_m4l_vst_bridge", {"userLibraryPath"}},
      {"install_fl_script", {"scriptDir"}},
      {"install_fl_bridge", {"installPath"}},
      {"install_reaper_extension", {"resourcePath"}},
  };
  auto rows = IntegrationCommands(sys, {});
  // A fatal assertion, because the loop indexes want by the row count and would run past its end
  // if there were more rows than expected.
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, want[i].first);
    EXPECT_EQ(rows[i].required_keys, want[i].second) << rows[i].name;
  }
}

TEST(IntegrationCommands, BodiesRefuseBadArgumentsInTheDispatchersWords) {
  Machine m;
  auto table = Table(m.View());
  EXPECT_EQ(Call(table, "launch_ableton"),
            "error: invalid args `installPath` for command `launch_ableton`: command launch_ableton missing required "
            "key installPath");
  // The snake_case spelling does not stand in for installPath: the key counts as missing.
  EXPECT_EQ(Call(table, "install_fl_bridge", {{"install_path", "/x"}}),
            "error: invalid args `installPath` for command `install_fl_bridge`: command install_fl_bridge missing "
            "required key installPath");
  // Here the key is present but holds the wrong type, which gives a different text after the same
  // prefix.
  EXPECT_EQ(Call(table, "focus_daw_window", {{"daw", 5}}),
            "error: invalid args `daw` for command `focus_daw_window`: invalid type: number, expected a string");
}

TEST(IntegrationCommands, DetectionAnswersRecordsInKeyOrder) {
  Machine m;
  // Both registry hives name a REAPER with a versioned executable, yet the expected list holds
  // just the system-wide one, 7.22, and not the user's 6.0.
  m.SystemReg({{"Software\\REAPER", {{"", "C:\\Program Files\\REAPER (x64)"}}}});
  m.UserReg({{"Software\\REAPER", {{"", "C:\\Users\\REAPER"}}}});
  desktop::testing::WritePeWithProductVersion(m.C("Program Files/REAPER (x64)/reaper.exe"), 7, 22);
  desktop::testing::WritePeWithProductVersion(m.C("Users/REAPER/reaper.exe"), 6, 0);
  auto table = Table(m.View());
  EXPECT_EQ(Call(table, "detect_reaper"), "[{\"version\":\"7.22\",\"install_path\":\"" +
                                              m.C("Program Files/REAPER (x64)") + "\",\"resource_path\":\"" +
                                              m.env["APPDATA"] + "/REAPER\"}]");
  EXPECT_EQ(Call(table, "detect_ableton"), "error: No Ableton Live installation found");
  EXPECT_EQ(Call(table, "detect_flstudio"), "error: No FL Studio installation found");
  // A folder that fails validation is still a successful answer: valid is false, the unknown
  // fields are null and the failed checks are listed.
  EXPECT_EQ(Call(table, "validate_ableton_path", {{"path", m.tmp / "x"}}),
            "{\"valid\":false,\"version\":null,\"install_path\":\"" + m.tmp / "x" +
                "\",\"remote_scripts_path\":null,\"checks\":[{\"name\":\"Directory exists\",\"passed\":false},"
                "{\"name\":\"Resources folder\",\"passed\":false},{\"name\":\"MIDI Remote Scripts folder\",\"passed\":"
                "false},{\"name\":\"Ableton Live executable\",\"passed\":false}]}");
  // A table built afresh over the same machine must give the same text.
  EXPECT_EQ(Call(table, "detect_reaper"), Call(Table(m.View()), "detect_reaper"));
  EXPECT_EQ(Call(Table(Machine().View()), "detect_reaper"), "error: No REAPER installation found");
}

TEST(IntegrationCommands, LaunchAndFocusTexts) {
  Machine m;
  auto table = Table(m.View());
  EXPECT_EQ(Call(table, "launch_reaper", {{"installPath", m.tmp / "nowhere"}}),
            "error: Unknown installation path: " + m.tmp / "nowhere");
  // DAW names are case-sensitive: "Reaper" is refused while "reaper" on the next line is accepted.
  EXPECT_EQ(Call(table, "focus_daw_window", {{"daw", "Reaper"}}), "error: Unknown DAW: Reaper");
  // A window search that fails comes back as a value, hence the JSON quotes and no "error: "
  // prefix.
  EXPECT_EQ(Call(table, "focus_daw_window", {{"daw", "reaper"}}), "\"not_found: GetTopWindow failed\"");
}

TEST(IntegrationCommands, InstallersAnswerNullAndEnsureAnswersItsText) {
  Machine m;
  std::string live = m.env["ProgramData"] + "/Ableton/Live 12 Suite";
  // The folder alone makes the path acceptable to the installer; no Live executable is created.
  desktop::testing::MakeDirs(live + "/Resources/MIDI Remote Scripts");
  std::string res = m.tmp / "resources";
  desktop::testing::WriteFile(res + "/Velarion_Controller/__init__.py", "VERSION = \"1.2.4\"\n");
  m.env["VELARION_RESOURCE_DIR"] = res;
  // There is no ableton_path here, so the ensure command has to find the folder by detection and
  // save it.
  nlohmann::json settings = {{"first_run_complete", true}, {"selected_daw", "ableton"}};
  IntegrationDeps deps;
  deps.config.load = [&]() -> Result<nlohmann::json> { return settings; };
  deps.config.save = [&](const nlohmann::json& j) {
    settings = j;
    return Status::Ok();
  };
  auto sys = m.View();
  auto table = Table(sys, deps);
  EXPECT_EQ(Call(table, "install_remote_script", {{"remoteScriptsPath", live + "/Resources/MIDI Remote Scripts"}}),
            "null");
  // The installed copy still says 1.2.4, so raising the shipped one to 1.2.5 makes the first
  // ensure copy and the second find equal versions.
  desktop::testing::WriteFile(res + "/Velarion_Controller/__init__.py", "VERSION = \"1.2.5\"\n");
  EXPECT_EQ(Call(table, "ensure_remote_script"), "\"updated:1.2.5\"");
  EXPECT_EQ(Call(table, "ensure_remote_script"), "\"up_to_date:1.2.5\"");
  EXPECT_EQ(settings["ableton_path"], live + "/Resources/MIDI Remote Scripts");
  EXPECT_EQ(settings["selected_daw"], "ableton");  // the rest of the record written back as read
  EXPECT_EQ(Call(table, "install_fl_bridge", {{"installPath", m.tmp / "x"}}),
            "error: Unknown installation path: " + m.tmp / "x");
}

TEST(IntegrationCommands, MidiCommandsOverTheLoopbackBackend) {
  Machine m;
  m.env["VELARION_MIDI_BACKEND"] = "loopback";
  auto none = Table(m.View());
  // The backend is available but no cable is named yet, so the service check passes while both
  // port lookups find nothing.
  EXPECT_EQ(Call(none, "verify_fl_connection"), "error: Velarion (A) output port not found");
  EXPECT_EQ(Call(none, "verify_fl_midi_ports"), "false");
  EXPECT_EQ(Call(none, "check_midi_services"), "true");

  // The controller script at the far end of the cable answers {"type":"pong"}.
  velarion::testing::FakeLinePeer script([](const std::string&) {
    velarion::testing::FakeLinePeer::Action a;
    // F0 and F7 are the MIDI start and end bytes of a system exclusive message; the JSON text
    // travels between them as hex.
    a.replies = {"F0 7D 7B 22 74 79 70 65 22 3A 22 70 6F 6E 67 22 7D F7"};
    return a;
  });
  // The peer's port is known only at run time, so the cable is named now and a new table is built
  // after it.
  m.env["VELARION_MIDI_LOOPBACK"] = "Velarion (A)=127.0.0.1:" + std::to_string(script.port());
  auto table = Table(m.View());
  EXPECT_EQ(Call(table, "verify_fl_midi_ports"), "true");
  EXPECT_EQ(Call(table, "create_midi_loopback"), "true");
  EXPECT_EQ(Call(table, "verify_fl_connection"), "true");
  // One message in total may reach the peer over the three calls, so checking ports and creating
  // the loopback must not send their own.
  EXPECT_EQ(script.Lines(), std::vector<std::string>{"F07D7B2274797065223A2270696E67227DF7"});
}

TEST(IntegrationCommands, CreateLoopbackWithoutASequencer) {
  // The expected answers depend on the sequencer device being out of reach, so a machine that can
  // open it has to skip.
  if (::access("/dev/snd/seq", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  Machine m;
  auto table = Table(m.View());
  EXPECT_EQ(Call(table, "check_midi_services"), "false");
  EXPECT_EQ(Call(table, "verify_fl_midi_ports"), "false");
  EXPECT_EQ(Call(table, "create_midi_loopback"),
            "error: ALSA MIDI sequencer not available. Load the snd-seq kernel module and retry.");
}

}  // namespace
}  // namespace velarion::desktop::installer

namespace velarion::desktop::installer {
namespace {

TEST(DefaultIntegrationDeps, OnlyDeveloperBuildsKnowTheSourceTree) {
  auto deps = DefaultIntegrationDeps();
  // The source path is filled in for both build types; the flag alone decides whether
  // LocateResources uses it.
  EXPECT_FALSE(deps.source_dir.empty());
#ifdef NDEBUG
  EXPECT_FALSE(deps.developer_build);
#else
  EXPECT_TRUE(deps.developer_build);
#endif
}

}  // namespace
}  // namespace velarion::desktop::installer
