#pragma once
// Test helper: writes a small Live browser database (the tables and columns the engine
// reads, nothing else) under <data folder>/Ableton/Live Database.

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace velarion::browserdb::testing {

inline constexpr const char* kLiveSchema =
    "CREATE TABLE files(file_id INTEGER, name TEXT, parent_id INTEGER, device_type INTEGER, device_id TEXT,"
    " file_kind INTEGER, place_id INTEGER);"
    "CREATE TABLE places(file_id INTEGER, name TEXT);"
    "CREATE TABLE metadata(file_id INTEGER, key INTEGER, value_id INTEGER);"
    "CREATE TABLE metadata_values(id INTEGER, value TEXT);";

// The folder that holds Live's database files under `data_folder`.
inline std::string LiveDatabaseFolder(const std::string& data_folder) {
  return (std::filesystem::path(data_folder) / "Ableton" / "Live Database").string();
}

// Creates `file_name` there and runs `sql` in it (after the schema when `with_schema`).
// Returns the file's path.
inline std::string WriteLiveDatabase(const std::string& data_folder, const std::string& file_name,
                                     const std::string& sql, bool with_schema = true) {
  std::string folder = LiveDatabaseFolder(data_folder);
  std::filesystem::create_directories(folder);
  std::string path = folder + "/" + file_name;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("open " + path);
  }
  std::string all = (with_schema ? std::string(kLiveSchema) : std::string()) + sql;
  char* err = nullptr;
  if (sqlite3_exec(db, all.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "?";
    sqlite3_free(err);
    sqlite3_close(db);
    throw std::runtime_error("fixture SQL: " + why);
  }
  sqlite3_close(db);
  return path;
}

}  // namespace velarion::browserdb::testing
