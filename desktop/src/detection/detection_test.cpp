/*
 * Runs the detection code against made-up machines, each with its own registry entries,
 * environment and files, and compares the records that come back. A test first sets up the
 * machine, then takes a view of it and passes that view to the function under test. Expected paths
 * are built from the same machine, since its folders differ from run to run. Many cases put
 * competing sources side by side, so that the order of the search is proved and not just its
 * success. The tests for FL Studio and Ableton also pin the order of the records.
 */
#include "detection/detection.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "detection/testing_fixture.h"
#include "system/testing/pe_fixture.h"

namespace velarion::desktop::detection {
namespace {

using testing::Machine;

// Both hives name a folder with a real reaper.exe, so 7.22 and not 6.80 proves that the machine's
// entry is preferred and not merely the one that works. The version is read from the executable,
// which is why the fixture writes one with a product version.
TEST(DetectReaper, RegistryOfTheMachineWinsOverTheUsersAndReadsTheVersion) {
  Machine m;
  m.SystemReg({{"Software\\REAPER", {{"", "C:\\Program Files\\REAPER (x64)"}}}});
  m.UserReg({{"Software\\REAPER", {{"", "C:\\Other"}}}});
  ASSERT_TRUE(desktop::testing::WritePeWithProductVersion(m.C("Program Files/REAPER (x64)/reaper.exe"), 7, 22));
  desktop::testing::WritePeWithProductVersion(m.C("Other/reaper.exe"), 6, 80);
  auto found = DetectReaper(m.View());
  ASSERT_TRUE(found.ok()) << found.error();
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(ToJson(*found).dump(), Json::array({Json{{"version", "7.22"},
                                                     {"install_path", m.C("Program Files/REAPER (x64)")},
                                                     {"resource_path", m.env["APPDATA"] + "/REAPER"}}})
                                       .dump());
}

TEST(DetectReaper, SourcesInOrder) {
  // `setup` prepares the machine and `want` then builds the expected record from it. Both take the
  // Machine because the paths are known only once it exists.
  struct Case {
    const char* name;
    std::function<void(Machine&)> setup;
    std::function<ReaperInstall(Machine&)> want;  // version "" and no paths means: not found
  } cases[] = {
      {"version x.0 is the major alone",
       [](Machine& m) {
         m.SystemReg({{"Software\\REAPER", {{"", "C:\\R"}}}});
         desktop::testing::WritePeWithProductVersion(m.C("R/reaper.exe"), 7, 0);
       },
       [](Machine& m) {
         return ReaperInstall{"7", m.C("R"), m.env["APPDATA"] + "/REAPER"};
       }},
      {"machine key without reaper.exe falls to the user's",
       [](Machine& m) {
         // The folder C:\Gone is not created, so the machine's entry leads nowhere and the user's
         // is used. A file made by Touch has no version resource, hence the empty version.
         m.SystemReg({{"Software\\REAPER", {{"", "C:\\Gone"}}}});
         m.UserReg({{"Software\\REAPER", {{"", "C:\\U"}}}});
         m.Touch(m.C("U/reaper.exe"));
       },
       [](Machine& m) {
         return ReaperInstall{"", m.C("U"), m.env["APPDATA"] + "/REAPER"};
       }},
      {"x64 folder before the plain one",
       [](Machine& m) {
         // Both folders exist, so the result shows which is preferred and not just which is
         // present.
         m.Touch(m.env["ProgramFiles"] + "/REAPER/reaper.exe");
         m.Touch(m.env["ProgramFiles"] + "/REAPER (x64)/reaper.exe");
       },
       [](Machine& m) {
         return ReaperInstall{"", m.env["ProgramFiles"] + "/REAPER (x64)", m.env["APPDATA"] + "/REAPER"};
       }},
      {"native build only when Wine has none",
       [](Machine& m) {
         // The mode matters: the native build is recognised by an executable file named "reaper",
         // and the case with 0644 below shows the opposite.
         m.Touch(m.env["HOME"] + "/opt/REAPER/reaper", 0755);
         m.env["XDG_CONFIG_HOME"] = m.tmp / "xdg";
       },
       [](Machine& m) {
         return ReaperInstall{"", m.env["HOME"] + "/opt/REAPER", m.tmp / "xdg/REAPER"};
       }},
      {"native resource folder defaults to ~/.config",
       [](Machine& m) { m.Touch(m.env["HOME"] + "/opt/REAPER/reaper", 0755); },
       [](Machine& m) {
         return ReaperInstall{"", m.env["HOME"] + "/opt/REAPER", m.env["HOME"] + "/.config/REAPER"};
       }},
      {"native file that is not executable is no installation",
       [](Machine& m) { m.Touch(m.env["HOME"] + "/opt/REAPER/reaper", 0644); },
       [](Machine&) { return ReaperInstall{}; }},
      {"no APPDATA and no prefix folder: empty resource path",
       [](Machine& m) {
         // With the variable gone and no user folder in the prefix there is nothing to derive the
         // resource path from. The installation is reported all the same.
         m.env.erase("APPDATA");
         m.Touch(m.env["ProgramFiles"] + "/REAPER/reaper.exe");
       },
       [](Machine& m) {
         return ReaperInstall{"", m.env["ProgramFiles"] + "/REAPER", ""};
       }},
      {"APPDATA falls back to the prefix's roaming folder",
       [](Machine& m) {
         m.env.erase("APPDATA");
         // The user name selects the folder under drive_c/users, where the roaming folder must
         // exist to be used.
         m.env["USER"] = "ann";
         desktop::testing::MakeDirs(m.prefix + "/drive_c/users/ann/AppData/Roaming");
         m.Touch(m.env["ProgramFiles"] + "/REAPER/reaper.exe");
       },
       [](Machine& m) {
         return ReaperInstall{"", m.env["ProgramFiles"] + "/REAPER",
                              m.prefix + "/drive_c/users/ann/AppData/Roaming/REAPER"};
       }},
      {"nothing anywhere", [](Machine&) {}, [](Machine&) { return ReaperInstall{}; }},
  };
  for (const auto& c : cases) {
    // A fresh machine for each case keeps registry entries and files from leaking into the next.
    Machine m;
    c.setup(m);
    // Must follow `setup`, which may change the environment entries that `want` reads.
    ReaperInstall want = c.want(m);
    auto found = DetectReaper(m.View());
    if (want.install_path.empty()) {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.error(), "No REAPER installation found") << c.name;
      continue;
    }
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error();
    ASSERT_EQ(found->size(), 1u) << c.name;
    // The comparison goes through JSON, which leaves out `native`. The expected records for native
    // builds can therefore keep the default false.
    EXPECT_EQ(ToJson((*found)[0]), ToJson(want)) << c.name;
  }
}

// Writes below APPDATA, so that variable must still be set when this is called.
void WriteLibraryCfg(Machine& m, const std::string& folder, const std::string& content) {
  desktop::testing::WriteFile(m.env["APPDATA"] + "/Ableton/" + folder + "/Preferences/Library.cfg", content);
}

// `project` is put in without XML escaping. The nesting mirrors a preferences file, though the
// search relies on just the UserLibrary tag and the ProjectPath value after it.
std::string Cfg(const std::string& project) {
  return "<?xml version=\"1.0\"?>\n<Ableton>\n<ContentLibrary>\n<UserLibrary>\n<LibraryProject>\n"
         "<ProjectPath Value=\"" +
         project + "\" />\n</LibraryProject>\n</UserLibrary>\n</ContentLibrary>\n</Ableton>\n";
}

// The versions are tried as 13.0, 12.1.10, 12.1.5 and 9.7.7. The first is not UTF-8 and the second
// has no closing quote, so both are passed over; 12.1.5 gives D:\Music, and 9.7.7 is not reached.
// Drive D: is expected under the prefix's dosdevices folder.
TEST(FindAbletonInstalls, UserLibraryComesFromTheNewestLiveVersion) {
  Machine m;
  WriteLibraryCfg(m, "Live 9.7.7", Cfg("C:\\Old"));
  WriteLibraryCfg(m, "Live 12.1.5", Cfg("D:\\Music"));
  WriteLibraryCfg(m, "Live 12.1.10", "<UserLibrary><ProjectPath Value=\"C:\\Broken");  // no closing quote
  WriteLibraryCfg(m, "Live 13.0", "\xff\xfe not UTF-8 <UserLibrary><ProjectPath Value=\"C:\\Bad\"");
  desktop::testing::MakeDirs(m.env["APPDATA"] + "/Ableton/Live");  // too short a name
  EXPECT_EQ(AbletonUserLibrary(m.View()), m.prefix + "/dosdevices/d:/Music/User Library");
}

TEST(FindAbletonInstalls, UserLibraryFallsBackToTheProfile) {
  Machine m;
  EXPECT_EQ(AbletonUserLibrary(m.View()), m.env["USERPROFILE"] + "/Documents/Ableton/User Library");
  // With both variables gone and no user folder in the prefix, neither source can be worked out
  // and the result is empty rather than an error.
  m.env.erase("USERPROFILE");
  m.env.erase("APPDATA");
  EXPECT_EQ(AbletonUserLibrary(m.View()), "");
}

// Text order would put "Live 9.7.7" first when descending, because "9" is greater than "1". The
// list also holds a version that begins another (12.1 and 12.1.5) and two names with equal
// numbers, where the longer "Beta" name comes first.
TEST(FindAbletonInstalls, LiveFoldersSortByVersionNumber) {
  std::vector<std::string> names = {"Live 9.7.7", "Live 12.1.5",      "Live 11.3.21",
                                    "Live 12.1",  "Live 12.1.5 Beta", "Live 10"};
  std::sort(names.begin(), names.end(), NewerLiveFolderFirst);
  EXPECT_EQ(names, (std::vector<std::string>{"Live 12.1.5 Beta", "Live 12.1.5", "Live 12.1", "Live 11.3.21", "Live 10",
                                             "Live 9.7.7"}));
}

// Each dropped subkey fails for its own reason: "Lx" is too short, "Other" has the wrong prefix,
// and "LiveNoDefault" has a named value but no default one. "LiveBeta" is kept although its folder
// does not exist, since registry entries for Ableton are taken without a look at the disk.
TEST(FindAbletonInstalls, RegistrySubkeysInFileOrderFromBothHives) {
  Machine m;
  m.SystemReg({{"Software\\Ableton\\Live 12 Suite", {{"", "C:\\ProgramData\\Ableton\\Live 12 Suite"}}},
               {"Software\\Ableton\\Lx", {{"", "C:\\Short"}}},
               {"Software\\Ableton\\Other", {{"", "C:\\Other"}}},
               {"Software\\Ableton\\LiveNoDefault", {{"Named", "C:\\X"}}},
               {"Software\\Ableton\\LiveBeta", {{"", "C:\\Deleted"}}}});
  m.UserReg({{"Software\\Ableton\\Live 11 Standard", {{"", "C:\\Users\\Live 11"}}}});
  // Folders that the probe would find are not looked at once the registry gave records.
  desktop::testing::MakeDirs(m.env["ProgramData"] + "/Ableton/Live 12 Lite");
  auto found = FindAbletonInstalls(m.View());
  std::string lib = m.env["USERPROFILE"] + "/Documents/Ableton/User Library";
  std::string a = m.C("ProgramData/Ableton/Live 12 Suite"), b = m.C("Deleted"), c = m.C("Users/Live 11");
  // The machine's records come first, in the order they were written, and the user's follow.
  EXPECT_EQ(ToJson(found),
            Json::array({ToJson(AbletonInstall{"12 Suite", a, a + "/Resources/MIDI Remote Scripts", lib}),
                         ToJson(AbletonInstall{"LiveBeta", b, b + "/Resources/MIDI Remote Scripts", lib}),
                         ToJson(AbletonInstall{"11 Standard", c, c + "/Resources/MIDI Remote Scripts", lib})}));
}

// The folders are made in another order than the one expected. ProgramFiles is searched before
// ProgramData, so Live 11 Intro leads although a Live 12 exists; within ProgramData, 12 comes
// before 11.
TEST(FindAbletonInstalls, StandardFoldersWhenTheRegistryHasNone) {
  Machine m;
  desktop::testing::MakeDirs(m.env["ProgramData"] + "/Ableton/Live 11 Lite");
  desktop::testing::MakeDirs(m.env["ProgramData"] + "/Ableton/Live 12 Suite");
  desktop::testing::MakeDirs(m.env["ProgramFiles"] + "/Ableton/Live 11 Intro");
  auto found = FindAbletonInstalls(m.View());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].install_path, m.env["ProgramFiles"] + "/Ableton/Live 11 Intro");
  EXPECT_EQ(found[1].install_path, m.env["ProgramData"] + "/Ableton/Live 12 Suite");
  EXPECT_EQ(found[1].version, "12");
  EXPECT_EQ(found[2].version, "11");
  // The temporary Machine lives until the end of the whole statement, so its view stays usable
  // during the call.
  EXPECT_EQ(DetectAbleton(Machine().View()).error(), "No Ableton Live installation found");
}

// The main key's default value gives "FL Studio", whose name has no version, and its InstallPath
// is then not read. Subkey "21" names one folder twice and gives one record, "Empty" points to a
// folder without FL Studio, and "2024" has just the named value. The shared path comes last and
// takes its version from the folder name "Shared".
TEST(DetectFlStudio, RecordsFromKeysSubkeysSharedPathAndFolders) {
  Machine m;
  // The files alternate between FL64.exe and FL.exe, since either one marks an installation.
  m.Touch(m.C("FL/FL Studio/FL64.exe"));
  m.Touch(m.C("FL/FL Studio 21/FL.exe"));
  m.Touch(m.C("FL/FL Studio 2024/FL64.exe"));
  m.Touch(m.C("FL/Shared/FL64.exe"));
  m.SystemReg(
      {{"Software\\Image-Line\\FL Studio", {{"", "C:\\FL\\FL Studio"}, {"InstallPath", "C:\\FL\\FL Studio 21"}}},
       {"Software\\Image-Line\\FL Studio\\21", {{"", "C:\\FL\\FL Studio 21"}, {"InstallPath", "C:\\FL\\FL Studio 21"}}},
       {"Software\\Image-Line\\FL Studio\\Empty", {{"", "C:\\Nothing"}}},
       {"Software\\Image-Line\\FL Studio\\2024", {{"InstallPath", "C:\\FL\\FL Studio 2024"}}},
       {"Software\\Image-Line\\Shared\\Paths\\FL Studio", {{"", "C:\\FL\\Shared"}}}});
  m.Touch(m.env["ProgramFiles"] + "/Image-Line/FL Studio 2025/FL64.exe");  // not probed: the registry gave records
  auto found = DetectFlStudio(m.View());
  ASSERT_TRUE(found.ok()) << found.error();
  std::string dir = m.env["USERPROFILE"] + "/Documents/Image-Line/FL Studio/Settings/Hardware";
  EXPECT_EQ(ToJson(*found), Json::array({ToJson(FlStudioInstall{"Unknown", m.C("FL/FL Studio"), dir}),
                                         ToJson(FlStudioInstall{"21", m.C("FL/FL Studio 21"), dir}),
                                         ToJson(FlStudioInstall{"2024", m.C("FL/FL Studio 2024"), dir}),
                                         ToJson(FlStudioInstall{"Shared", m.C("FL/Shared"), dir})}));
}

// The main key has no values of its own here, so the record must come from the subkey. The default
// value adds the folder, and InstallPath then finds it already listed.
TEST(DetectFlStudio, OneSubkeyWithBothValuesNamingOneFolderIsOneRecord) {
  Machine m;
  m.Touch(m.C("Program Files/Image-Line/FL Studio 21/FL64.exe"));
  m.SystemReg({{"Software\\Image-Line\\FL Studio\\21",
                {{"", "C:\\Program Files\\Image-Line\\FL Studio 21"},
                 {"InstallPath", "C:\\Program Files\\Image-Line\\FL Studio 21"}}}});
  auto found = DetectFlStudio(m.View());
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].version, "21");
}

// Without registry records every "FL Studio*" folder of Image-Line's in either Program Files
// that holds FL Studio is found, whatever version its name carries, the newest first.
TEST(DetectFlStudio, StandardFoldersOnlyWithoutRegistryRecords) {
  // Both Program Files folders are filled, because the sort works within each: the 21 in the x86
  // folder comes after the folder without a version in the first.
  Machine m;
  const std::string pf = m.env["ProgramFiles"] + "/Image-Line/";
  const std::string pf86 = m.env["ProgramFiles(x86)"] + "/Image-Line/";
  for (const std::string& exe : {pf + "FL Studio 21/FL64.exe", pf + "FL Studio/FL.exe", pf + "FL Studio 2025/FL64.exe",
                                 pf + "FL Studio 20.8/FL.exe", pf86 + "FL Studio 21/FL.exe"}) {
    m.Touch(exe);
  }
  m.Touch(pf + "FL Studio 2024/readme.txt");  // no FL Studio in it
  m.Touch(pf + "Deckadance/FL64.exe");        // not an FL Studio folder
  auto found = DetectFlStudio(m.View());
  ASSERT_TRUE(found.ok()) << found.error();
  // Holds path and version in the order found, so one comparison covers the set of records, their
  // versions and their order.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : *found) got.emplace_back(r.install_path, r.version);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{pf + "FL Studio 2025", "2025"},
                                                                   {pf + "FL Studio 21", "21"},
                                                                   {pf + "FL Studio 20.8", "20.8"},
                                                                   {pf + "FL Studio", "Unknown"},
                                                                   {pf86 + "FL Studio 21", "21"}}));
  EXPECT_EQ(DetectFlStudio(Machine().View()).error(), "No FL Studio installation found");
}

// Covers a trailing slash, a name without a version, the ".app" ending, an empty path and a name
// that does not follow the pattern. The empty path and the bare "FL Studio" both end as "Unknown",
// by different ways: the first leaves no text, the second is compared by name.
TEST(FlVersionFromPath, FolderNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"/x/FL Studio 2025", "2025"},
               {"/x/FL Studio 21/", "21"},
               {"/x/FL Studio", "Unknown"},
               {"/x/FL Studio 20.app", "20"},
               {"", "Unknown"},
               {"/x/Custom Name", "Custom Name"}};
  for (const auto& c : cases) EXPECT_EQ(FlVersionFromPath(c.in), c.want) << c.in;
}

// Three folders differ in one respect each: `full` passes everything, `no_exe` lacks a fitting
// executable, and `unnamed` is valid but has no version in its name. A fourth path does not exist.
TEST(ValidateAbletonPath, ChecksVersionAndScriptsFolder) {
  Machine m;
  std::string full = m.tmp / "Ableton Live 12 Suite";
  desktop::testing::MakeDirs(full + "/Resources/MIDI Remote Scripts");
  // Upper case and the Program subfolder together show that the name is matched without regard to
  // case and that the second place is searched.
  m.Touch(full + "/Program/ABLETON LIVE 12.EXE");
  std::string no_exe = m.tmp / "Live 11 Lite";
  desktop::testing::MakeDirs(no_exe + "/Resources/MIDI Remote Scripts");
  // An .exe file is there, but its name does not begin with "Ableton Live", so the last check must
  // fail.
  m.Touch(no_exe + "/Live.exe");
  // The two spaces matter: taking out "Live " leaves " Suite", which is removed as a whole, so
  // nothing remains.
  std::string unnamed = m.tmp / "Live  Suite";
  desktop::testing::MakeDirs(unnamed + "/Resources/MIDI Remote Scripts");
  m.Touch(unnamed + "/Ableton Live 12 Suite.exe");
  auto sys = m.View();

  auto v = ValidateAbletonPath(sys, full);
  EXPECT_EQ(ToJson(v).dump(),
            Json({{"valid", true},
                  {"version", "12"},
                  {"install_path", full},
                  {"remote_scripts_path", full + "/Resources/MIDI Remote Scripts"},
                  {"checks", Json::array({Json{{"name", "Directory exists"}, {"passed", true}},
                                          Json{{"name", "Resources folder"}, {"passed", true}},
                                          Json{{"name", "MIDI Remote Scripts folder"}, {"passed", true}},
                                          Json{{"name", "Ableton Live executable"}, {"passed", true}}})}})
                .dump());
  auto n = ValidateAbletonPath(sys, no_exe);
  EXPECT_FALSE(n.valid);
  // The folder name would give "11", but a version is worked out for valid folders alone.
  EXPECT_EQ(n.version, std::nullopt);
  EXPECT_EQ(n.remote_scripts_path, no_exe + "/Resources/MIDI Remote Scripts");
  // Index 2 is the scripts folder and index 3 the executable, so reordering the checks breaks
  // these lines.
  EXPECT_TRUE(n.checks[2].passed);
  EXPECT_FALSE(n.checks[3].passed);
  auto u = ValidateAbletonPath(sys, unnamed);
  EXPECT_TRUE(u.valid);
  EXPECT_EQ(u.version, std::nullopt);  // nothing is left of the folder name
  // For a path that does not exist the optional fields become null and all checks fail, yet the
  // path itself is handed back as given.
  auto missing = ValidateAbletonPath(sys, m.tmp / "nope");
  EXPECT_EQ(ToJson(missing)["version"], nullptr);
  EXPECT_EQ(ToJson(missing)["remote_scripts_path"], nullptr);
  EXPECT_EQ(missing.install_path, m.tmp / "nope");
  for (const auto& c : missing.checks) EXPECT_FALSE(c.passed) << c.name;
}

}  // namespace
}  // namespace velarion::desktop::detection
