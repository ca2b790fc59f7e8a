/*
 * Exercises the browser database reader against small SQLite files written into temporary folders.
 * The fixture tests share one tree, written before the test body runs, and go through the same
 * steps: open, assert that the handle is there, query, compare. The other tests build their own
 * folders to check which file is chosen, which folders are searched, what is refused and that the
 * file stays unchanged. Those that depend on environment variables set them through a scoped
 * guard, so the values are put back before the next case.
 */
#include "browserdb/db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browserdb/test_fixture.h"
#include "support/child_process.h"

namespace velarion::browserdb {
namespace {

namespace fs = std::filesystem;
using testing::LiveDatabaseFolder;
using testing::WriteLiveDatabase;
using velarion::testing::TempDir;

// A small browser tree with Live's built-in folders, a plug-in root, a pack and some
// entries. Ids: 1 Builtin, 2 Devices, 3 Instruments, 4 Audio Effects, 5 MIDI Effects,
// 6 <plugins>, 7 Resources.
const char kTree[] =
    "INSERT INTO files VALUES"
    " (1,'Builtin',0,0,'',0,0), (2,'Devices',1,0,'',0,0), (3,'Instruments',2,0,'',0,0),"
    " (4,'Audio Effects',2,0,'',0,0), (5,'MIDI Effects',2,0,'',0,0), (6,'<plugins>',0,0,'',0,0),"
    " (7,'Resources',0,0,'',0,0), (8,'VST3',6,0,'',0,0), (9,'Vendor',8,0,'',0,0),"
    " (10,'Builtin',7,0,'',0,0), (11,'Cool Pack',7,0,'',0,0), (12,'Sounds',11,0,'',0,0),"
    " (20,'Operator Bass.adv',3,1,'op',32768,0), (21,'Operator',3,1,'op',32,0),"
    " (22,'Operator.adv',3,1,'op',32,0), (23,'Big Operator',3,1,'op',256,0),"
    " (24,'operator.adg',3,1,'op',256,0), (25,'Operator Keys.adg',3,1,'op',256,0),"
    " (26,'Operator Alt',3,1,'op',256,0),"
    " (30,'EQ Eight',4,2,'eq8',256,0), (31,'Arpeggiator',5,4,'arp',256,0),"
    " (40,'Serum',9,1,'serum',65536,0), (50,'Pad 100%.adg',12,1,'pad',256,3),"
    " (51,'Kit_One.adg',12,1,'kit',256,0), (52,'Kit-One.adg',12,1,'kit',256,0),"
    " (53,'Inner',10,1,'inner',256,0),"
    " (60,'Rain.wav',12,0,'',4,0), (61,'rain loop.wav',12,0,'',4,0), (62,'Rainbow.wav',12,0,'',4,0),"
    " (63,'Rain.adg',12,1,'',256,0);"
    "INSERT INTO places VALUES (3,'Packs'), (3,'User Library');"
    "INSERT INTO metadata_values VALUES (100,'Sounds|Ambience & FX|Rain'), (101,'Drums|Kit'),"
    " (102,'Other|Thing'), (103,'Sounds|Pad');"
    "INSERT INTO metadata VALUES (63,1264941431,100), (51,1264941431,101), (50,1264941431,102),"
    " (50,99,103), (25,1264941431,103);";

// GoogleTest builds a new fixture object for each test, so a test that closes its database or adds
// files cannot disturb another.
class BrowserDBTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteLiveDatabase(dir_.path(), "Live-files-1.db", kTree); }

  // Uses EXPECT and a null return because ASSERT macros can only return from void functions.
  // Callers therefore have to assert the pointer before they use it.
  std::unique_ptr<DB> OpenOk() {
    auto db = DB::Open(nullptr, dir_.path());
    EXPECT_TRUE(db.ok()) << db.error().text();
    return db.ok() ? std::move(*db) : nullptr;
  }

  // Keeps the order of the results, so comparing with a list checks the ranking as well as the
  // matches. A failed search records a failure and gives an empty list.
  std::vector<std::string> Names(DB& db, const std::string& query, const std::string& category, int64_t limit = 0) {
    auto r = db.Search(query, category, limit);
    EXPECT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> names;
    if (r.ok()) {
      for (const auto& x : *r) names.push_back(x.name);
    }
    return names;
  }

  TempDir dir_;
};

TEST_F(BrowserDBTest, OpensAndCachesRoots) {
  auto db = OpenOk();
  ASSERT_TRUE(db);
  // The folder is made absolute here because the reader reports an absolute path, whatever form
  // the temporary folder has.
  EXPECT_EQ(db->Path(), fs::absolute(LiveDatabaseFolder(dir_.path()) + "/Live-files-1.db").string());
  EXPECT_EQ(db->roots().instruments_id, 3);
  EXPECT_EQ(db->roots().audio_effects_id, 4);
  EXPECT_EQ(db->roots().midi_effects_id, 5);
  EXPECT_EQ(db->roots().plugins_root_id, 6);
  EXPECT_EQ(db->roots().resources_id, 7);
  EXPECT_TRUE(db->Close().ok());
  EXPECT_TRUE(db->Close().ok()) << "closing twice is harmless";
  // A search on a closed database must return an error, which a caller can tell apart from an
  // empty result.
  auto after = db->Search("Operator", "", 0);
  EXPECT_FALSE(after.ok());
}

TEST_F(BrowserDBTest, SearchOrdersExactThenPresetThenPrefixThenRest) {
  auto db = OpenOk();
  ASSERT_TRUE(db);
  // Within a group: file kind 256, then 32768, then 32, then others; then name without case.
  EXPECT_EQ(Names(*db, "Operator", ""),
            (std::vector<std::string>{"Operator", "operator.adg", "Operator.adv", "Operator Alt", "Operator Keys.adg",
                                      "Operator Bass.adv", "Big Operator"}));
  // The limit cuts the list after ranking: these are the first two of the seven names above. The
  // upper-case query also shows that case does not matter, and "all" gives the same matches as an
  // empty category.
  EXPECT_EQ(Names(*db, "OPERATOR", "all", 2), (std::vector<std::string>{"Operator", "operator.adg"}));
}

TEST_F(BrowserDBTest, CategoryPicksTheDeviceType) {
  auto db = OpenOk();
  ASSERT_TRUE(db);
  // Categories match without regard to case. Serum has device_type 1 and is found under drums,
  // sounds and instruments alike, EQ Eight has type 2 and Arpeggiator type 4. An unknown category
  // yields nothing even though "operator" matches seven names. Kit-One.adg is found because "_"
  // stands for one character, but only Kit_One.adg equals the query plus ".adg", so it ranks as a
  // preset and comes first.
  const struct {
    const char* query;
    const char* category;
    std::vector<std::string> names;
  } cases[] = {
      {"e", "audio_effects", {"EQ Eight"}},
      {"e", "MIDI_Effects", {"Arpeggiator"}},
      {"serum", "Drums", {"Serum"}},
      {"serum", "sounds", {"Serum"}},
      {"serum", "instruments", {"Serum"}},
      {"serum", "audio_effects", {}},
      {"operator", "plugins", {}},
      {"operator", "whatever", {}},
      {"rain", "Samples", {"rain loop.wav", "Rain.wav", "Rainbow.wav"}},
      {"rain", "", {"Rain.adg"}},
      // LIKE wildcards inside the query match as wildcards.
      {"100%", "", {"Pad 100%.adg"}},
      {"Kit_One", "", {"Kit_One.adg", "Kit-One.adg"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(*db, c.query, c.category), c.names) << c.query << " / " << c.category;
  }
}

TEST_F(BrowserDBTest, RowsOfOneEntryJoinedToTwoPlacesAppearOnce) {
  // Entry 50 has place_id 3, and two places rows carry file_id 3.
  auto db = OpenOk();
  ASSERT_TRUE(db);
  // A plain join would give this entry twice, once for each places row with file_id 3.
  auto r = db->Search("Pad", "", 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].file_id, 50);
  EXPECT_EQ((*r)[0].device_type, 1);
  EXPECT_EQ((*r)[0].device_id, "pad");
  EXPECT_EQ((*r)[0].file_kind, 256);
  // Either name is accepted, since the test does not fix which of the two joined rows survives.
  EXPECT_TRUE((*r)[0].place == "Packs" || (*r)[0].place == "User Library");
  EXPECT_TRUE((*r)[0].category_path.empty());
}

TEST_F(BrowserDBTest, UnreadableRowFailsTheScan) {
  // A second folder is needed because SetUp has already put a valid database into the fixture's
  // own.
  TempDir other;
  WriteLiveDatabase(other.path(), "Live-files-9.db",
                    "INSERT INTO files VALUES (1,NULL,0,1,'x',256,0), (2,'Null Id',0,1,NULL,256,0),"
                    " (3,'Wav',0,0,NULL,4,0);");
  auto db = DB::Open(nullptr, other.path());
  ASSERT_TRUE(db.ok()) << db.error().text();
  // Only row 2 can match here: row 1 has a NULL name, and LIKE on NULL is never true. Its NULL
  // device_id has to fail the whole search instead of dropping the row silently.
  auto devices = (*db)->Search("Null", "", 0);
  ASSERT_FALSE(devices.ok());
  // Calling rfind with position 0 can only match at the very start, so this is a "starts with"
  // test. The two prefixes tell the device query from the sample query.
  EXPECT_EQ(devices.error().text().rfind("browserdb scan: ", 0), 0u) << devices.error().text();
  auto samples = (*db)->Search("Wav", "samples", 0);
  ASSERT_FALSE(samples.ok());
  EXPECT_EQ(samples.error().text().rfind("browserdb scan sample: ", 0), 0u) << samples.error().text();
}

TEST_F(BrowserDBTest, CategoryPathsAndUris) {
  auto db = OpenOk();
  ASSERT_TRUE(db);
  // The lookup goes from the entry's metadata row to metadata_values: file 63 has value_id 100,
  // whose text is this path.
  EXPECT_EQ(db->LookupCategoryPath(63), "Sounds|Ambience & FX|Rain");
  EXPECT_EQ(db->LookupCategoryPath(51), "Drums|Kit");
  EXPECT_EQ(db->LookupCategoryPath(50), "") << "other prefixes and other keys do not count";
  EXPECT_EQ(db->LookupCategoryPath(999), "");

  // Only the second segment picks the sounds folder, and deeper ones are dropped:
  // "Sounds|Voice|x|y" becomes sounds/Voices. Some segments are renamed, such as Lead to Synth
  // Lead, while Pad stays as it is. Drum kits get no subfolder, and "Drums" without a second
  // segment gives an empty URI.
  const struct {
    const char* category_path;
    const char* name;
    const char* uri;
  } cases[] = {
      {"Sounds|Ambience & FX|Rain", "Rain.adg", "path:sounds/Effects/Rain.adg"},
      {"Sounds|Lead", "Saw.adg", "path:sounds/Synth Lead/Saw.adg"},
      {"Sounds|Voice|x|y", "Choir.adg", "path:sounds/Voices/Choir.adg"},
      {"Sounds|Woodwind", "Flute.adg", "path:sounds/Winds/Flute.adg"},
      {"Sounds|Pad", "Warm.adg", "path:sounds/Pad/Warm.adg"},
      {"Drums|Kit", "Kit_One.adg", "path:drums/Kit_One.adg"},
      {"Drums", "Kit.adg", ""},
      {"Other|Thing", "x", ""},
      {"", "x", ""},
  };
  for (const auto& c : cases) {
    Result r;
    r.name = c.name;
    r.category_path = c.category_path;
    EXPECT_EQ(ConstructURI(r), c.uri) << c.category_path;
  }
}

TEST_F(BrowserDBTest, BrowserPathsFollowTheFolderTree) {
  auto db = OpenOk();
  ASSERT_TRUE(db);
  // Each path comes from following parent_id upwards. Serum goes 40, 9 (Vendor), 8 (VST3), 6
  // (<plugins>), and the pack preset goes 50, 12 (Sounds), 11 (Cool Pack), 7 (Resources). The
  // root's own name is replaced by the browser's word for it.
  const struct {
    int64_t file_id;
    const char* path;
  } cases[] = {
      {21, "instruments/Operator"},
      {30, "audio_effects/EQ Eight"},
      {31, "midi_effects/Arpeggiator"},
      {3, "instruments"},
      {40, "plugins/Vendor/Serum"},  // the format folder is left out
      {50, "packs/Cool Pack/Sounds/Pad 100%.adg"},
      {11, "packs/Cool Pack"},
      {53, ""},  // Builtin under Resources is not a pack
      {7, ""},
      {0, ""},
      {999, ""},
  };
  for (const auto& c : cases) {
    Result r;
    // Only the id is filled in, so the names in the path have to come from the database.
    r.file_id = c.file_id;
    EXPECT_EQ(db->ConstructBrowserPath(r), c.path) << c.file_id;
  }
}

TEST(BrowserDBWalk, ChainLongerThanTwentyIsCut) {
  // Instruments (3) at depth 21 above the entry is never reached; at depth 20 it is.
  std::ostringstream sql;
  sql << "INSERT INTO files VALUES (1,'Builtin',0,0,'',0,0),(2,'Devices',1,0,'',0,0),(3,'Instruments',2,0,'',0,0);";
  sql << "INSERT INTO files VALUES ";
  // Builds one chain in which f0 (id 100) hangs under Instruments and each later folder under the
  // one before it: f1 is id 101 with parent 100, up to f24 with id 124.
  for (int i = 0; i < 25; ++i) {
    int id = 100 + i, parent = i == 0 ? 3 : 99 + i;
    sql << (i ? "," : "") << "(" << id << ",'f" << i << "'," << parent << ",1,'',256,0)";
  }
  sql << ";";
  TempDir dir;
  WriteLiveDatabase(dir.path(), "Live-files-1.db", sql.str());
  auto db = DB::Open(nullptr, dir.path());
  ASSERT_TRUE(db.ok()) << db.error().text();
  Result deep;
  deep.file_id = 120;  // 21 folders up to Instruments: f20..f0, then Instruments is row 22
  // A walk that is cut off gives an empty path, not the part collected so far.
  EXPECT_EQ((*db)->ConstructBrowserPath(deep), "");
  Result shallow;
  shallow.file_id = 118;  // f18..f0 (19 rows), Instruments is row 20
  std::string expect = "instruments";
  // The walk meets f18 first and f0 last, but the path is written from the root down, so f0 leads.
  for (int i = 0; i <= 18; ++i) expect += "/f" + std::to_string(i);
  EXPECT_EQ((*db)->ConstructBrowserPath(shallow), expect);
}

// ---- finding and opening the file ----------------------------------------------------

TEST(BrowserDBDiscover, NewestFileWinsAndTiesKeepNameOrder) {
  // The third case separates age from name: by name Live-files-10.db sorts before Live-files-9.db,
  // and it wins because it is 200 seconds newer. In the fourth, the "-wal" file and Other.db are
  // newer than the chosen file but do not have the right name.
  const struct {
    std::vector<std::pair<const char*, int>> files;  // name, seconds ago
    const char* chosen;                              // nullptr: not found
  } cases[] = {
      {{{"Live-files-1.db", 100}, {"Live-files-2.db", 100}}, "Live-files-1.db"},
      {{{"Live-files-1.db", 200}, {"Live-files-2.db", 100}}, "Live-files-2.db"},
      {{{"Live-files-10.db", 100}, {"Live-files-9.db", 300}}, "Live-files-10.db"},
      {{{"Live-files-1.db-wal", 1}, {"Other.db", 1}, {"Live-files-3.db", 50}}, "Live-files-3.db"},
      {{{"Other.db", 1}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The folder is made even for the case without files, so that case covers an empty folder; a
    // missing one is checked after the loop.
    fs::create_directories(LiveDatabaseFolder(dir.path()));
    // Read once per case, so files of equal age get exactly the same time. A clock reading for
    // each file would destroy the tie in the first case.
    const auto now = fs::file_time_type::clock::now();
    for (const auto& [name, ago] : c.files) {
      std::string path = LiveDatabaseFolder(dir.path()) + "/" + name;
      // The temporary stream is closed at the end of this statement. Were it still open, its later
      // write could overwrite the time set on the next line.
      std::ofstream(path) << "x";
      fs::last_write_time(path, now - std::chrono::seconds(ago));
    }
    auto found = DiscoverPath(dir.path());
    if (!c.chosen) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().text(), "ableton browser database not found");
      continue;
    }
    ASSERT_TRUE(found.ok()) << c.chosen;
    EXPECT_EQ(fs::path(*found).filename().string(), c.chosen);
  }
  EXPECT_EQ(DiscoverPath("").error().text(), "ableton browser database not found");
  EXPECT_EQ(DiscoverPath("/nonexistent/folder").error().text(), "ableton browser database not found");
}

// Sets a variable, or unsets it when the value is null, until the end of the scope. The
// environment belongs to the whole process, so guards should not overlap with threads that read
// it.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may become invalid once setenv or
    // unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers pass string
  // literals.
  const char* name_;
  // Empty means the variable was not set before, which differs from having been set to an empty
  // string.
  std::optional<std::string> old_;
};

TEST(BrowserDBDiscover, LocalAppDataStandsInForTheWindowsFolder) {
  const struct {
    // The first folder that is set wins, in the order LOCALAPPDATA, XDG_DATA_HOME, then
    // .local/share under the home folder. An empty value counts as unset.
    const char *local, *xdg, *home, *folder;
  } cases[] = {
      {"/la", "/xdg", "/home/u", "/la"},
      {nullptr, "/xdg", "/home/u", "/xdg"},
      {"", "/xdg", "/home/u", "/xdg"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, "", "/home/u", "/home/u/.local/share"},
      // Quoted where they were set: "~" is the home folder, "~user" is left as written.
      {"~/la", "/xdg", "/home/u", "/home/u/la"},
      {nullptr, "~/xdg", "/home/u", "/home/u/xdg"},
      {"~", nullptr, "/home/u", "/home/u"},
      {"~ann/la", nullptr, "/home/u", "~ann/la"},
  };
  for (const auto& c : cases) {
    // The guards need names: an unnamed one would be destroyed, and the variable restored, before
    // the check runs.
    EnvVar a("LOCALAPPDATA", c.local), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(LocalAppDataFolder(), c.folder) << (c.local ? c.local : "") << " " << (c.xdg ? c.xdg : "");
  }
}

// Live under Wine keeps its database in the prefix's AppData/Local: $WINEPREFIX, else
// ~/.wine. An explicit LOCALAPPDATA comes first, the XDG data home last.
TEST(BrowserDBDiscover, TheWinePrefixIsSearchedBetweenLocalAppDataAndXdg) {
  const struct {
    const char *local, *prefix, *xdg;
    std::vector<std::string> folders;
  } cases[] = {
      {nullptr, "/p", nullptr, {"/p/drive_c/users/ann/AppData/Local", "/home/u/.local/share"}},
      {"", "", "/xdg", {"/home/u/.wine/drive_c/users/ann/AppData/Local", "/xdg"}},
      {"/la", "/p", "/xdg", {"/la", "/p/drive_c/users/ann/AppData/Local", "/xdg"}},
      {"~/la", "~/p", "~/xdg", {"/home/u/la", "/home/u/p/drive_c/users/ann/AppData/Local", "/home/u/xdg"}},
  };
  for (const auto& c : cases) {
    // HOME and USER are fixed too, because the ".wine" fallback and the users/ann part of the
    // expected folders depend on them.
    EnvVar a("LOCALAPPDATA", c.local), w("WINEPREFIX", c.prefix), b("XDG_DATA_HOME", c.xdg), h("HOME", "/home/u"),
        u("USER", "ann");
    EXPECT_EQ(DataFolders(), c.folders) << (c.prefix ? c.prefix : "");
  }
}

// With only WINEPREFIX set the database in the prefix is opened, not passed over, also
// when the prefix is named from the home folder with "~".
TEST(BrowserDBOpen, FindsTheDatabaseInTheWinePrefix) {
  TempDir home;
  std::string path = WriteLiveDatabase(home.path() + "/prefix/drive_c/users/ann/AppData/Local", "Live-files-3.db",
                                       "INSERT INTO files VALUES (1,'Builtin',0,0,'',0,0);");
  for (const std::string& prefix : {home.path() + "/prefix", std::string("~/prefix")}) {
    EnvVar a("LOCALAPPDATA", nullptr), w("WINEPREFIX", prefix.c_str()), b("XDG_DATA_HOME", nullptr),
        h("HOME", home.path().c_str()), u("USER", "ann");
    // Without a folder argument, the database has to be found through the environment set above.
    auto db = DB::Open(nullptr);
    ASSERT_TRUE(db.ok()) << prefix << ": " << db.error().text();
    EXPECT_EQ((*db)->Path(), path) << prefix;
  }
}

TEST(BrowserDBOpen, RefusesFilesThatAreNotLiveDatabases) {
  // SQLite reads a file only when the first statement needs it, so even plain text gets past the
  // open call and is caught by the schema check. The second case is a valid database without the
  // files table.
  const struct {
    std::string content;  // SQL, or raw bytes when `raw`
    bool raw;
    const char* error_prefix;
  } cases[] = {
      {"this is not sqlite, just text that is long enough to be a header.................", true,
       "ableton db schema check failed: file is not a database"},
      {"CREATE TABLE other(x);", false, "ableton db schema check failed: no such table: files"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.raw) {
      fs::create_directories(LiveDatabaseFolder(dir.path()));
      std::ofstream(LiveDatabaseFolder(dir.path()) + "/Live-files-1.db") << c.content;
    } else {
      WriteLiveDatabase(dir.path(), "Live-files-1.db", c.content, false);
    }
    auto db = DB::Open(nullptr, dir.path());
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().text().rfind(c.error_prefix, 0), 0u) << db.error().text();
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BrowserDBOpen, PlainReadOnlyPathEvenWithUriCharacters) {
  // A folder name that would mean options inside a "file:" URI.
  TempDir base;
  // Inside a URI, "?" would start the options, "%41" would be decoded to "A" and "#" would start a
  // fragment. Each has to remain an ordinary character of the folder name.
  std::string data = base.path() + "/odd?mode=rwc&x=%41#frag";
  std::string path =
      WriteLiveDatabase(data, "Live-files-1.db", "INSERT INTO files VALUES (1,'Operator',0,1,'',256,0);");
  std::string before = ReadAll(path);
  auto db = DB::Open(nullptr, data);
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ((*db)->Path(), path);
  auto r = (*db)->Search("Operator", "", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
  // Closed before the bytes are compared, so that a write made during closing would show up too.
  ASSERT_TRUE((*db)->Close().ok());
  EXPECT_EQ(ReadAll(path), before) << "the file is never written";
  EXPECT_FALSE(fs::exists(path + "-journal"));
  EXPECT_FALSE(fs::exists(path + "-wal"));
}

TEST_F(BrowserDBTest, ConcurrentSearches) {
  auto db = OpenOk();
  ASSERT_TRUE(db);
  std::vector<std::thread> threads;
  // The threads only count failures, and the total is checked once after they finish. All four
  // share one database handle, which is what the test is about.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = db->Search("Operator", "", 0);
        if (!r.ok() || r->size() != 7) ++failures;
        Result one;
        one.file_id = 40;
        if (db->ConstructBrowserPath(one) != "plugins/Vendor/Serum") ++failures;
      }
    });
  }
  // Joining comes before the count is read and before db goes out of scope, since the threads use
  // both by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace velarion::browserdb
