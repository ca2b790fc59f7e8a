/*
 * Keeps the sign-in as one JSON record with "token" and "user", sealing the token on the way out
 * and unsealing it on the way in. Save, Load and Clear all get the path from FilePath. Save seals
 * before it writes, so a failed seal leaves an earlier record as it was.
 */
#include "settings/auth_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "settings/config.h"
#include "system/files.h"
#include "system/os_error.h"

namespace velarion::desktop {

Result<std::string> AuthStore::FilePath() const {
  // The folder is made on every call; a failure shows in the file operation that follows.
  static_cast<void>(folder_.Ensure());
  return folder_.Path("auth.json");
}

Status AuthStore::Save(const std::string& token, const std::string& user_text) const {
  auto path = FilePath();
  if (!path) return Fail(path.error());
  // Stays null when the account text is not valid UTF-8 or does not parse; the token is saved all
  // the same.
  Json user = nullptr;
  if (IsValidUtf8(user_text)) {
    if (auto doc = ReadJson(user_text, ReadOptions{.reject_duplicate_keys = false})) {
      // Nested objects are written with their keys in byte order.
      nlohmann::json sorted = nlohmann::json::parse(doc->value.dump());
      user = Json::parse(sorted.dump());
    }
  }
  auto sealed = sealer_.Seal(token);
  if (!sealed) return Fail("Failed to save auth: " + sealed.error());
  Json record = Json::object();
  record["token"] = *sealed;
  record["user"] = user;
  if (auto written = WriteFileAtomic(*path, PrettyJson(record)); !written) {
    return Fail("Failed to save auth: " + written.error());
  }
  return Ok();
}

Result<Json> AuthStore::Load() const {
  auto path = FilePath();
  if (!path) return Fail(path.error());
  struct stat st {};
  if (stat(path->c_str(), &st) != 0) return Fail("No saved auth");
  auto text = ReadWholeFile(*path);
  if (!text) return Fail("Failed to read auth: " + text.error());
  if (!IsValidUtf8(*text)) return Fail("Failed to read auth: stream did not contain valid UTF-8");
  auto doc = ReadJson(*text, ReadOptions{.reject_duplicate_keys = false});
  if (!doc) return Fail("Failed to parse auth: " + doc.error());
  Json value = std::move(doc->value);
  // A record without a string token is returned as it stands. A token stored in plain form also
  // passes, because Unseal hands unsealed text back unchanged.
  if (value.is_object() && value.contains("token") && value["token"].is_string()) {
    auto plain = sealer_.Unseal(value["token"].get<std::string>());
    // Failing the whole load keeps sealed text from being used as if it were the token.
    if (!plain) return Fail("Failed to read auth: " + plain.error());
    value["token"] = *plain;
  }
  return value;
}

Status AuthStore::Clear() const {
  auto path = FilePath();
  if (!path) return Fail(path.error());
  // A file that is already gone counts as cleared, so calling this twice succeeds.
  if (unlink(path->c_str()) != 0 && errno != ENOENT) return Fail("Failed to clear auth: " + OsErrorText(errno));
  return Ok();
}

}  // namespace velarion::desktop
