#pragma once
// The remembered cloud sign-in, `auth.json` in the per-user folder, with the token sealed.

#include <string>

#include "json/reader.h"
#include "settings/sealer.h"
#include "system/result.h"
#include "system/user_folder.h"

namespace velarion::desktop {

class AuthStore {
 public:
  AuthStore(const UserFolder& folder, Sealer& sealer) : folder_(folder), sealer_(sealer) {}

  // `user_text` is the account record as JSON text; text that isn't one JSON value is
  // stored as null.
  Status Save(const std::string& token, const std::string& user_text) const;
  // The stored value with its token unsealed; "No saved auth" when there is none.
  Result<Json> Load() const;
  Status Clear() const;

 private:
  Result<std::string> FilePath() const;

  const UserFolder& folder_;
  Sealer& sealer_;
};

}  // namespace velarion::desktop
