#pragma once
// Read-only access to Ableton Live's own browser index, the SQLite file in which Live
// keeps everything its browser shows. Searches run here instead of a round trip to Live,
// and the URIs and browser paths under which Live loads an entry are built from it.
// Live owns the file: it is opened read-only and only the tables and columns below are
// relied on (files, places, metadata, metadata_values).

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/log.h"

namespace velarion::browserdb {

// One search hit.
struct Result {
  int64_t file_id = 0;
  std::string name;         // the entry's file name as Live stores it
  int64_t device_type = 0;  // 0 not a device, 1 instrument, 2 audio effect, 4 MIDI effect
  std::string device_id;
  int64_t file_kind = 0;      // 4 marks sample files
  std::string category_path;  // empty from a search; the caller fills it
  std::string place;          // the name of the entry's place, empty when none
};

// The file ids of the folders that browser paths start from; 0 when not found.
struct BrowserRoots {
  int64_t instruments_id = 0;
  int64_t audio_effects_id = 0;
  int64_t midi_effects_id = 0;
  int64_t plugins_root_id = 0;
  int64_t resources_id = 0;
};

// The metadata key of category paths: "Keyw" read as a big-endian 32-bit number.
constexpr int64_t kCategoryKey = 1264941431;

// The folder that stands for Windows' %LOCALAPPDATA%: $LOCALAPPDATA when set, else the
// XDG data home ($XDG_DATA_HOME, else ~/.local/share). Empty when none can be named. A
// leading "~" in a variable is the home folder, as in every path the engine reads.
std::string LocalAppDataFolder();

// %LOCALAPPDATA% inside the Wine prefix, where Live under Wine keeps its database:
// <prefix>/drive_c/users/<user>/AppData/Local with the prefix $WINEPREFIX, else ~/.wine,
// and the user $USER, else the account's name. Empty when neither a prefix nor a user can
// be named.
std::string WineLocalAppDataFolder();

// The folders the database is looked for under, in order: $LOCALAPPDATA when set, the
// Wine prefix's, then the XDG data home ($XDG_DATA_HOME, else ~/.local/share).
std::vector<std::string> DataFolders();

// The newest Live-files-*.db under <data_folder>/Ableton/Live Database: the first in
// name order, replaced only by a file with a strictly later modification time. Fails
// with "ableton browser database not found".
velarion::Result<std::string> DiscoverPath(const std::string& data_folder);

// A browser URI from a result's category path ("Drums|..." or "Sounds|<category>|..."),
// or empty text.
std::string ConstructURI(const Result& result);

// An open database. Safe for concurrent searches.
class DB {
 public:
  // Finds, opens and checks the database under `data_folder` and caches the root
  // folders. Errors: "ableton browser database not found", "open ableton db: %w",
  // "ableton db schema check failed: %w".
  static velarion::Result<std::unique_ptr<DB>> Open(std::shared_ptr<log::Logger> logger,
                                                    const std::string& data_folder);
  // The same under the first of DataFolders() that holds a database.
  static velarion::Result<std::unique_ptr<DB>> Open(std::shared_ptr<log::Logger> logger);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Status Close();
  const std::string& Path() const { return path_; }
  const BrowserRoots& roots() const { return roots_; }

  // Devices whose name contains `query` (a LIKE pattern, so % and _ match as wildcards),
  // best matches first; `category` picks the device type ("", "all", "instruments",
  // "drums", "sounds", "audio_effects", "midi_effects") or sample files ("samples").
  // Any other category gives no results and no error. A limit of 0 or less means 50.
  velarion::Result<std::vector<Result>> Search(const std::string& query, const std::string& category, int64_t limit);

  // The entry's "Sounds|..." or "Drums|..." category path, or empty text.
  std::string LookupCategoryPath(int64_t file_id);

  // The slash-separated browser path of the entry, from the folder tree, or empty text.
  std::string ConstructBrowserPath(const Result& result);

 private:
  DB(sqlite3* db, std::string path, std::shared_ptr<log::Logger> logger);
  void CacheRoots();
  velarion::Result<std::vector<Result>> SearchSamples(const std::string& query, int64_t limit);
  using Bind = std::variant<std::string, int64_t>;
  velarion::Result<std::vector<Result>> RunSearch(const char* sql, const std::vector<Bind>& binds,
                                                  const char* search_context, const char* scan_context);

  mutable std::shared_mutex mu_;  // exclusive only for Close
  sqlite3* db_;
  std::string path_;
  std::shared_ptr<log::Logger> logger_;
  BrowserRoots roots_;
};

}  // namespace velarion::browserdb
