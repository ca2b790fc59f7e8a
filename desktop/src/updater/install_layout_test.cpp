/*
 * Runs the install steps on real files in temporary folders: detecting the layout, unpacking
 * archives built in memory, switching `current` and pruning. Cases that must fail are mostly
 * tables of an input and the start of its expected error, and many compare a snapshot of the tree
 * from before and after to show that nothing was left behind. The switch tests follow the order of
 * a real update: DetectLayout supplies the paths, a partial folder is filled, then SwitchToRelease
 * consumes it.
 */
#include "updater/install_layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "fixture.h"

namespace velarion::desktop::updater {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::FindsName;
using testing::MakeInstallation;
using testing::MakeTarGz;
using testing::ReadFile;
using testing::ReleaseEntries;
using testing::Snapshot;
using testing::TempDir;
using testing::WriteFile;

TEST(InstallLayout, FindsTheRootOfAVersionedInstallation) {
  TempDir dir;
  auto inst = MakeInstallation(dir / "root", "2.0.0-alpha");
  // Started through `current`, the program's real path is inside its version folder.
  auto layout = DetectLayout(dir / "root/current/bin/velarion_app");
  // ASSERT rather than EXPECT, because the lines below read the value, which a failed result does
  // not have.
  ASSERT_TRUE(layout.ok()) << layout.error();
  EXPECT_EQ(layout->root, dir / "root");
  EXPECT_EQ(layout->versions, dir / "root/versions");
  EXPECT_EQ(layout->running_folder, dir / "root/versions/2.0.0-alpha");
  EXPECT_EQ(CurrentProgram(*layout), dir / "root/current/bin/velarion_app");
}

// Each installation fails one check of DetectLayout, in the order the checks are made: the program
// exists, the folders have the right names, `current` is a link, and it leads into `versions`.
TEST(InstallLayout, RefusesEveryOtherLayout) {
  TempDir dir;
  WriteFile(dir / "build/desktop/velarion_app", "x", 0755);
  // Has the right program and `bin` names, but the folder two levels above `bin` is not called
  // `versions`.
  WriteFile(dir / "usr/bin/velarion_app", "x", 0755);
  WriteFile(dir / "plain/versions/2.0.0/bin/velarion_app", "x", 0755);  // no `current`
  WriteFile(dir / "folder/versions/2.0.0/bin/velarion_app", "x", 0755);
  fs::create_directories(dir / "folder/current");  // a folder, not a link
  WriteFile(dir / "away/versions/2.0.0/bin/velarion_app", "x", 0755);
  // A proper link to an existing folder, so it passes the link check and fails because that
  // folder's parent is not away/versions.
  fs::create_directory_symlink(dir / "usr", dir / "away/current");
  struct Row {
    std::string exe;
    std::string reason;
  };
  const Row rows[] = {
      {dir / "build/desktop/velarion_app", "it does not run from <root>/versions/<version>/bin/velarion_app"},
      {dir / "usr/bin/velarion_app", "it does not run from <root>/versions/<version>/bin/velarion_app"},
      {dir / "missing/velarion_app", "its program \"" + (dir / "missing/velarion_app") + "\" cannot be found"},
      {dir / "plain/versions/2.0.0/bin/velarion_app", (dir / "plain/current") + " is not a symbolic link"},
      {dir / "folder/versions/2.0.0/bin/velarion_app", (dir / "folder/current") + " is not a symbolic link"},
      {dir / "away/versions/2.0.0/bin/velarion_app",
       (dir / "away/current") + " does not lead to a folder of " + (dir / "away/versions")},
  };
  for (const Row& r : rows) {
    auto layout = DetectLayout(r.exe);
    ASSERT_FALSE(layout.ok()) << r.exe;
    // Compares the start of the message, as the layout error goes on to name the path the program
    // runs from.
    EXPECT_EQ(layout.error().substr(0, r.reason.size()), r.reason) << r.exe;
  }
}

// Unpack writes the archive next to the folder `a`, not in it, so snapshots of `a` show just what
// UnpackRelease did.
class UnpackTest : public ::testing::Test {
 protected:
  Status Unpack(const std::string& tar_gz) {
    std::string path = dir_ / "artifact.tar.gz";
    WriteFile(path, tar_gz);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Status done = UnpackRelease(fd, dest());
    close(fd);
    return done;
  }
  // Deep enough that any way out still lands inside the temporary folder, where it is seen.
  std::string dest() const { return dir_ / "a/b/versions/2.1.0.partial"; }
  // Makes the parent of dest() but not dest() itself, which UnpackRelease insists on creating.
  void SetUp() override { fs::create_directories(dir_ / "a/b/versions"); }
  TempDir dir_;
};

TEST_F(UnpackTest, UnpacksOneVersionFolderWithoutItsTopFolder) {
  auto entries = ReleaseEntries("2.1.0", "new");
  // The hard link's target is written from the archive's root, with the top folder, and must lose
  // that folder when unpacked.
  entries.push_back({"2.1.0/share/velarion/same", "", ArchiveEntry::kHardlink, "2.1.0/share/velarion/notes.txt"});
  // 04777 & 0755 leaves 0755, and the owner bits 0600 added afterwards are already in it.
  entries.push_back({"2.1.0/bin/setuid", "x", ArchiveEntry::kFile, "", 04777});
  Status done = Unpack(MakeTarGz(entries));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(ReadFile(dest() + "/share/velarion/notes.txt"), "new");
  EXPECT_EQ(ReadFile(dest() + "/share/velarion/same"), "new");
  // A symbolic link keeps its text unchanged: two steps up from share/velarion is the version
  // folder.
  EXPECT_EQ(fs::read_symlink(dest() + "/share/velarion/engine"), "../../bin/velarion-go");
  struct stat st {};
  ASSERT_EQ(stat((dest() + "/bin/velarion_app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((dest() + "/bin/setuid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id and world-write bits are dropped";

  // "./" in front of every name, as `tar -C folder .` writes them, is the same folder.
  RemoveTree(dest());
  // "./" has no steps and is skipped, so the file's name sets the top folder. There is no entry
  // for 2.1.0 or its bin, so the writer has to make bin itself.
  std::vector<ArchiveEntry> dotted = {{"./", "", ArchiveEntry::kFolder, "", 0755},
                                      {"./2.1.0/bin/velarion_app", "a", ArchiveEntry::kFile, "", 0755}};
  done = Unpack(MakeTarGz(dotted));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(ReadFile(dest() + "/bin/velarion_app"), "a");
}

TEST_F(UnpackTest, RefusesEntriesThatLeaveTheFolder) {
  // Placed among the release's entries, the bad one is met when `dest` already has content, so
  // each refusal also tests the removal.
  auto with = [](ArchiveEntry extra) {
    auto entries = ReleaseEntries("2.1.0", "new");
    entries.insert(entries.begin() + 2, extra);  // after some files were written
    return MakeTarGz(entries);
  };
  struct Row {
    std::string archive;
    std::string error;
  };
  // The names with ".." or a leading slash are stopped by Steps. The link "../../../evil" sits at
  // the top, depth 0, so its first ".." is one too many. The hard links fail for a ".." step and
  // for a first step other than 2.1.0. The last two rows give no usable entry: one does not open
  // as an archive, the other opens but holds nothing.
  const Row rows[] = {
      {with({"../evil", "evil"}), "the archive entry \"../evil\" leads out of the version folder"},
      {with({"2.1.0/../../evil", "evil"}), "the archive entry \"2.1.0/../../evil\" leads out of the version folder"},
      {with({"/tmp/evil", "evil"}), "the archive entry \"/tmp/evil\" leads out of the version folder"},
      {with({"2.1.0/evil", "", ArchiveEntry::kSymlink, "../../../evil"}),
       "the archive entry \"2.1.0/evil\" links out of the version folder"},
      {with({"2.1.0/evil", "", ArchiveEntry::kSymlink, "/etc/passwd"}),
       "the archive entry \"2.1.0/evil\" links out of the version folder"},
      {with({"2.1.0/evil", "", ArchiveEntry::kHardlink, "../evil"}),
       "the archive entry \"2.1.0/evil\" links out of the version folder"},
      {with({"2.1.0/evil", "", ArchiveEntry::kHardlink, "other/evil"}),
       "the archive entry \"2.1.0/evil\" links out of the version folder"},
      {with({"2.1.0/evil", "", ArchiveEntry::kFifo}), "the archive entry \"2.1.0/evil\" is not a file, folder or link"},
      {with({"other/evil", "evil"}), "the archive holds more than one folder (\"2.1.0\", \"other/evil\")"},
      {"not an archive at all", "the file is not a .tar.gz archive"},
      {MakeTarGz({}), "the archive is empty"},
  };
  for (const Row& r : rows) {
    auto before = Snapshot(dir_ / "a");
    Status done = Unpack(r.archive);
    ASSERT_FALSE(done.ok()) << r.error;
    EXPECT_EQ(done.error().substr(0, r.error.size()), r.error);
    EXPECT_FALSE(fs::exists(dest())) << r.error;
    // Searches the whole temporary folder, so a file that landed above `a` would be found too.
    EXPECT_FALSE(FindsName(dir_.path(), "evil")) << r.error;
    auto after = Snapshot(dir_ / "a");
    EXPECT_EQ(before, after) << r.error;
  }
}

TEST_F(UnpackTest, RefusesLinksThatChainTheirWayOut) {
  // Each link on its own stays inside; followed one after the other they reach the parent,
  // whether or not anything is there.
  using E = ArchiveEntry;
  struct Row {
    // Shown by SCOPED_TRACE when a row fails, as several rows share the same error text.
    const char* name;
    std::vector<ArchiveEntry> links;
    std::string error;  // empty: unpacks
  };
  // By text alone "y/.." goes down one and up one, which LinkStaysInside accepts. Walked, y
  // becomes d/up, up becomes "..", and that brings the walk back to the top, where the remaining
  // ".." leaves the folder. With y -> "." each y adds no depth, so the first of the three ".."
  // already leaves. In the last row "missing" names nothing, but the ".." after it still takes it
  // back off, and the walk ends inside.
  const Row rows[] = {
      {"a link up from a linked folder",
       {{"2.1.0/d", "", E::kFolder, "", 0755},
        {"2.1.0/d/up", "", E::kSymlink, ".."},
        {"2.1.0/y", "", E::kSymlink, "d/up"},
        {"2.1.0/x", "", E::kSymlink, "y/.."}},
       "the archive entry \"x\" links out of the version folder"},
      {"a dangling chain out",
       {{"2.1.0/y", "", E::kSymlink, "."}, {"2.1.0/x", "", E::kSymlink, "y/y/y/../../../NOT-THERE"}},
       "the archive entry \"x\" links out of the version folder"},
      {"the same chain to something that exists",
       {{"2.1.0/y", "", E::kSymlink, "."}, {"2.1.0/x", "", E::kSymlink, "y/y/y/../../../b"}},
       "the archive entry \"x\" links out of the version folder"},
      {"a dangling chain out from a subfolder",
       {{"2.1.0/share/up", "", E::kSymlink, ".."}, {"2.1.0/share/x", "", E::kSymlink, "up/../NOT-THERE"}},
       "the archive entry \"share/x\" links out of the version folder"},
      {"links in a loop",
       {{"2.1.0/p", "", E::kSymlink, "q/x"}, {"2.1.0/q", "", E::kSymlink, "p/x"}},
       "the archive entry \""},
      {"a chain that stays inside",
       {{"2.1.0/y", "", E::kSymlink, "."},
        {"2.1.0/x", "", E::kSymlink, "y/y/bin/../bin/velarion-go"},
        {"2.1.0/z", "", E::kSymlink, "y/missing/../still-inside"}},
       ""},
  };
  // The loop row expects just the start of the error, because p and q are both refused and the
  // order of a folder listing decides which is met first.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto entries = ReleaseEntries("2.1.0", "new");
    entries.insert(entries.end(), r.links.begin(), r.links.end());
    auto before = Snapshot(dir_ / "a");
    Status done = Unpack(MakeTarGz(entries));
    if (r.error.empty()) {
      ASSERT_TRUE(done.ok()) << done.error();
      // Reading through x shows that the accepted chain really arrives at bin/velarion-go.
      EXPECT_EQ(ReadFile(dest() + "/x"), ReadFile(dest() + "/bin/velarion-go"));
      // The next row unpacks to the same path, which must not exist by then; refused rows have had
      // it removed already.
      RemoveTree(dest());
      continue;
    }
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().substr(0, r.error.size()), r.error);
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_EQ(Snapshot(dir_ / "a"), before);
  }
}

TEST(SwitchToRelease, SwitchesCurrentAndKeepsThePreviousVersion) {
  TempDir dir;
  auto inst = MakeInstallation(dir / "root", "2.0.0-alpha");
  // Empty folders are enough for these two, as PruneVersions goes by names and does not look
  // inside.
  fs::create_directories(dir / "root/versions/1.0.0/bin");
  fs::create_directories(dir / "root/versions/9.0.0/bin");
  // One leftover of each kind that PruneVersions knows, by the ending ".partial" and by the
  // beginning ".download-".
  WriteFile(dir / "root/versions/1.5.0.partial/x", "stale");
  WriteFile(dir / "root/versions/.download-abc123", "stale");
  auto layout = DetectLayout(inst.program());
  ASSERT_TRUE(layout.ok()) << layout.error();
  std::string partial = layout->versions + "/2.1.0.partial";
  int fd = -1;
  {
    std::string path = dir / "a.tar.gz";
    WriteFile(path, MakeTarGz(ReleaseEntries("2.1.0", "new")));
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ASSERT_TRUE(UnpackRelease(fd, partial).ok());
  close(fd);
  // No 2.1.0 folder exists yet, so this takes the plain rename;
  // ReplacesAnEarlierCopyOfTheSameVersion covers the exchange.
  auto previous = SwitchToRelease(*layout, partial, "2.1.0");
  ASSERT_TRUE(previous.ok()) << previous.error();
  EXPECT_EQ(*previous, "2.0.0-alpha");
  EXPECT_EQ(fs::read_symlink(dir / "root/current"), "versions/2.1.0");
  EXPECT_EQ(ReadFile(dir / "root/current/share/velarion/notes.txt"), "new");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dir / "root/current.new"));

  // 2.0.0-alpha is listed twice, as the previous and as the running version, which is harmless. It
  // is below 2.1.0 and stays because `keep` is looked at before versions are compared.
  PruneVersions(*layout, {"2.1.0", *previous, "2.0.0-alpha"}, "2.1.0");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "root/versions")) left.insert(e.path().filename().string());
  // 1.0.0 is older than both kept versions; 9.0.0 ranks above the new one and is not ours to judge.
  EXPECT_EQ(left, (std::set<std::string>{"2.0.0-alpha", "2.1.0", "9.0.0"}));
}

TEST(SwitchToRelease, RefusesAReleaseWithoutBothProgramsAndChangesNothing) {
  TempDir dir;
  auto inst = MakeInstallation(dir / "root", "2.0.0-alpha");
  auto layout = DetectLayout(inst.program());
  ASSERT_TRUE(layout.ok()) << layout.error();
  // Builds the partial folder anew for each program, since the refused switch has deleted it.
  for (const char* missing : {"velarion-go", "velarion_app"}) {
    std::string partial = layout->versions + "/2.1.0.partial";
    WriteFile(partial + "/bin/velarion_app", "a", 0755);
    WriteFile(partial + "/bin/velarion-go", "e", 0755);
    fs::remove(partial + "/bin/" + missing);
    // Taken while the partial folder is there, then stripped of its paths, because that folder is
    // the one thing a refused switch does remove. Erasing the path of the program that is missing
    // does nothing.
    auto before = Snapshot(dir / "root");
    before.erase("versions/2.1.0.partial");
    before.erase("versions/2.1.0.partial/bin");
    before.erase("versions/2.1.0.partial/bin/velarion_app");
    before.erase("versions/2.1.0.partial/bin/velarion-go");
    auto done = SwitchToRelease(*layout, partial, "2.1.0");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), std::string("the release lacks the program bin/") + missing);
    EXPECT_EQ(Snapshot(dir / "root"), before);
  }
}

TEST(SwitchToRelease, ReplacesAnEarlierCopyOfTheSameVersion) {
  TempDir dir;
  auto inst = MakeInstallation(dir / "root", "2.0.0-alpha");
  // An earlier 2.1.0 with notes but no programs, not named by `current`. Its presence sends
  // SwitchToRelease through the exchange.
  WriteFile(dir / "root/versions/2.1.0/share/velarion/notes.txt", "half of an earlier attempt");
  auto layout = DetectLayout(inst.program());
  ASSERT_TRUE(layout.ok());
  std::string partial = layout->versions + "/2.1.0.partial";
  WriteFile(partial + "/bin/velarion_app", "a", 0755);
  WriteFile(partial + "/bin/velarion-go", "e", 0755);
  auto done = SwitchToRelease(*layout, partial, "2.1.0");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(ReadFile(dir / "root/current/bin/velarion_app"), "a");
  // The fresh copy has no share folder, so finding one would mean the two copies were merged
  // instead of swapped.
  EXPECT_FALSE(fs::exists(dir / "root/current/share"));
  // After the exchange this path held the earlier copy, so its absence shows that the copy was
  // deleted.
  EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace velarion::desktop::updater
