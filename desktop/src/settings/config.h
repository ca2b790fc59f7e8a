#pragma once
// The desktop settings record and its file, `config.json` in the per-user folder.

#include <optional>
#include <string>

#include "json/reader.h"
#include "settings/sealer.h"
#include "system/result.h"
#include "system/user_folder.h"

namespace velarion::desktop {

struct VelarionConfig {
  // Kept as stored: sealed, or plain until the next save seals it.
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> ableton_path;
  bool first_run_complete = false;
  std::optional<std::string> selected_daw;
  std::optional<std::string> project_path;
  std::optional<std::string> go_binary_path;
  std::optional<std::string> app_mode;

  bool operator==(const VelarionConfig&) const = default;
};

// Reads a record by the record rules (absent or null strings unset, a required boolean
// `first_run_complete`, other keys ignored). With `doc`, errors carry the file position.
Result<VelarionConfig> DecodeConfig(const Json& value, const JsonDocument* doc = nullptr);

// The seven keys in file order, unset keys as null.
Json EncodeConfig(const VelarionConfig& config);

// Two-space pretty JSON without a final newline, as the shell's files are written.
std::string PrettyJson(const Json& value);

class ConfigStore {
 public:
  ConfigStore(const UserFolder& folder, Sealer& sealer) : folder_(folder), sealer_(sealer) {}

  // A missing file is the default record.
  Result<VelarionConfig> Load() const;
  // Seals the API key first; a key that can't be sealed means nothing is written.
  Status Save(const VelarionConfig& config) const;

 private:
  const UserFolder& folder_;
  Sealer& sealer_;
};

}  // namespace velarion::desktop
