// The DAW integration commands through the built application's JSON-lines channel, on a
// fixture machine: a Wine prefix with registry files, the Windows folder variables pointing
// into a temporary tree, and a fake `wine` on PATH that reports how it was started.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "app_harness.h"
#include "support/fake_line_peer.h"
#include "support/ws_client.h"
#include "system/testing/pe_fixture.h"

namespace velarion::desktop::testing {
namespace {

using namespace std::chrono_literals;

const std::string kPingLine = "F07D7B2274797065223A2270696E67227DF7";

struct FixtureMachine {
  velarion::testing::TempDir tmp;
  std::string root = tmp.path();
  std::string prefix = root + "/prefix";
  std::string report = root + "/wine-report";

  FixtureMachine() {
    for (const char* d : {"/prefix/dosdevices", "/appdata", "/profile", "/pf", "/pd", "/pf86", "/bin", "/config"}) {
      std::filesystem::create_directories(root + d);
    }
    std::filesystem::create_directories(root + "/prefix/drive_c");
    std::filesystem::create_directory_symlink("../drive_c", prefix + "/dosdevices/c:");
    // Reports "<sid> <args>" once, then lives on as a started DAW would.
    WriteFile(root + "/bin/wine",
              "#!/bin/sh\nread -r _ _ _ _ _ sid _ < /proc/$$/stat\necho \"$sid $*\" > '" + report + ".tmp'\nmv '" +
                  report + ".tmp' '" + report + "'\nexec sleep 30\n",
              0755);
  }

  Env env() const {
    return {{"WINEPREFIX", prefix},
            {"APPDATA", root + "/appdata"},
            {"USERPROFILE", root + "/profile"},
            {"ProgramFiles", root + "/pf"},
            {"ProgramData", root + "/pd"},
            {"ProgramFiles(x86)", root + "/pf86"},
            {"XDG_CONFIG_HOME", root + "/config"},
            {"PATH", root + "/bin:/usr/bin:/bin"},
            {"DISPLAY", ""},
            {"VELARION_MIDI_BACKEND", "loopback"}};
  }

  // REAPER 7.22 registered under C:\Program Files\REAPER (x64).
  std::string InstallReaper() {
    std::string dir = prefix + "/drive_c/Program Files/REAPER (x64)";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(WritePeWithProductVersion(dir + "/reaper.exe", 7, 22));
    WriteFile(prefix + "/system.reg",
              "WINE REGISTRY Version 2\n\n[Software\\\\REAPER] 1700000000\n"
              "@=\"C:\\\\Program Files\\\\REAPER (x64)\"\n\n");
    return prefix + "/dosdevices/c:/Program Files/REAPER (x64)";
  }
};

TEST(Integration, DetectsAndLaunchesOnlyWhatDetectionVouchesFor) {
  FixtureMachine machine;
  std::string install = machine.InstallReaper();
  AppHarness app(machine.env());

  auto found = app.Call("detect_reaper");
  ASSERT_TRUE(found.ok()) << found.err();
  EXPECT_EQ(
      found.value(),
      OJson::array(
          {{{"version", "7.22"}, {"install_path", install}, {"resource_path", machine.root + "/appdata/REAPER"}}}));

  std::string elsewhere = machine.root + "/pf/REAPER";
  EXPECT_EQ(app.Call("launch_reaper", {{"installPath", elsewhere}}).err(), "Unknown installation path: " + elsewhere);
  EXPECT_FALSE(std::filesystem::exists(machine.report));

  auto launched = app.Call("launch_reaper", {{"installPath", install}});
  ASSERT_TRUE(launched.ok()) << launched.err();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(machine.report); }, 10s));
  std::string report = ReadFile(machine.report);
  EXPECT_NE(report.find(install + "/reaper.exe"), std::string::npos) << report;
  // The DAW runs in a session of its own, apart from the application's.
  EXPECT_NE(std::stol(report), static_cast<long>(getsid(0))) << report;

  EXPECT_EQ(app.Call("focus_daw_window", {{"daw", "Reaper"}}).err(), "Unknown DAW: Reaper");
  EXPECT_EQ(app.Call("focus_daw_window", {{"daw", "reaper"}}).value(), "not_found: GetTopWindow failed");
  EXPECT_EQ(app.Call("launch_reaper").err(),
            "invalid args `installPath` for command `launch_reaper`: "
            "command launch_reaper missing required key installPath");
}

TEST(Integration, EmptyMachineAndSettingsBackedCommands) {
  FixtureMachine machine;
  AppHarness app(machine.env());
  EXPECT_EQ(app.Call("detect_reaper").err(), "No REAPER installation found");
  EXPECT_FALSE(app.Call("detect_ableton").ok());
  EXPECT_FALSE(app.Call("detect_flstudio").ok());
  // ensure_remote_script reads the same settings record as get_config.
  EXPECT_EQ(app.Call("ensure_remote_script").value(), "no_ableton_path");
  EXPECT_EQ(app.Call("verify_fl_midi_ports").value(), false);
  EXPECT_EQ(app.Call("verify_fl_connection").err(), "Velarion (A) output port not found");
}

// The controller script at the far end of a loopback MIDI cable: it answers the ping with
// {"type":"pong"} and echoes every other message back.
velarion::testing::FakeLinePeer::Action ScriptAnswer(const std::string& line) {
  velarion::testing::FakeLinePeer::Action a;
  a.replies = {line == kPingLine ? "F0 7D 7B 22 74 79 70 65 22 3A 22 70 6F 6E 67 22 7D F7" : line};
  return a;
}

TEST(Integration, MidiChecksOverTheLoopbackCable) {
  FixtureMachine machine;
  velarion::testing::FakeLinePeer script(ScriptAnswer);
  Env env = machine.env();
  env["VELARION_MIDI_LOOPBACK"] = "Velarion (A)=127.0.0.1:" + std::to_string(script.port());
  AppHarness app(env);
  EXPECT_EQ(app.Call("check_midi_services").value(), true);
  EXPECT_EQ(app.Call("verify_fl_midi_ports").value(), true);
  EXPECT_EQ(app.Call("create_midi_loopback").value(), true);  // the ports exist: nothing is started
  EXPECT_EQ(app.Call("verify_fl_connection").value(), true);
  EXPECT_EQ(script.Lines(), std::vector<std::string>{kPingLine});
  EXPECT_TRUE(script.WaitForDisconnects(1));  // no port stays open between calls

  // A script that only echoes: its own ping is no answer.
  script.SetResponder([](const std::string& line) {
    velarion::testing::FakeLinePeer::Action a;
    a.replies = {line};
    return a;
  });
  EXPECT_EQ(app.Call("verify_fl_connection").value(), false);
  EXPECT_EQ(script.connections(), 2);
}

// The engine and the application take the same ports from the same setting: what the
// application's check finds is what the engine's FL Studio link connects to. The engine
// also reaches for the bridge plug-in's fixed port, hence the lock.
TEST(FixedPortsMidi, TheEngineUsesThePortsTheApplicationChecked) {
  FixtureMachine machine;
  velarion::testing::FakeLinePeer script(ScriptAnswer);
  Env env = machine.env();
  env["VELARION_MIDI_LOOPBACK"] = "Other=127.0.0.1:1;Velarion (A)=127.0.0.1:" + std::to_string(script.port());
  {
    AppHarness app(env);
    EXPECT_EQ(app.Call("verify_fl_connection").value(), true);
  }
  ASSERT_TRUE(script.WaitForDisconnects(1));
  velarion::testing::TempDir home;
  env["HOME"] = home.path();
  velarion::testing::ChildProcess engine(
      VELARION_GO_BINARY, {"-daw", "flstudio", "-port", std::to_string(velarion::testing::FreePort())}, env);
  EXPECT_TRUE(engine.WaitForStderr("connected to FL Studio controller script")) << engine.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return script.connections() == 2; }, 10s));
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(10s), 0);
}

TEST(Integration, MidiLoopbackHostIsTheApplicationItself) {
  if (::access("/dev/snd/seq", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  FixtureMachine machine;
  Env env = machine.env();
  env.erase("VELARION_MIDI_BACKEND");
  {
    AppHarness app(env);
    EXPECT_EQ(app.Call("create_midi_loopback").err(),
              "ALSA MIDI sequencer not available. Load the snd-seq kernel module and retry.");
  }
  // What the detached loopback runs: it starts no window and says why it cannot run.
  AppHarness host(env, {"--midi-loopback"});
  EXPECT_EQ(host.process().Wait(10s), 1);
  EXPECT_NE(host.process().Stderr().find("ALSA MIDI sequencer not available"), std::string::npos)
      << host.process().Stderr();
}

}  // namespace
}  // namespace velarion::desktop::testing
