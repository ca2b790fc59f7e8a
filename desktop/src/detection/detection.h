#pragma once
// Finding the installations of REAPER, Ableton Live and FL Studio: in the Wine prefix's
// registry and folders, and REAPER also natively. Every call looks afresh and writes
// nothing. The first record of each list is the one the interface uses, so list order is
// part of the contract.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "system/result.h"
#include "system/system_view.h"

namespace velarion::desktop::detection {

using Json = nlohmann::ordered_json;

struct ReaperInstall {
  std::string version;
  std::string install_path;
  std::string resource_path;
  // A Linux build of REAPER rather than the Windows one in the Wine prefix: it loads Linux
  // extensions (.so), the Windows one only DLLs. Not part of the JSON record.
  bool native = false;
};

struct AbletonInstall {
  std::string version;
  std::string install_path;
  std::string remote_scripts_path;
  std::string user_library_path;
};

struct FlStudioInstall {
  std::string version;
  std::string install_path;
  std::string script_dir;
};

struct PathCheck {
  std::string name;
  bool passed = false;
};

struct AbletonPathValidation {
  bool valid = false;
  std::optional<std::string> version;
  std::string install_path;
  std::optional<std::string> remote_scripts_path;
  std::vector<PathCheck> checks;
};

// JSON objects with the keys in the records' order.
Json ToJson(const ReaperInstall& r);
Json ToJson(const AbletonInstall& r);
Json ToJson(const FlStudioInstall& r);
Json ToJson(const AbletonPathValidation& r);
template <typename T>
Json ToJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(ToJson(item));
  return out;
}

inline constexpr const char* kNoReaper = "No REAPER installation found";
inline constexpr const char* kNoAbleton = "No Ableton Live installation found";
inline constexpr const char* kNoFlStudio = "No FL Studio installation found";

// Exactly one record on success.
Result<std::vector<ReaperInstall>> DetectReaper(const system::SystemView& sys);
std::vector<AbletonInstall> FindAbletonInstalls(const system::SystemView& sys);
Result<std::vector<AbletonInstall>> DetectAbleton(const system::SystemView& sys);
Result<std::vector<FlStudioInstall>> DetectFlStudio(const system::SystemView& sys);
AbletonPathValidation ValidateAbletonPath(const system::SystemView& sys, const std::string& path);

// The User Library from Ableton's preferences, newest Live version first, else the
// default folder under USERPROFILE; empty when neither can be worked out.
std::string AbletonUserLibrary(const system::SystemView& sys);
bool HasFlExecutable(const system::SystemView& sys, const std::string& folder);
std::string FlVersionFromPath(const std::string& folder);
// Orders preference folder names ("Live 12.1.5") newest version first.
bool NewerLiveFolderFirst(const std::string& a, const std::string& b);

// `remote_scripts_path` of an install folder.
std::string RemoteScriptsPath(const std::string& install_path);

}  // namespace velarion::desktop::detection
