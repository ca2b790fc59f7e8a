/*
 * Runs the installer against machines laid out in temporary folders, and checks both the returned
 * text and what ends up on disk. Detected builds a Machine with three DAWs. Its View() and
 * Resources() go into each installer call, and Config() adds in-memory settings where
 * EnsureRemoteScript needs them. Tests of resource lookup, version reading and plain file copying
 * work on a bare Machine instead. Steps within a test build on each other: a resource is often
 * added after a call has failed, and the same call is then repeated, so reordering them changes
 * what is proved.
 */
#include "installer/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "detection/testing_fixture.h"

namespace velarion::desktop::installer {
namespace {

using desktop::testing::MakeDirs;
using desktop::testing::ReadFileText;
using desktop::testing::WriteFile;
using detection::testing::Machine;
namespace fs = std::filesystem;

// Gives 0 when the path cannot be read. Comparing the number before and after an install tells a
// file that was swapped for a new one from a file rewritten in place, which the contents alone
// cannot show.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A machine with Ableton Live, FL Studio and REAPER detected, and a resource folder.
struct Detected {
  // Has to stay the first member: members are initialised in declaration order, and the path
  // strings below are built from m.tmp and m.env.
  Machine m;
  std::string res = m.tmp / "resources";
  std::string live = m.env["ProgramData"] + "/Ableton/Live 12 Suite";
  std::string scripts = live + "/Resources/MIDI Remote Scripts";
  std::string library = m.env["USERPROFILE"] + "/Documents/Ableton/User Library";
  std::string fl = m.env["ProgramFiles"] + "/Image-Line/FL Studio 2025";
  std::string fl_scripts = m.env["USERPROFILE"] + "/Documents/Image-Line/FL Studio/Settings/Hardware";
  std::string reaper_res = m.env["APPDATA"] + "/REAPER";
  nlohmann::json settings = nlohmann::json::object();
  // Set to false, this makes the load function of Config() fail while saving would still succeed,
  // so a test can tell that nothing was written by looking at saves.
  bool settings_readable = true;
  int saves = 0;

  // Creates just enough for detection: the Remote Scripts folder for Live and an executable each
  // for FL Studio and REAPER. Nothing is created here for library, fl_scripts or reaper_res,
  // although tests pass them as install targets.
  Detected() {
    MakeDirs(scripts);
    m.Touch(fl + "/FL64.exe");
    m.Touch(m.env["ProgramFiles"] + "/REAPER/reaper.exe");
  }
  system::SystemView View() const { return m.View(); }
  // Without a development tree and with an empty last field, res is the one folder that lookup
  // errors name, which keeps the expected messages in the tests short.
  ResourceLocator Resources() const { return ResourceLocator{res, std::nullopt, ""}; }
  // Both functions capture this, so the returned object must not outlive the Detected it came
  // from. Saving replaces settings as a whole and counts the call, which lets a test see the new
  // value and also that no save happened.
  ConfigAccess Config() {
    return ConfigAccess{[this]() -> Result<nlohmann::json> {
                          if (!settings_readable) return Fail("cannot read config.json");
                          return settings;
                        },
                        [this](const nlohmann::json& j) {
                          settings = j;
                          ++saves;
                          return Status::Ok();
                        }};
  }
  void ShipScript(const std::string& version) {
    WriteFile(res + "/Velarion_Controller/__init__.py", "VERSION = \"" + version + "\"\n");
    WriteFile(res + "/Velarion_Controller/handlers/tracks.py", "# " + version + "\n");
  }
};

TEST(ResourceLocator, BundleFirstThenTheDevelopmentTreeOnlyWhereAllowed) {
  Machine m;
  // The staged folder is found relative to the executable: from .../d/bin/velarion_app, one level
  // up and then share/velarion/resources.
  std::string exe_dir = m.tmp / "a/b/c/d/bin";
  std::string staged = m.tmp / "a/b/c/d/share/velarion/resources";
  MakeDirs(exe_dir);
  // A repository-like tree four levels above the executable, as a stray checkout might be.
  MakeDirs(m.tmp / "a/daw-plugins/flstudio/controller_script");
  // This second tree is the one passed to LocateResources as the development path. Having two
  // trees shows which one was picked, since the stray one must not be found by walking up from the
  // executable.
  MakeDirs(m.tmp / "src/daw-plugins/flstudio/controller_script");
  auto sys = m.View();
  const std::string kMissing = "Velarion_FL not found in " + staged;

  // With the flag false, the development path is ignored even though it is passed and exists, so
  // the error names the staged folder alone.
  auto release = LocateResources(sys, exe_dir + "/velarion_app", false, m.tmp / "src");
  EXPECT_EQ(release.resource_dir, staged);
  EXPECT_EQ(release.dev_tree, std::nullopt);
  EXPECT_EQ(release.Resolve(sys, "Velarion_FL", "daw-plugins/flstudio/controller_script").error(), kMissing);

  // The same arguments with the flag true reach the development tree. The result is compared with
  // a canonical path because Resolve returns that form for the tree.
  auto dev = LocateResources(sys, exe_dir + "/velarion_app", true, m.tmp / "src");
  EXPECT_EQ(*dev.Resolve(sys, "Velarion_FL", "daw-plugins/flstudio/controller_script"),
            fs::canonical(m.tmp / "src/daw-plugins/flstudio/controller_script").string());

  // The release locator was made before this folder existed and still finds it, so Resolve looks
  // at the disk on each call and LocateResources does not fix the answer in advance.
  MakeDirs(staged + "/Velarion_FL");
  EXPECT_EQ(*release.Resolve(sys, "Velarion_FL", "x"), staged + "/Velarion_FL");

  // Naming a tree through the environment works even with the flag false and an empty development
  // path, as the call below passes them.
  m.env["VELARION_RESOURCE_DIR"] = m.tmp / "other";
  m.env["VELARION_DEV_TREE"] = m.tmp / "a";
  auto named = LocateResources(m.View(), exe_dir + "/velarion_app", false, "");
  EXPECT_EQ(named.resource_dir, m.tmp / "other");
  // The named folder lacks it: the staged one still has it, before the development tree.
  EXPECT_EQ(*named.Resolve(m.View(), "Velarion_FL", "daw-plugins/flstudio/controller_script"), staged + "/Velarion_FL");
  // Neither the named nor the staged folder has Velarion_FL_Other, so the search gets to its third
  // place, the tree from VELARION_DEV_TREE.
  EXPECT_EQ(*named.Resolve(m.View(), "Velarion_FL_Other", "daw-plugins/flstudio/controller_script"),
            fs::canonical(m.tmp / "a/daw-plugins/flstudio/controller_script").string());
}

// A folder the user names comes before the staged resources, one resource at a time: what
// it lacks still comes from the staged folder. Named with "~" (quoted in a desktop file, so
// no shell expanded it), it is the same folder in the home.
TEST(ResourceLocator, TheNamedFolderFirstThenTheStagedOneFileByFile) {
  Machine m;
  std::string exe_dir = m.tmp / "bin";
  std::string staged = m.tmp / "share/velarion/resources";
  std::string mine = m.env["HOME"] + "/mine";
  // Three situations are set up: Velarion_FL is complete in both folders, Velarion_FL_Bridge lacks
  // its DLL in the named one, and Velarion_FL_Bridge2 has a different DLL in each. The differing
  // contents tell which folder answered.
  WriteFile(mine + "/Velarion_FL/device_Velarion.py", "mine");
  MakeDirs(mine + "/Velarion_FL_Bridge");  // without the DLL
  WriteFile(mine + "/Velarion_FL_Bridge2/Velarion AI Bridge_x64.dll", "my dll");
  WriteFile(staged + "/Velarion_FL/device_Velarion.py", "staged");
  WriteFile(staged + "/Velarion_FL_Bridge/Velarion AI Bridge_x64.dll", "dll");
  WriteFile(staged + "/Velarion_FL_Bridge2/Velarion AI Bridge_x64.dll", "built dll");
  // All three spellings must lead to the same folder, including the one with a trailing slash.
  for (const std::string& named : {mine, std::string("~/mine"), std::string("~/mine/")}) {
    m.env["VELARION_RESOURCE_DIR"] = named;
    auto loc = LocateResources(m.View(), exe_dir + "/velarion_app", false, "");
    EXPECT_EQ(ReadFileText(*loc.Resolve(m.View(), "Velarion_FL", "x") + "/device_Velarion.py"), "mine") << named;
    // The fourth argument is a file the folder has to contain. An existing but incomplete folder
    // is passed over, so the staged one is returned instead of a folder whose copy would fail
    // later.
    EXPECT_EQ(*loc.Resolve(m.View(), "Velarion_FL_Bridge", "x", "Velarion AI Bridge_x64.dll"),
              staged + "/Velarion_FL_Bridge")
        << named;
    EXPECT_EQ(ReadFileText(*loc.Resolve(m.View(), "Velarion_FL_Bridge2", "x", "Velarion AI Bridge_x64.dll") +
                           "/Velarion AI Bridge_x64.dll"),
              "my dll")
        << named;
  }
  m.env["VELARION_RESOURCE_DIR"] = mine;
  auto loc = LocateResources(m.View(), exe_dir + "/velarion_app", false, "");
  // When a file was asked for, the error names that file and not its folder, and lists the
  // searched places in the order they were tried.
  EXPECT_EQ(loc.Resolve(m.View(), "reaper_velarion", "x", "reaper_velarion.dll").error(),
            "reaper_velarion.dll not found in " + mine + ", " + staged);
}

// A line qualifies when, after leading blanks, it starts with VERSION and holds an equals sign and
// a double-quoted value. The match is by prefix, so VERSION_NAME gives "beta" before the real
// VERSION line is reached. A single-quoted value is skipped and the search goes on, hence "2" in
// the third case.
TEST(ReadScriptVersion, FirstQualifyingLine) {
  Machine m;
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"VERSION = \"1.2.3\"\n", "1.2.3"},
      {"  VERSION_NAME = \"beta\"\r\nVERSION = \"1.0\"\n", "beta"},
      {"VERSION = 'x'\nVERSION = \"2\"\n", "2"},
      {"VERSION = \"\"\n", ""},
      {"VERSION \"1.0\"\n", ""},  // no "="
      {"# VERSION = \"9\"\n", ""},
      {"", ""},
  };
  // The same file is rewritten for each case, so the reader has to go back to the disk each time.
  for (const auto& c : cases) {
    WriteFile(m.tmp / "s/__init__.py", c.text);
    EXPECT_EQ(ReadScriptVersion(m.View(), m.tmp / "s"), c.want) << c.text;
  }
  // A missing folder gives the same empty string as a file without a version, so callers cannot
  // tell the two apart by this result.
  EXPECT_EQ(ReadScriptVersion(m.View(), m.tmp / "none"), "");
}

TEST(EnsureRemoteScript, EqualVersionsChangeNothing) {
  Detected s;
  s.ShipScript("1.2.3");
  std::string target = s.scripts + "/Velarion_Controller";
  // The installed copy has the version line but no handlers folder. If anything were copied,
  // handlers would appear, which makes its absence below the proof that equal versions end the
  // work early.
  WriteFile(target + "/__init__.py", "VERSION = \"1.2.3\"\n");
  WriteFile(target + "/__pycache__/x.cpython-311.pyc", "stale");
  auto r = EnsureRemoteScript(s.View(), s.Resources(), s.Config());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "up_to_date:1.2.3");
  EXPECT_TRUE(fs::exists(target + "/__pycache__/x.cpython-311.pyc"));
  EXPECT_FALSE(fs::exists(target + "/handlers"));
  EXPECT_EQ(s.settings["ableton_path"], s.scripts);  // filled from detection and saved
  EXPECT_EQ(s.saves, 1);
}

// An update lays the shipped files over the installed ones and then leaves no compiled Python
// behind: the __pycache__ folder goes, and so does a .pyc file in a subfolder. Files that the
// shipped script does not have stay, so the target is merged and not emptied first.
TEST(EnsureRemoteScript, OtherVersionIsReplacedAndCachesPurged) {
  Detected s;
  s.ShipScript("1.2.4");
  std::string target = s.scripts + "/Velarion_Controller";
  // Versions are compared for equality, not order: 1.2.5 installed against 1.2.4 shipped ends as
  // "updated:1.2.4".
  WriteFile(target + "/__init__.py", "VERSION = \"1.2.5\"\n");  // newer: replaced all the same
  WriteFile(target + "/__pycache__/x.pyc", "stale");
  WriteFile(target + "/handlers/old.pyc", "stale");
  // Guards the suffix check: the name contains .pyc but does not end in it, so the purge must pass
  // it by.
  WriteFile(target + "/handlers/notes.pyc.txt", "kept");
  WriteFile(target + "/mine.py", "kept");
  s.settings["ableton_path"] = s.scripts;
  auto r = EnsureRemoteScript(s.View(), s.Resources(), s.Config());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "updated:1.2.4");
  EXPECT_FALSE(fs::exists(target + "/__pycache__"));
  EXPECT_FALSE(fs::exists(target + "/handlers/old.pyc"));
  EXPECT_TRUE(fs::exists(target + "/handlers/notes.pyc.txt"));
  EXPECT_EQ(ReadFileText(target + "/mine.py"), "kept");
  EXPECT_EQ(ReadFileText(target + "/handlers/tracks.py"), "# 1.2.4\n");
  EXPECT_EQ(s.saves, 0);  // the saved folder was used as it was
}

TEST(EnsureRemoteScript, NoInstalledCopyIsInstalled) {
  Detected s;
  s.ShipScript("1.2.4");
  // The folder and its __init__.py exist, but without a readable version they count as no
  // installed copy. The answer is therefore "installed" and not "updated".
  WriteFile(s.scripts + "/Velarion_Controller/__init__.py", "# no version line\n");
  auto r = EnsureRemoteScript(s.View(), s.Resources(), s.Config());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "installed:1.2.4");
}

TEST(EnsureRemoteScript, SettingsAndPathCases) {
  {  // A stale ableton_path on a machine without Ableton Live: nothing to do, settings untouched.
    // A bare Machine is used because Detected would bring a Live installation, and the stale path
    // would then have something to be replaced with.
    Machine m;
    nlohmann::json settings = {{"ableton_path", m.tmp / "gone"}, {"first_run_complete", true}};
    int saves = 0;
    ConfigAccess config{[&]() -> Result<nlohmann::json> { return settings; },
                        [&](const nlohmann::json&) {
                          ++saves;
                          return Status::Ok();
                        }};
    auto r = EnsureRemoteScript(m.View(), ResourceLocator{m.tmp / "res", std::nullopt, ""}, config);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "no_ableton_path");
    // The stale value is neither cleared nor replaced, so unrelated settings such as
    // first_run_complete run no risk of being rewritten.
    EXPECT_EQ(saves, 0);
  }
  {  // Unreadable settings: installs into the detected folder but never writes the file.
    Detected s;
    s.ShipScript("2.0");
    // Saving after a failed read would replace the user's whole file with whatever little was
    // known, so the detected folder is used for this run without being recorded.
    s.settings_readable = false;
    auto r = EnsureRemoteScript(s.View(), s.Resources(), s.Config());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "installed:2.0");
    EXPECT_EQ(s.saves, 0);
  }
  {  // A saved folder that no detection vouches for is refused.
    Detected s;
    s.ShipScript("2.0");
    // The folder really exists, so the refusal comes from detection not knowing it and not from a
    // missing path. Nothing may be created in it either.
    MakeDirs(s.m.tmp / "elsewhere");
    s.settings["ableton_path"] = s.m.tmp / "elsewhere";
    EXPECT_EQ(EnsureRemoteScript(s.View(), s.Resources(), s.Config()).error(),
              "Unknown installation path: " + s.m.tmp / "elsewhere");
    EXPECT_FALSE(fs::exists(s.m.tmp / "elsewhere/Velarion_Controller"));
  }
  {  // The folder saved before the copy fails stays saved.
    // No script is shipped here, so the copy fails after the folder was detected and saved. The
    // second call then starts from that saved path and gets as far as the version check.
    Detected s;
    auto r = EnsureRemoteScript(s.View(), s.Resources(), s.Config());
    EXPECT_EQ(r.error(), "Velarion_Controller not found in " + s.res);
    EXPECT_EQ(s.settings["ableton_path"], s.scripts);
    // Now the resource folder is found, but its __init__.py has no version line. This is an error
    // for the shipped script, whereas for an installed copy it just means "not installed".
    WriteFile(s.res + "/Velarion_Controller/__init__.py", "# none\n");
    EXPECT_EQ(EnsureRemoteScript(s.View(), s.Resources(), s.Config()).error(), "Bundled Remote Script has no VERSION");
  }
}

// Unlike EnsureRemoteScript, a direct install copies without comparing versions and without
// purging compiled files, so the old .pyc is still there afterwards.
TEST(InstallRemoteScript, TakesDetectedOrValidatedFoldersAndKeepsCaches) {
  Detected s;
  s.ShipScript("1.0");
  std::string target = s.scripts + "/Velarion_Controller";
  WriteFile(target + "/__pycache__/a.pyc", "old");
  ASSERT_TRUE(InstallRemoteScript(s.View(), s.Resources(), s.scripts).ok());
  EXPECT_TRUE(fs::exists(target + "/__init__.py"));
  EXPECT_TRUE(fs::exists(target + "/__pycache__/a.pyc"));

  // This folder is outside what Detected set up. It is accepted because an Ableton Live executable
  // lies in the folder that holds Resources, which is how a hand-picked installation is
  // recognised.
  std::string picked = s.m.tmp / "Picked/Live 11";
  MakeDirs(picked + "/Resources/MIDI Remote Scripts");
  s.m.Touch(picked + "/Ableton Live 11 Lite.exe");
  EXPECT_TRUE(InstallRemoteScript(s.View(), s.Resources(), picked + "/Resources/MIDI Remote Scripts").ok());

  // An existing folder with no sign of Live around it is refused before anything is copied.
  std::string random = s.m.tmp / "random";
  MakeDirs(random);
  EXPECT_EQ(InstallRemoteScript(s.View(), s.Resources(), random).error(), "Unknown installation path: " + random);
  EXPECT_FALSE(fs::exists(random + "/Velarion_Controller"));
}

// The bridge has to be replaceable while FL Studio has the old DLL loaded, so the new build must
// arrive as a new file under the same name. The DLL with the legacy name is removed, since
// otherwise two builds would sit side by side.
TEST(InstallFlBridge, ReplacesTheLegacyBuildWithANewFile) {
  Detected s;
  std::string target = s.fl + "/Plugins/Fruity/Effects/Velarion AI Bridge";
  WriteFile(target + "/legacy_bridge_x64.dll", "old");
  WriteFile(target + "/Velarion AI Bridge_x64.dll", "loaded build");
  ino_t before = Inode(target + "/Velarion AI Bridge_x64.dll");
  WriteFile(s.res + "/Velarion_FL_Bridge/Velarion AI Bridge_x64.dll", "new build");
  WriteFile(s.res + "/Velarion_FL_Bridge/Plugin.nfo", "ps_name=Velarion AI Bridge\n");
  Status st = InstallFlBridge(s.View(), s.Resources(), s.fl);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_FALSE(fs::exists(target + "/legacy_bridge_x64.dll"));
  EXPECT_EQ(ReadFileText(target + "/Velarion AI Bridge_x64.dll"), "new build");
  // A different inode shows that the name now points to another file. Overwriting in place would
  // give the same contents but keep the number.
  EXPECT_NE(Inode(target + "/Velarion AI Bridge_x64.dll"), before);
  EXPECT_EQ(ReadFileText(target + "/Plugin.nfo"), "ps_name=Velarion AI Bridge\n");
  // No temporary file is left behind.
  size_t entries = 0;
  // The two entries are the DLL and Plugin.nfo. A leftover temporary file or the legacy DLL would
  // raise the count.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(target)) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(InstallFlBridge, MissingResourceOrFile) {
  Detected s;
  const std::string missing = "Velarion AI Bridge_x64.dll not found in " + s.res +
                              ". Build the bridge (the velarion_stage_fl_bridge target, with mingw-w64) or put it "
                              "in Velarion_FL_Bridge of the folder VELARION_RESOURCE_DIR names.";
  EXPECT_EQ(InstallFlBridge(s.View(), s.Resources(), s.fl).error(), missing);
  // An empty bridge folder gives the same message as none, because the lookup is for the DLL
  // inside it.
  MakeDirs(s.res + "/Velarion_FL_Bridge");
  EXPECT_EQ(InstallFlBridge(s.View(), s.Resources(), s.fl).error(), missing);
  // The DLL is also accepted where a build leaves it, under build/bin/Release. Whichever layout it
  // came from, it is installed directly in the plugin folder.
  WriteFile(s.res + "/Velarion_FL_Bridge/build/bin/Release/Velarion AI Bridge_x64.dll", "second layout");
  ASSERT_TRUE(InstallFlBridge(s.View(), s.Resources(), s.fl).ok());
  EXPECT_EQ(ReadFileText(s.fl + "/Plugins/Fruity/Effects/Velarion AI Bridge/Velarion AI Bridge_x64.dll"),
            "second layout");
  EXPECT_EQ(InstallFlBridge(s.View(), s.Resources(), s.m.tmp / "x").error(),
            "Unknown installation path: " + s.m.tmp / "x");
}

TEST(InstallReaperExtension, EqualBytesAreLeftAloneOthersReplaced) {
  Detected s;
  std::string installed = s.reaper_res + "/UserPlugins/reaper_velarion.dll";
  WriteFile(s.res + "/reaper_velarion/reaper_velarion.dll", "extension v2");
  WriteFile(installed, "extension v2");
  // A modification time far in the past makes a rewrite visible: writing equal bytes again would
  // set it to the present. Together with the inode this rules out both an in-place write and a
  // swap.
  struct utimbuf old_times {
    1000000000, 1000000000
  };
  ASSERT_EQ(::utime(installed.c_str(), &old_times), 0);
  ino_t before = Inode(installed);
  ASSERT_TRUE(InstallReaperExtension(s.View(), s.Resources(), s.reaper_res).ok());
  struct stat st {};
  ::stat(installed.c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(Inode(installed), before);

  // Both texts are 12 bytes long, so a comparison by size would wrongly take them as equal. The
  // contents have to be read.
  WriteFile(installed, "extension v1");  // same size, other bytes
  ASSERT_TRUE(InstallReaperExtension(s.View(), s.Resources(), s.reaper_res).ok());
  EXPECT_EQ(ReadFileText(installed), "extension v2");
  EXPECT_NE(Inode(installed), before);

  // The installed copy is up to date at this point, yet the missing resource is still reported, so
  // an existing install does not hide it.
  fs::remove(s.res + "/reaper_velarion/reaper_velarion.dll");
  EXPECT_EQ(InstallReaperExtension(s.View(), s.Resources(), s.reaper_res).error(),
            "reaper_velarion.dll not found in " + s.res);
  EXPECT_EQ(InstallReaperExtension(s.View(), s.Resources(), s.m.tmp / "x").error(),
            "Unknown installation path: " + s.m.tmp / "x");
}

// REAPER for Windows in the Wine prefix loads only DLLs; a native REAPER only Linux
// libraries. Each gets its own file, and a resource folder without it says which is
// missing instead of copying the other kind.
TEST(InstallReaperExtension, WindowsReaperGetsTheDllNativeReaperTheSharedLibrary) {
  // The two rows mirror each other: file is what the REAPER of that row loads, and other is the
  // kind that must not be copied to it.
  struct Case {
    const char* name;
    bool native;
    const char* file;
    const char* other;
  } cases[] = {
      {"REAPER for Windows under Wine", false, "reaper_velarion.dll", "reaper_velarion.so"},
      {"native Linux REAPER", true, "reaper_velarion.so", "reaper_velarion.dll"},
  };
  for (const auto& c : cases) {
    Machine m;
    std::string res = m.tmp / "resources";
    std::string reaper_res;
    if (c.native) {
      // The native program is marked executable with mode 0755, and its resource folder is under
      // .config in the home, not under APPDATA as for the Windows one.
      m.Touch(m.env["HOME"] + "/opt/REAPER/reaper", 0755);
      reaper_res = m.env["HOME"] + "/.config/REAPER";
    } else {
      m.Touch(m.env["ProgramFiles"] + "/REAPER (x64)/reaper.exe");
      reaper_res = m.env["APPDATA"] + "/REAPER";
    }
    ResourceLocator loc{res, std::nullopt, ""};
    // At first only the wrong kind is shipped. The call must fail with the name of the right file
    // and leave the wrong one out of UserPlugins.
    WriteFile(res + "/reaper_velarion/" + c.other, "the other kind");
    EXPECT_EQ(InstallReaperExtension(m.View(), loc, reaper_res).error(), std::string(c.file) + " not found in " + res)
        << c.name;
    EXPECT_FALSE(fs::exists(reaper_res + "/UserPlugins/" + c.other)) << c.name;

    WriteFile(res + "/reaper_velarion/" + c.file, "extension");
    Status st = InstallReaperExtension(m.View(), loc, reaper_res);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error();
    EXPECT_EQ(ReadFileText(reaper_res + "/UserPlugins/" + c.file), "extension") << c.name;
    // Both kinds are in the resource folder by now, so this checks that a successful install takes
    // just the matching one.
    EXPECT_FALSE(fs::exists(reaper_res + "/UserPlugins/" + c.other)) << c.name;
  }
}

TEST(InstallFlScript, CopiesTheScriptAndNamesTheResourceFolderWhenItLacksIt) {
  Detected s;
  // With the folder present but empty, the lookup of Velarion_FL succeeds and the failure comes
  // from the script inside it. That is why the message names the subfolder and not res itself.
  MakeDirs(s.res + "/Velarion_FL");
  EXPECT_EQ(InstallFlScript(s.View(), s.Resources(), s.fl_scripts).error(),
            "device_Velarion.py not found in " + s.res + "/Velarion_FL");
  WriteFile(s.res + "/Velarion_FL/device_Velarion.py", "# name=Velarion\n");
  ASSERT_TRUE(InstallFlScript(s.View(), s.Resources(), s.fl_scripts).ok());
  // The script goes into a Velarion subfolder of the Hardware folder, not directly into the folder
  // that was passed.
  EXPECT_EQ(ReadFileText(s.fl_scripts + "/Velarion/device_Velarion.py"), "# name=Velarion\n");
  EXPECT_EQ(InstallFlScript(s.View(), s.Resources(), s.m.tmp / "x").error(),
            "Unknown installation path: " + s.m.tmp / "x");
}

// The .amxd device is required and its .js script is optional: the first install succeeds without
// the script, and a repeated one adds it once it is shipped.
TEST(InstallM4lVstBridge, DeviceAloneOrWithItsScript) {
  Detected s;
  std::string target = s.library + "/Presets/Audio Effects/Max Audio Effect";
  MakeDirs(s.res + "/Velarion_M4L_VST");
  EXPECT_EQ(InstallM4lVstBridge(s.View(), s.Resources(), s.library).error(),
            "Velarion_VST.amxd not found in " + s.res + "/Velarion_M4L_VST");
  WriteFile(s.res + "/Velarion_M4L_VST/Velarion_VST.amxd", "device");
  ASSERT_TRUE(InstallM4lVstBridge(s.View(), s.Resources(), s.library).ok());
  EXPECT_EQ(ReadFileText(target + "/Velarion_VST.amxd"), "device");
  EXPECT_FALSE(fs::exists(target + "/vst_bridge.js"));
  WriteFile(s.res + "/Velarion_M4L_VST/vst_bridge.js", "script");
  ASSERT_TRUE(InstallM4lVstBridge(s.View(), s.Resources(), s.library).ok());
  EXPECT_EQ(ReadFileText(target + "/vst_bridge.js"), "script");
  EXPECT_EQ(InstallM4lVstBridge(s.View(), s.Resources(), s.m.tmp / "x").error(),
            "Unknown installation path: " + s.m.tmp / "x");
}

TEST(ReplaceFile, AnOpenOldFileKeepsItsBytes) {
  Machine m;
  WriteFile(m.tmp / "new", "fresh");
  WriteFile(m.tmp / "lib.so", "loaded");
  // Stands for a program that has the library loaded. The handle is opened before the replacement,
  // so it refers to the old file.
  FILE* held = std::fopen((m.tmp / "lib.so").c_str(), "rb");
  ASSERT_TRUE(held);
  ASSERT_TRUE(ReplaceFile(m.tmp / "new", m.tmp / "lib.so").ok());
  char buf[16] = {};
  // Reading after the replacement still gives the 6 bytes of "loaded", because the name was moved
  // to a new file and the open one was left as it was. Truncating and rewriting the old file would
  // show up here.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, held), 6u);
  EXPECT_EQ(std::string(buf), "loaded");
  std::fclose(held);
  EXPECT_EQ(ReadFileText(m.tmp / "lib.so"), "fresh");
  // A missing source must not leave an empty or partial target behind.
  EXPECT_EQ(ReplaceFile(m.tmp / "missing", m.tmp / "x").error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(m.tmp / "x"));
}

TEST(CopyDirRecursive, ErrorsNameTheFailingPath) {
  Machine m;
  EXPECT_EQ(CopyDirRecursive(m.tmp / "none", m.tmp.path()).error(),
            "Cannot read " + m.tmp / "none" + ": No such file or directory (os error 2)");
  WriteFile(m.tmp / "src/sub", "file");
  // The clash is one a copy cannot resolve, as a file cannot replace a folder that has something
  // in it.
  MakeDirs(m.tmp / "dst/sub/inner");  // a folder where the source has a file
  auto st = CopyDirRecursive(m.tmp / "src", m.tmp / "dst");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix. The system's own wording after the path is left
  // open, since it depends on how the copy fails.
  EXPECT_EQ(st.error().rfind("Cannot copy " + m.tmp / "src/sub: ", 0), 0u) << st.error();
}

}  // namespace
}  // namespace velarion::desktop::installer
