/*
 * Locates Live's SQLite index, opens it read-only and turns its rows into search hits, browser
 * URIs and browser paths. Opening runs from the candidate folders through DiscoverPath to a schema
 * check, and the root folder ids are cached before the object is handed out, so later calls read
 * them without a lock. Searches and lookups hold the mutex shared while they use the handle; Close
 * takes it exclusively. A hit comes back without its category path: the caller gets that from
 * LookupCategoryPath and stores it in the hit before ConstructURI can build anything.
 */
#include "browserdb/db.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "common/platform.h"
#include "common/text.h"

namespace velarion::browserdb {
namespace fs = std::filesystem;

namespace {

// One text for each not-found exit, paired with Error::Kind::kNotFound so callers can test the
// kind instead of the words.
const char kNotFound[] = "ableton browser database not found";

// The account's entry: its home folder or its name. Adapters are made on any thread, so the
// reentrant lookup.
std::string AccountField(bool home) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null result when the account has no entry, so both must be tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  const char* field = home ? found->pw_dir : found->pw_name;
  // The field points into buf, which dies with this call; the returned string is a copy.
  return field ? field : "";
}

// $HOME, else the account's home folder; empty when neither names one.
std::string HomeFolder() {
  // An empty HOME counts as unset, otherwise paths built on it would start at the file system
  // root.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return AccountField(true);
}

// A variable naming a folder, "~" read as the home folder (a value quoted where it was set
// reaches the engine unexpanded); empty when unset or empty.
std::string FolderVariable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  return platform::ExpandHome(v);
}

// Takes eight values in order: query, type, type, query four times, limit. Type 0 switches the
// type filter off. For the query "operator", "Operator" ranks first, then "Operator.adv", then
// "Operator Bass.adv", then "FM Operator.adg"; file_kind and the name settle ties. The LEFT JOIN
// keeps entries without a place, giving them an empty place name.
const char kDeviceQuery[] =
    "SELECT DISTINCT f.file_id, f.name, f.device_type, f.device_id, f.file_kind,\n"
    "COALESCE(p.name, '') AS place_name\n"
    "FROM files f\n"
    "LEFT JOIN places p ON f.place_id = p.file_id\n"
    "WHERE LOWER(f.name) LIKE '%' || LOWER(?) || '%'\n"
    "AND f.device_type != 0\n"
    "AND (? = 0 OR f.device_type = ?)\n"
    "ORDER BY\n"
    "CASE WHEN LOWER(f.name) = LOWER(?) THEN 0\n"
    "WHEN LOWER(f.name) = LOWER(? || '.adv') OR LOWER(f.name) = LOWER(? || '.adg') THEN 1\n"
    "WHEN LOWER(f.name) LIKE LOWER(?) || '%' THEN 2\n"
    "ELSE 3 END,\n"
    "CASE WHEN f.file_kind = 256 THEN 0\n"
    "WHEN f.file_kind = 32768 THEN 1\n"
    "WHEN f.file_kind = 32 THEN 2\n"
    "ELSE 3 END,\n"
    "f.name COLLATE NOCASE\n"
    "LIMIT ?";

// Takes four values: query three times, then the limit. The selected columns must stay in the same
// order as in kDeviceQuery, because RunSearch reads both by position. For "kick", "Kick" comes
// before "Kick 01.wav", and that before "Big Kick.wav".
const char kSampleQuery[] =
    "SELECT DISTINCT f.file_id, f.name, f.device_type, f.device_id, f.file_kind,\n"
    "COALESCE(p.name, '') AS place_name\n"
    "FROM files f\n"
    "LEFT JOIN places p ON f.place_id = p.file_id\n"
    "WHERE LOWER(f.name) LIKE '%' || LOWER(?) || '%'\n"
    "AND f.device_type = 0\n"
    "AND f.file_kind = 4\n"
    "ORDER BY\n"
    "CASE WHEN LOWER(f.name) = LOWER(?) THEN 0\n"
    "WHEN LOWER(f.name) LIKE LOWER(?) || '%' THEN 1\n"
    "ELSE 2 END,\n"
    "f.name COLLATE NOCASE\n"
    "LIMIT ?";

// Only values under the two roots that ConstructURI understands are selected; an entry's other
// values for the key are passed over.
const char kCategoryQuery[] =
    "SELECT mv.value FROM metadata m\n"
    "JOIN metadata_values mv ON m.value_id = mv.id\n"
    "WHERE m.file_id = ? AND m.key = ?\n"
    "AND (mv.value LIKE 'Sounds|%' OR mv.value LIKE 'Drums|%')\n"
    "LIMIT 1";

// Maps a category as the metadata spells it to the folder name used in the URI. Categories not
// listed here go through unchanged.
const std::map<std::string, std::string> kCategoryRenames = {
    {"Ambience & FX", "Effects"},
    {"Lead", "Synth Lead"},
    {"Voice", "Voices"},
    {"Woodwind", "Winds"},
};

// Folders under the plug-ins root that name a plug-in format, not a vendor.
const std::set<std::string> kPluginFormatFolders = {"VST3", "VST", "Audio Units", "AU"};

// Bounds the climb to the parent folders, counting the entry itself, so a loop in the parent
// links, such as A to B to A, still ends.
constexpr int kMaxWalk = 20;

// A prepared statement that finalises itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  // Finalising a null statement does nothing, so a failed prepare needs no special case. A Stmt
  // must be gone before sqlite3_close, which refuses to close while statements are open.
  ~Stmt() { sqlite3_finalize(st_); }
  // A copy would finalise the same statement twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK && st_; }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// Copies the message, since SQLite's own buffer may change with the next call on the connection
// and is gone once it closes.
std::string ErrText(sqlite3* db) { return sqlite3_errmsg(db); }

// Folds a failed prepare, an empty result and a value that is not an integer into nullopt, so
// callers see one "not found" case.
std::optional<int64_t> QueryInt(sqlite3* db, const char* sql, const std::optional<std::string>& text = std::nullopt) {
  Stmt st(db, sql);
  if (!st.ok()) return std::nullopt;
  if (text) sqlite3_bind_text(st.get(), 1, text->c_str(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
  if (sqlite3_column_type(st.get(), 0) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st.get(), 0);
}

// Text of a column; nullopt for NULL, as a strict row scan refuses it.
std::optional<std::string> ColumnText(sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
  const unsigned char* t = sqlite3_column_text(st, col);
  // The byte count is asked for after the text, because fetching the text may convert the value
  // and change its length. Using the count also keeps embedded NUL characters.
  int n = sqlite3_column_bytes(st, col);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string();
}

std::optional<int64_t> ColumnInt(sqlite3_stmt* st, int col) {
  // Without this test SQLite would convert, and a NULL would pass as the number 0.
  if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st, col);
}

}  // namespace

std::string LocalAppDataFolder() {
  if (std::string v = FolderVariable("LOCALAPPDATA"); !v.empty()) return v;
  if (std::string v = FolderVariable("XDG_DATA_HOME"); !v.empty()) return v;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share";
  return {};
}

// With no WINEPREFIX, HOME "/home/me" and USER "me" this gives
// "/home/me/.wine/drive_c/users/me/AppData/Local". Whether the folder exists is not checked.
std::string WineLocalAppDataFolder() {
  std::string prefix;
  if (std::string v = FolderVariable("WINEPREFIX"); !v.empty()) {
    prefix = v;
  } else if (std::string home = HomeFolder(); !home.empty()) {
    prefix = home + "/.wine";
  }
  std::string user;
  if (const char* v = std::getenv("USER"); v && *v) {
    user = v;
  } else {
    user = AccountField(false);
  }
  if (prefix.empty() || user.empty()) return {};
  return prefix + "/drive_c/users/" + user + "/AppData/Local";
}

// Only names candidates and does not look on disk for them. Order matters, since Open settles on
// the first folder in which DiscoverPath finds a file.
std::vector<std::string> DataFolders() {
  std::vector<std::string> folders;
  if (std::string v = FolderVariable("LOCALAPPDATA"); !v.empty()) folders.push_back(std::move(v));
  if (std::string wine = WineLocalAppDataFolder(); !wine.empty()) folders.push_back(std::move(wine));
  if (std::string v = FolderVariable("XDG_DATA_HOME"); !v.empty()) {
    folders.push_back(std::move(v));
  } else if (std::string home = HomeFolder(); !home.empty()) {
    folders.push_back(home + "/.local/share");
  }
  return folders;
}

velarion::Result<std::string> DiscoverPath(const std::string& data_folder) {
  // An empty folder would make the path below relative and search the working directory.
  if (data_folder.empty()) return Error(kNotFound, Error::Kind::kNotFound);
  fs::path folder = fs::path(data_folder) / "Ableton" / "Live Database";
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code form reports a missing or unreadable folder instead of throwing.
  fs::directory_iterator it(folder, ec);
  if (ec) return Error(kNotFound, Error::Kind::kNotFound);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error(kNotFound, Error::Kind::kNotFound);
    std::string name = it->path().filename().string();
    const std::string prefix = "Live-files-", suffix = ".db";
    // Names under 14 characters (11 for the prefix, 3 for the suffix) cannot match, and the test
    // keeps the subtraction below from wrapping around.
    if (name.size() < prefix.size() + suffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (it->is_directory(ec)) continue;
    names.push_back(name);
  }
  if (names.empty()) return Error(kNotFound, Error::Kind::kNotFound);
  // Directory order is unspecified; sorting makes the choice among equally new files repeatable.
  std::sort(names.begin(), names.end());

  auto mod_time = [&](const std::string& name) {
    std::error_code e;
    auto t = fs::last_write_time(folder / name, e);
    // A file whose time cannot be read counts as the oldest, so it loses to a dated one but is
    // still usable when alone.
    return e ? fs::file_time_type::min() : t;
  };
  std::string best = names[0];
  auto best_time = mod_time(best);
  for (size_t i = 1; i < names.size(); ++i) {
    auto t = mod_time(names[i]);
    // Strictly later, so times 5, 9, 9 pick the second name.
    if (t > best_time) {
      best = names[i];
      best_time = t;
    }
  }
  // Absolute, so the name can never be read as a "file:" URI.
  fs::path chosen = fs::absolute(folder / best, ec);
  return (ec ? folder / best : chosen).string();
}

// Cuts at the first two bars only, so a third part keeps any further bars. "Sounds|Lead|Mono" with
// the name "X.adv" gives "path:sounds/Synth Lead/X.adv"; "Drums|Kit" with "X.adg" gives
// "path:drums/X.adg".
std::string ConstructURI(const Result& result) {
  if (result.category_path.empty()) return {};
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 2) {
    size_t bar = result.category_path.find('|', start);
    if (bar == std::string::npos) break;
    parts.push_back(result.category_path.substr(start, bar - start));
    start = bar + 1;
  }
  parts.push_back(result.category_path.substr(start));
  // A root with no category behind it, such as plain "Drums", yields no URI.
  if (parts.size() < 2) return {};
  if (parts[0] == "Drums") return "path:drums/" + result.name;
  if (parts[0] == "Sounds") {
    std::string category = parts[1];
    if (auto it = kCategoryRenames.find(category); it != kCategoryRenames.end()) category = it->second;
    return "path:sounds/" + category + "/" + result.name;
  }
  return {};
}

// Takes over the open handle, which Close releases. A null logger is replaced by the default, so
// the methods can log without a test.
DB::DB(sqlite3* db, std::string path, std::shared_ptr<log::Logger> logger)
    : db_(db), path_(std::move(path)), logger_(logger ? std::move(logger) : log::Default()) {}

DB::~DB() { (void)Close(); }

velarion::Result<std::unique_ptr<DB>> DB::Open(std::shared_ptr<log::Logger> logger) {
  for (const auto& folder : DataFolders()) {
    // Finding a file decides: if it then fails to open or check, that error is returned and later
    // folders are not tried. The logger is moved only on the way out, so it is intact for each
    // pass.
    if (DiscoverPath(folder).ok()) return Open(std::move(logger), folder);
  }
  return Error(kNotFound, Error::Kind::kNotFound);
}

velarion::Result<std::unique_ptr<DB>> DB::Open(std::shared_ptr<log::Logger> logger, const std::string& data_folder) {
  auto path = DiscoverPath(data_folder);
  if (!path.ok()) return path.error();

  // The plain path with the read-only flag: no URI is ever built from it, so a name
  // holding "?" or "%" cannot turn into options.
  sqlite3* handle = nullptr;
  // FULLMUTEX has SQLite serialise calls on this handle, which searches on several threads share
  // under the shared lock.
  int rc = sqlite3_open_v2(path->c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open normally still yields a handle, which carries the message and must be closed.
    // It is null only when memory ran out, and closing null does nothing.
    std::string why = handle ? ErrText(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return Errorf("open ableton db: {}", why);
  }
  // A second guard on top of the read-only flag: SQLite now rejects statements that would change
  // the database.
  if (sqlite3_exec(handle, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string why = ErrText(handle);
    sqlite3_close(handle);
    return Errorf("open ableton db: {}", why);
  }
  int64_t files = 0;
  std::optional<std::string> failure;
  {
    // SQLite opens files lazily, so this first real read is where a file that is no database, or
    // has no files table, shows up. The enclosing block ends the statement before the handle may
    // be closed below.
    Stmt st(handle, "SELECT COUNT(*) FROM files LIMIT 1");
    if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW)
      failure = ErrText(handle);
    else
      files = sqlite3_column_int64(st.get(), 0);
  }
  if (failure) {
    sqlite3_close(handle);
    return Errorf("ableton db schema check failed: {}", *failure);
  }
  // From here the DB owns the handle, and its destructor closes it.
  std::unique_ptr<DB> db(new DB(handle, *path, std::move(logger)));
  // Runs before any other thread can see the object, which is why it writes roots_ without the
  // lock.
  db->CacheRoots();
  const BrowserRoots& r = db->roots_;
  // Missing roots do not fail the open: searches work without them, and only browser paths depend
  // on them.
  db->logger_->Info(
      "ableton browser database opened",
      {{"path", db->path_}, {"files", files}, {"roots_cached", r.instruments_id > 0 || r.plugins_root_id > 0}});
  return db;
}

Status DB::Close() {
  // Waits for running searches and lookups to finish; those that start afterwards find db_ null.
  std::unique_lock lock(mu_);
  if (!db_) return Status::Ok();
  int rc = sqlite3_close(db_);
  // The handle is kept when SQLite refuses, so Close can be called again.
  if (rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
  db_ = nullptr;
  return Status::Ok();
}

void DB::CacheRoots() {
  // Asks for the "Devices" folder under "Builtin", because a folder elsewhere may carry the same
  // name.
  auto devices = QueryInt(db_,
                          "SELECT d.file_id FROM files d WHERE d.name = 'Devices' AND d.parent_id IN "
                          "(SELECT b.file_id FROM files b WHERE b.name = 'Builtin') LIMIT 1");
  if (devices) {
    Stmt st(db_,
            "SELECT file_id, name FROM files WHERE parent_id = ? AND name IN "
            "('Instruments', 'Audio Effects', 'MIDI Effects')");
    if (st.ok()) {
      sqlite3_bind_int64(st.get(), 1, *devices);
      // Rows arrive in no fixed order, so the name decides which id is set. A folder that is not
      // found leaves its id at 0.
      while (sqlite3_step(st.get()) == SQLITE_ROW) {
        auto id = ColumnInt(st.get(), 0);
        auto name = ColumnText(st.get(), 1);
        if (!id || !name) continue;
        if (*name == "Instruments")
          roots_.instruments_id = *id;
        else if (*name == "Audio Effects")
          roots_.audio_effects_id = *id;
        else if (*name == "MIDI Effects")
          roots_.midi_effects_id = *id;
      }
    }
  }
  roots_.plugins_root_id = QueryInt(db_, "SELECT file_id FROM files WHERE name = '<plugins>' LIMIT 1").value_or(0);
  roots_.resources_id = QueryInt(db_, "SELECT file_id FROM files WHERE name = 'Resources' LIMIT 1").value_or(0);
  logger_->Debug("browser root folders cached", {{"instruments", roots_.instruments_id},
                                                 {"audio_effects", roots_.audio_effects_id},
                                                 {"midi_effects", roots_.midi_effects_id},
                                                 {"plugins", roots_.plugins_root_id},
                                                 {"resources", roots_.resources_id}});
}

velarion::Result<std::vector<Result>> DB::Search(const std::string& query, const std::string& category_in,
                                                 int64_t limit) {
  // Set before the dispatch so that device and sample searches share the default.
  if (limit <= 0) limit = 50;
  std::string category = AsciiLower(category_in);
  // Type 0 means any device. "drums" and "sounds" map to the same type as "instruments", so all
  // three return the same hits.
  int64_t type;
  if (category.empty() || category == "all")
    type = 0;
  else if (category == "instruments" || category == "drums" || category == "sounds")
    type = 1;
  else if (category == "audio_effects")
    type = 2;
  else if (category == "midi_effects")
    type = 4;
  else if (category == "samples")
    return SearchSamples(query, limit);
  else
    return std::vector<Result>{};
  // The values must follow the order of the placeholders in kDeviceQuery. Their C++ type picks the
  // binding: std::string as text, int64_t as an integer.
  return RunSearch(kDeviceQuery, {query, type, type, query, query, query, query, limit}, "browserdb search",
                   "browserdb scan");
}

velarion::Result<std::vector<Result>> DB::SearchSamples(const std::string& query, int64_t limit) {
  return RunSearch(kSampleQuery, {query, query, query, limit}, "browserdb search samples", "browserdb scan sample");
}

velarion::Result<std::vector<Result>> DB::RunSearch(const char* sql, const std::vector<Bind>& binds,
                                                    const char* search_context, const char* scan_context) {
  // Held until the last row is read, so Close cannot take the handle away in the middle of a
  // search.
  std::shared_lock lock(mu_);
  if (!db_) return Errorf("{}: database is closed", search_context);
  Stmt st(db_, sql);
  if (!st.ok()) return Errorf("{}: {}", search_context, ErrText(db_));
  for (size_t i = 0; i < binds.size(); ++i) {
    // SQLite counts parameters from 1.
    int index = static_cast<int>(i) + 1;
    if (auto* text = std::get_if<std::string>(&binds[i])) {
      sqlite3_bind_text(st.get(), index, text->c_str(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(st.get(), index, std::get<int64_t>(binds[i]));
    }
  }
  std::vector<Result> out;
  std::set<int64_t> seen;
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    // An error part way through drops the rows already gathered; the caller gets all of the result
    // or an error.
    if (rc != SQLITE_ROW) return Errorf("{}: {}", search_context, ErrText(db_));
    auto file_id = ColumnInt(st.get(), 0);
    auto name = ColumnText(st.get(), 1);
    auto device_type = ColumnInt(st.get(), 2);
    auto device_id = ColumnText(st.get(), 3);
    auto file_kind = ColumnInt(st.get(), 4);
    auto place = ColumnText(st.get(), 5);
    // One unusable row fails the whole search instead of being left out silently.
    if (!file_id || !name || !device_type || !device_id || !file_kind || !place) {
      return Errorf("{}: a column of a row is NULL or not of its type", scan_context);
    }
    // DISTINCT compares whole rows, so a file that joins to places with different names comes back
    // more than once, and the first row is kept. The SQL limit applies before this: with limit 3
    // and ids 7, 7, 9 the caller gets two hits.
    if (!seen.insert(*file_id).second) continue;
    Result r;
    r.file_id = *file_id;
    r.name = std::move(*name);
    r.device_type = *device_type;
    r.device_id = std::move(*device_id);
    r.file_kind = *file_kind;
    r.place = std::move(*place);
    out.push_back(std::move(r));
  }
  return out;
}

// A closed database, a failed query and an entry without a category all give empty text, so
// callers cannot tell them apart.
std::string DB::LookupCategoryPath(int64_t file_id) {
  std::shared_lock lock(mu_);
  if (!db_) return {};
  Stmt st(db_, kCategoryQuery);
  if (!st.ok()) return {};
  sqlite3_bind_int64(st.get(), 1, file_id);
  sqlite3_bind_int64(st.get(), 2, kCategoryKey);
  if (sqlite3_step(st.get()) != SQLITE_ROW) return {};
  return ColumnText(st.get(), 0).value_or("");
}

// Climbs from the entry to its parents, then looks for the nearest known root and joins the names
// below it. A chain of "Bass.adv", "Operator" and the cached Instruments folder gives
// "instruments/Operator/Bass.adv".
std::string DB::ConstructBrowserPath(const Result& result) {
  if (result.file_id == 0) return {};
  struct Node {
    int64_t id;
    std::string name;
    int64_t parent_id;
  };
  std::vector<Node> chain;
  {
    // The lock covers only the reads; the path is built afterwards from the copies in chain.
    std::shared_lock lock(mu_);
    if (!db_) return {};
    Stmt st(db_, "SELECT file_id, name, parent_id FROM files WHERE file_id = ?");
    if (!st.ok()) return {};
    int64_t current = result.file_id;
    while (static_cast<int>(chain.size()) < kMaxWalk) {
      // A statement that has been stepped must be reset before a new value can be bound.
      sqlite3_reset(st.get());
      sqlite3_bind_int64(st.get(), 1, current);
      if (sqlite3_step(st.get()) != SQLITE_ROW) break;
      auto id = ColumnInt(st.get(), 0);
      auto name = ColumnText(st.get(), 1);
      auto parent = ColumnInt(st.get(), 2);
      // Ends the climb but keeps the nodes gathered so far, which may already include a root.
      if (!id || !name || !parent) break;
      chain.push_back({*id, std::move(*name), *parent});
      // A parent of 0 or the node itself marks the top of the tree.
      if (*parent == *id || *parent == 0) break;
      current = *parent;
    }
  }

  auto join_down = [&](std::string base, size_t from, bool skip_formats) {
    // Names from position `from` down to the entry at position 0.
    for (size_t i = from + 1; i-- > 0;) {
      // Position 0 is the entry itself and stays even if it is named like a format. "Synth.vst3"
      // in "Vendor" in "VST3" becomes "plugins/Vendor/Synth.vst3".
      if (skip_formats && i > 0 && kPluginFormatFolders.count(chain[i].name)) continue;
      base += "/" + chain[i].name;
    }
    return base;
  };

  for (size_t pos = 0; pos < chain.size(); ++pos) {
    const Node& node = chain[pos];
    const char* base = nullptr;
    // An id of 0 means the root was not found, so it must not match a node here or in the tests
    // below.
    if (node.id == roots_.instruments_id && roots_.instruments_id != 0)
      base = "instruments";
    else if (node.id == roots_.audio_effects_id && roots_.audio_effects_id != 0)
      base = "audio_effects";
    else if (node.id == roots_.midi_effects_id && roots_.midi_effects_id != 0)
      base = "midi_effects";
    else if (node.id == roots_.plugins_root_id && roots_.plugins_root_id != 0)
      base = "plugins";
    if (base) {
      // The entry is the root itself; pos - 1 would wrap around.
      if (pos == 0) return base;
      return join_down(base, pos - 1, std::string(base) == "plugins");
    }
    // A direct child of Resources other than "Builtin" starts a pack path, and its own name is
    // kept, hence pos and not pos - 1. "Kit.adg" in "Drums" in "My Pack" gives "packs/My
    // Pack/Drums/Kit.adg".
    if (roots_.resources_id > 0 && node.parent_id == roots_.resources_id && node.name != "Builtin") {
      return join_down("packs", pos, false);
    }
  }
  // No known root lies within the nodes that were read.
  return {};
}

}  // namespace velarion::browserdb
