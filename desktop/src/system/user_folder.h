#pragma once
// The per-user folder `.velarion` in the home folder, which holds the settings, the
// sign-in, the engine's log and database and the engine's pid record.

#include <optional>
#include <string>

#include "system/environment.h"
#include "system/result.h"

namespace velarion::desktop {

class UserFolder {
 public:
  explicit UserFolder(const Environment& env) : env_(env) {}

  // `<home>/.velarion`; "Could not find home directory" when there is no home folder.
  // Creates nothing.
  Result<std::string> Dir() const;
  // A path inside it.
  Result<std::string> Path(const std::string& name) const;
  // Makes the folder (0700) when missing.
  Status Ensure() const;
  // The home folder it lies in; nullopt when there is none.
  std::optional<std::string> Home() const { return env_.HomeDir(); }

 private:
  const Environment& env_;
};

}  // namespace velarion::desktop
