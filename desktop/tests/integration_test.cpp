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
    // Reports "<sid> <args>" once, then lives on as a started DAW would, its command line
    // the program's Windows path as Wine makes it (upper-cased: see FakeLoader).
    WriteFile(root + "/bin/wine",
              "#!/bin/bash\nread -r _ _ _ _ _ sid _ < /proc/$$/stat\necho \"$sid $*\" > '" + report + ".tmp'\nmv '" +
                  report + ".tmp' '" + report + "'\nname=${1##*/}\nexec -a \"C:\\\\${name^^}\" sleep 30\n",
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

// A loader in the style of Debian's wine64 package, outside PATH: reports its name, its
// WINEPREFIX and its arguments, then lives on as a started DAW would, named as Wine names
// it but upper-cased, so that the health check of a test running beside this one (it
// matches DAW names exactly) never takes it for a running DAW.
void FakeLoader(const std::string& path, const std::string& report) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path,
            "#!/bin/bash\necho \"$0|$WINEPREFIX|$*\" > '" + report + ".tmp'\n/bin/mv '" + report + ".tmp' '" + report +
                "'\nname=${1##*/}\nexec -a \"C:\\\\${name^^}\" /bin/sleep 30\n",
            0755);
}

// Neither `wine` nor `wine64` on PATH, as on Debian with only the wine64 package: the
// launch goes through the loader outside PATH and in the prefix detection read (WINEPREFIX,
// else ~/.wine); without any loader the answer names the package to install.
TEST(Integration, LaunchUsesDebiansLoaderOutsidePathOrNamesThePackage) {
  FixtureMachine machine;
  std::string loader = machine.root + "/lib/wine/wine64";
  FakeLoader(loader, machine.report);
  std::filesystem::create_directories(machine.root + "/nothing");
  Env env = machine.env();
  env["PATH"] = machine.root + "/nothing";
  env["WINEPREFIX"] = "";  // empty counts as unset
  env["ProgramFiles"] = "";
  env["VELARION_TEST_WINE_LOADERS"] = machine.root + "/missing/wine:" + loader;
  AppHarness app(env);
  // FL Studio in the default prefix, ~/.wine.
  std::string fl = app.home() + "/.wine/drive_c/Program Files/Image-Line/FL Studio 2025";
  std::filesystem::create_directories(fl);
  WriteFile(fl + "/FL64.exe", "");

  auto found = app.Call("detect_flstudio");
  ASSERT_TRUE(found.ok()) << found.err();
  ASSERT_EQ(found.value()[0]["install_path"], fl);
  auto launched = app.Call("launch_flstudio", {{"installPath", fl}});
  ASSERT_TRUE(launched.ok()) << launched.err();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(machine.report); }, 10s));
  EXPECT_EQ(ReadFile(machine.report), loader + "|" + app.home() + "/.wine|" + fl + "/FL64.exe\n");

  // The same machine with no loader anywhere.
  env["VELARION_TEST_WINE_LOADERS"] = machine.root + "/missing/wine64";
  AppHarness bare(env);
  std::string fl_bare = bare.home() + "/.wine/drive_c/Program Files/Image-Line/FL Studio 2025";
  std::filesystem::create_directories(fl_bare);
  WriteFile(fl_bare + "/FL.exe", "");
  EXPECT_EQ(bare.Call("launch_flstudio", {{"installPath", fl_bare}}).err(),
            "Failed to launch FL Studio: Wine is not installed (no wine or wine64 command, no " + machine.root +
                "/missing/wine64). Install the wine64 package (sudo apt install wine64) and try again.");
}

// Debian's Wine as its packages install it, on the machine itself: wine64 alone cannot run a
// 32-bit program, yet hands it on and ends as if all were well. The application refuses such
// a launch before starting anything (the new prefix stays unmade) and says how to add
// wine32. Runs where wine64 is installed without wine32, as the project's machines have it.
TEST(Integration, AThirtyTwoBitProgramUnderDebiansWine64AloneIsRefused) {
  if (::access("/usr/lib/wine/wine64", X_OK) != 0) GTEST_SKIP() << "Debian's wine64 is not installed";
  if (::access("/usr/lib/wine/wine", X_OK) == 0 &&
      std::filesystem::is_directory("/usr/lib/i386-linux-gnu/wine/i386-unix")) {
    GTEST_SKIP() << "Debian's wine32 is installed";
  }
  FixtureMachine machine;
  std::filesystem::create_directories(machine.root + "/nothing");
  Env env = machine.env();
  env["PATH"] = machine.root + "/nothing";
  env["WINEPREFIX"] = machine.root + "/fresh-prefix";
  // A 32-bit REAPER where detection's standard folders look.
  std::string install = machine.root + "/pf86/REAPER";
  std::vector<uint8_t> image = PeWithProductVersion(6, 83);
  size_t pe = image[0x3c] | image[0x3d] << 8;
  image[pe + 4] = 0x4c;  // machine i386
  image[pe + 5] = 0x01;
  std::filesystem::create_directories(install);
  WriteFile(install + "/reaper.exe", std::string(image.begin(), image.end()));
  AppHarness app(env);
  ASSERT_EQ(app.Call("detect_reaper").value()[0]["install_path"], install);
  EXPECT_EQ(app.Call("launch_reaper", {{"installPath", install}}).err(),
            "Failed to launch REAPER: nothing was started. REAPER is a 32-bit Windows program, and the Wine installed "
            "(Debian's wine64 without its wine32 package) runs only 64-bit programs. Add Debian's wine32 package: "
            "sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine32");
  EXPECT_FALSE(std::filesystem::exists(machine.root + "/fresh-prefix"));
}

// The REAPER extension as each kind of REAPER loads it: the DLL into REAPER for Windows in
// the prefix, the shared library into a native REAPER.
TEST(Integration, ReaperExtensionMatchesTheKindOfReaperFound) {
  FixtureMachine windows;
  windows.InstallReaper();
  std::string res = windows.root + "/resources";
  std::filesystem::create_directories(res + "/reaper_velarion");
  WriteFile(res + "/reaper_velarion/reaper_velarion.dll", "windows extension");
  WriteFile(res + "/reaper_velarion/reaper_velarion.so", "linux extension");
  Env env = windows.env();
  env["VELARION_RESOURCE_DIR"] = res;
  {
    AppHarness app(env);
    std::string resource_path = windows.root + "/appdata/REAPER";
    auto done = app.Call("install_reaper_extension", {{"resourcePath", resource_path}});
    ASSERT_TRUE(done.ok()) << done.err();
    EXPECT_EQ(ReadFile(resource_path + "/UserPlugins/reaper_velarion.dll"), "windows extension");
    EXPECT_FALSE(std::filesystem::exists(resource_path + "/UserPlugins/reaper_velarion.so"));
  }

  FixtureMachine native;
  env = native.env();
  env["VELARION_RESOURCE_DIR"] = res;
  AppHarness app(env);
  std::filesystem::create_directories(app.home() + "/opt/REAPER");
  WriteFile(app.home() + "/opt/REAPER/reaper", "#!/bin/sh\n", 0755);
  std::string resource_path = native.root + "/config/REAPER";
  auto found = app.Call("detect_reaper");
  ASSERT_TRUE(found.ok()) << found.err();
  EXPECT_EQ(found.value()[0]["resource_path"], resource_path);
  std::filesystem::remove(res + "/reaper_velarion/reaper_velarion.so");
  EXPECT_EQ(app.Call("install_reaper_extension", {{"resourcePath", resource_path}})
                .err()
                .rfind("reaper_velarion.so not found in " + res + ", ", 0),
            0u);
  WriteFile(res + "/reaper_velarion/reaper_velarion.so", "linux extension");
  auto done = app.Call("install_reaper_extension", {{"resourcePath", resource_path}});
  ASSERT_TRUE(done.ok()) << done.err();
  EXPECT_EQ(ReadFile(resource_path + "/UserPlugins/reaper_velarion.so"), "linux extension");
  EXPECT_FALSE(std::filesystem::exists(resource_path + "/UserPlugins/reaper_velarion.dll"));
}

// The application as built (the way scripts/run builds it) finds the bridge DLL among its
// own resources, without a resource folder named in the environment or a source tree, and
// with one that holds only FL Studio's controller script, as the README suggests.
TEST(Integration, TheBuiltApplicationCarriesTheFlBridge) {
#ifndef VELARION_STAGED_FL_BRIDGE_DLL
  GTEST_SKIP() << "this build has no Windows build of the bridge (mingw-w64 missing)";
#else
  for (bool own_folder : {false, true}) {
    SCOPED_TRACE(own_folder ? "a resource folder with the controller script" : "no resource folder");
    FixtureMachine machine;
    std::string fl = machine.root + "/pf/Image-Line/FL Studio 2025";
    std::filesystem::create_directories(fl);
    WriteFile(fl + "/FL64.exe", "");
    std::filesystem::create_directories(machine.root + "/no-tree");
    Env env = machine.env();
    env["VELARION_RESOURCE_DIR"] = "";
    if (own_folder) {
      std::filesystem::create_directories(machine.root + "/mine/Velarion_FL");
      WriteFile(machine.root + "/mine/Velarion_FL/device_Velarion.py", "# name=Velarion\n");
      env["VELARION_RESOURCE_DIR"] = machine.root + "/mine";
    }
    env["VELARION_DEV_TREE"] = machine.root + "/no-tree";
    AppHarness app(env);
    auto done = app.Call("install_fl_bridge", {{"installPath", fl}});
    ASSERT_TRUE(done.ok()) << done.err();
    std::string installed = ReadFile(fl + "/Plugins/Fruity/Effects/Velarion AI Bridge/Velarion AI Bridge_x64.dll");
    EXPECT_FALSE(installed.empty());
    EXPECT_EQ(installed, ReadFile(VELARION_STAGED_FL_BRIDGE_DLL));
  }
#endif
}

// A path typed as the README and the fields show it, "~/...", means the same folder as the
// path written out in full: in a check, a command that takes a path, and a path setting.
TEST(Integration, ALeadingTildeIsTheHomeFolder) {
  FixtureMachine machine;
  AppHarness app(machine.env());
  const std::string live = "/.wine/drive_c/ProgramData/Ableton/Live 12 Suite";
  std::filesystem::create_directories(app.home() + live + "/Resources/MIDI Remote Scripts");
  std::filesystem::create_directories(app.home() + live + "/Program");
  WriteFile(app.home() + live + "/Program/Ableton Live 12 Suite.exe", "MZ", 0644);
  auto full = app.Call("validate_ableton_path", {{"path", app.home() + live}});
  ASSERT_TRUE(full.ok()) << full.err();
  EXPECT_EQ(full.value()["valid"], true) << full.value().dump();
  for (const std::string& typed : {"~" + live, "~" + live + "/"}) {
    auto v = app.Call("validate_ableton_path", {{"path", typed}});
    ASSERT_TRUE(v.ok()) << v.err();
    EXPECT_EQ(v.value()["valid"], true) << typed;
    EXPECT_EQ(v.value()["remote_scripts_path"], full.value()["remote_scripts_path"]) << typed;
  }
  // Another user's home is not guessed at.
  EXPECT_EQ(app.Call("validate_ableton_path", {{"path", "~nobody" + live}}).value()["valid"], false);

  // The settings keep the path written out.
  OJson config = app.Call("get_config").value();
  config["first_run_complete"] = true;
  config["ableton_path"] = "~/Music/Live";
  config["project_path"] = "~";
  ASSERT_TRUE(app.Call("set_config", {{"config", config}}).ok());
  EXPECT_EQ(app.Call("get_config").value()["ableton_path"], app.home() + "/Music/Live");
  EXPECT_EQ(app.Call("get_config").value()["project_path"], app.home());
  std::filesystem::create_directories(app.home() + "/bin");
  WriteFile(app.home() + "/bin/velarion-go", "#!/bin/sh\n", 0755);
  auto set = app.Call("set_go_binary_path", {{"path", "~/bin/velarion-go"}});
  ASSERT_TRUE(set.ok()) << set.err();
  EXPECT_EQ(app.Call("get_config").value()["go_binary_path"], app.home() + "/bin/velarion-go");
}

// A settings file edited by hand (or kept from an older version) may name its paths with
// "~": the application reads them as the home folder, wherever it reads them.
TEST(Integration, PathsInAHandEditedSettingsFileMayStartWithATilde) {
  FixtureMachine machine;
  std::string res = machine.root + "/resources";
  std::filesystem::create_directories(res + "/Velarion_Controller");
  WriteFile(res + "/Velarion_Controller/__init__.py", "VERSION = \"3.1\"\n");
  Env env = machine.env();
  env["VELARION_RESOURCE_DIR"] = res;
  AppHarness app(env);
  // A Live folder validated by hand: in no prefix that detection reads.
  const std::string live = "/Music/Live 12 Suite";
  std::filesystem::create_directories(app.home() + live + "/Resources/MIDI Remote Scripts");
  WriteFile(app.home() + live + "/Ableton Live 12 Suite.exe", "MZ");
  std::filesystem::create_directories(app.home() + "/.velarion");
  WriteFile(app.home() + "/.velarion/config.json",
            R"({"first_run_complete": true, "selected_daw": "ableton", "project_path": "~/songs",)"
            R"( "ableton_path": "~)" +
                live + R"(/Resources/MIDI Remote Scripts"})");
  auto ensured = app.Call("ensure_remote_script");
  ASSERT_TRUE(ensured.ok()) << ensured.err();
  EXPECT_EQ(ensured.value(), "installed:3.1");
  EXPECT_TRUE(std::filesystem::exists(app.home() + live + "/Resources/MIDI Remote Scripts/Velarion_Controller"));
  OJson config = app.Call("get_config").value();
  EXPECT_EQ(config["ableton_path"], app.home() + live + "/Resources/MIDI Remote Scripts");
  EXPECT_EQ(config["project_path"], app.home() + "/songs");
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
