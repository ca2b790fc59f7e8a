/*
 * Checks the view of the machine against small fixture trees in temporary folders and variables
 * given by hand, so the answers don't depend on the environment the tests run in. A test lays out
 * its files, builds a view with Fixture or from a FixedEnvironment it keeps hold of, and compares
 * what the view reports. Missing things are expected as std::nullopt, which is kept apart from an
 * empty answer.
 */
#include "system/system_view.h"

#include <gtest/gtest.h>

#include <memory>

#include "system/testing/temp_dir.h"

namespace velarion::desktop::system {
namespace {

using testing::TempDir;
using testing::WriteFile;

// USER picks the folder under drive_c/users, which is how APPDATA and USERPROFILE are found
// without their variables. ProgramData is set, so its value comes back as given and no folder in
// the prefix is needed.
TEST(SystemView, KnownFoldersComeFromTheEnvironmentElseTheWinePrefix) {
  TempDir tmp;
  std::string prefix = tmp / "prefix";
  testing::MakeDirs(prefix + "/drive_c/users/ann/AppData/Roaming");
  testing::MakeDirs(prefix + "/drive_c/Program Files");
  auto sys = SystemView::Fixture({{"WINEPREFIX", prefix}, {"USER", "ann"}, {"ProgramData", "/data"}});
  EXPECT_EQ(sys.Folder("APPDATA"), prefix + "/drive_c/users/ann/AppData/Roaming");
  EXPECT_EQ(sys.Folder("USERPROFILE"), prefix + "/drive_c/users/ann");
  EXPECT_EQ(sys.Folder("ProgramFiles"), prefix + "/drive_c/Program Files");
  EXPECT_EQ(sys.Folder("ProgramData"), "/data");
  EXPECT_EQ(sys.Folder("ProgramFiles(x86)"), std::nullopt);  // not in the prefix
  EXPECT_EQ(sys.Folder("PATH"), std::nullopt);
}

TEST(SystemView, WinePrefixDefaultsToDotWineInHome) {
  auto sys = SystemView::Fixture({{"HOME", "/home/ann"}});
  EXPECT_EQ(sys.WinePrefix(), "/home/ann/.wine");
  // A WINEPREFIX that is set but empty counts as unset, so the default under HOME applies.
  EXPECT_EQ(SystemView::Fixture({{"HOME", "/h"}, {"WINEPREFIX", ""}}).WinePrefix(), "/h/.wine");
}

// A path variable quoted where it is set ("~/res" in a desktop file) reaches the application
// with its "~" unexpanded; every path read from the environment takes it as the home folder,
// as a shell does, and leaves "~user" as written.
TEST(SystemView, PathVariablesReadALeadingTildeAsTheHomeFolder) {
  TempDir tmp;
  std::string home = tmp / "home";
  testing::MakeDirs(home + "/p/drive_c/Program Files");
  // The value is what the environment holds and want is the path after expansion. Only a leading
  // "~" that stands alone or comes before a slash is replaced; a trailing slash and a later "~"
  // stay.
  struct Case {
    const char* variable;
    std::string value;
    std::string want;
  } cases[] = {
      {"WINEPREFIX", "~/p", home + "/p"},
      {"WINEPREFIX", "~", home},
      {"ProgramData", "~/data/", home + "/data/"},
      {"APPDATA", "~nobody/a", "~nobody/a"},
      {"VELARION_RESOURCE_DIR", "~/res", home + "/res"},
      {"XDG_CONFIG_HOME", "/etc/x~", "/etc/x~"},
  };
  for (const auto& c : cases) {
    auto env = std::make_shared<FixedEnvironment>();
    // HOME and the home field name the same folder, so the expected path holds whichever of the
    // two a reader consults.
    env->vars = {{"HOME", home}, {c.variable, c.value}};
    env->home = home;
    SystemView sys(env);
    EXPECT_EQ(sys.EnvPath(c.variable), c.want) << c.variable << "=" << c.value;
    // PathVariable and the view's EnvPath must agree, as callers may read the same variable
    // through either.
    EXPECT_EQ(PathVariable(*env, c.variable), c.want) << c.variable << "=" << c.value;
    if (std::string(c.variable) == "WINEPREFIX") {
      EXPECT_EQ(sys.WinePrefix(), c.want) << c.value;
    }
    if (std::string(c.variable) == "ProgramData" || std::string(c.variable) == "APPDATA") {
      EXPECT_EQ(sys.Folder(c.variable), c.want) << c.value;
    }
  }
  // The known folders under a prefix named with "~".
  auto sys = SystemView::Fixture({{"HOME", home}, {"WINEPREFIX", "~/p"}});
  // The folder is reported only when it exists, so this passes only if "~" is expanded before the
  // disk is checked.
  EXPECT_EQ(sys.Folder("ProgramFiles"), home + "/p/drive_c/Program Files");
}

// The view reads the same Environment object the shell is handed, not a copy of its own.
TEST(SystemView, ReadsTheEnvironmentItIsHanded) {
  auto env = std::make_shared<FixedEnvironment>();
  env->vars = {{"HOME", "/home/ann"}, {"WINEPREFIX", "/p"}, {"EMPTY", ""}};
  SystemView sys(env);
  EXPECT_EQ(sys.WinePrefix(), "/p");
  EXPECT_EQ(sys.Env("EMPTY"), std::nullopt);  // set but empty counts as unset
  EXPECT_EQ(sys.Env("UNSET"), std::nullopt);
  // The test still shares the object with the view, so a prefix remembered at construction would
  // show up here as the old "/p".
  env->vars.erase("WINEPREFIX");
  EXPECT_EQ(sys.WinePrefix(), "/home/ann/.wine");
}

TEST(SystemView, WindowsPathsMapIntoDosdevices) {
  auto sys = SystemView::Fixture({{"WINEPREFIX", "/p"}});
  // A path is mapped only when its drive letter is followed by a slash, a backslash or nothing.
  // The letter is lowered and backslashes turn into slashes; "C:relative" and "relative\x" come
  // back untouched, backslash included.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Program Files\\REAPER (x64)", "/p/dosdevices/c:/Program Files/REAPER (x64)"},
      {"d:/Music", "/p/dosdevices/d:/Music"},
      {"Z:", "/p/dosdevices/z:"},
      {"relative\\x", "relative\\x"},
      {"/already/unix", "/already/unix"},
      {"C:relative", "C:relative"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sys.UnixPath(c.in), c.want) << c.in;
}

TEST(SystemView, ReadsTheRegistryOfThePrefixAfresh) {
  TempDir tmp;
  auto sys = SystemView::Fixture({{"WINEPREFIX", tmp.path()}});
  // Neither registry file exists yet, and that reads as no value. The same view must then see the
  // files written below.
  EXPECT_EQ(sys.RegistryText(Hive::kLocalMachine, "Software\\REAPER", ""), std::nullopt);
  WriteFile(tmp / "system.reg", "WINE REGISTRY Version 2\n\n[Software\\\\REAPER] 1\n@=\"C:\\\\R\"\n");
  WriteFile(tmp / "user.reg", "WINE REGISTRY Version 2\n\n[Software\\\\REAPER] 1\n@=\"C:\\\\U\"\n");
  // The key is stored as "Software" and asked for as "SOFTWARE", so lookup ignores case. Doubled
  // backslashes in the file are its escaping and come back single.
  EXPECT_EQ(sys.RegistryText(Hive::kLocalMachine, "SOFTWARE\\REAPER", ""), "C:\\R");
  EXPECT_EQ(sys.RegistryText(Hive::kCurrentUser, "SOFTWARE\\REAPER", ""), "C:\\U");
  // Only Software\REAPER has a section in the file; its parent counts as an existing key all the
  // same.
  EXPECT_TRUE(sys.RegistryHasKey(Hive::kCurrentUser, "Software"));
}

TEST(SystemView, FindsProgramsOnItsOwnPath) {
  TempDir tmp;
  WriteFile(tmp / "a/tool", "#!/bin/sh\n", 0644);  // not executable: passed over
  WriteFile(tmp / "b/tool", "#!/bin/sh\n", 0755);
  // The "/" of TempDir binds tighter than "+", so this gives the two full folder paths with a
  // colon between them.
  auto sys = SystemView::Fixture({{"PATH", tmp / "a" + ":" + tmp / "b"}});
  EXPECT_EQ(sys.FindOnPath("tool"), tmp / "b/tool");
  EXPECT_EQ(sys.FindOnPath("missing"), std::nullopt);
  EXPECT_EQ(SystemView::Fixture({{"PATH", tmp / "a"}}).FindOnPath("tool"), std::nullopt);
}

TEST(SystemView, ListsAndReadsWithinLimits) {
  TempDir tmp;
  WriteFile(tmp / "d/f", "12345");
  auto sys = SystemView::Fixture({});
  EXPECT_EQ(sys.ListDir(tmp / "d"), (std::vector<std::string>{"f"}));
  EXPECT_EQ(sys.ListDir(tmp / "none"), std::nullopt);
  EXPECT_EQ(sys.ReadFile(tmp / "d/f", 5), "12345");
  // The limit is inclusive and never truncates: five bytes pass a limit of 5, while a limit of 4
  // gives nothing at all.
  EXPECT_EQ(sys.ReadFile(tmp / "d/f", 4), std::nullopt);
  EXPECT_EQ(sys.ReadFile(tmp / "d", 100), std::nullopt);
  EXPECT_TRUE(sys.IsDir(tmp / "d"));
  EXPECT_FALSE(sys.IsDir(tmp / "d/f"));
  EXPECT_TRUE(sys.Exists(tmp / "d/f"));
  EXPECT_FALSE(sys.Exists(""));
}

TEST(SystemView, JoinPathUsesOneSlash) {
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("/a", "b c"), "/a/b c");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

}  // namespace
}  // namespace velarion::desktop::system
