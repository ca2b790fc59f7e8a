/*
 * Searches a view of the system for REAPER, Ableton Live and FL Studio and turns the hits into
 * records and JSON. The registry is asked first, and standard folders are probed when it gives no
 * record; REAPER stops at its first hit, while the other two collect lists. Folder names are
 * ordered by their version numbers so that newer ones come first. The functions share no changing
 * state: what they know comes through the SystemView passed in, and the Detect functions turn an
 * empty outcome into a fixed error text. Validation stands apart, judging one given Ableton folder
 * check by check.
 */
#include "detection/detection.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace velarion::desktop::detection {
namespace {

using system::Hive;
using system::JoinPath;
using system::SystemView;

// 16 << 20 is 16,777,216 bytes, the limit handed to ReadFile for each Library.cfg.
constexpr size_t kMaxLibraryCfg = 16u << 20;

// Removes every occurrence, scanning once from left to right: what a removal joins
// together is not looked at again.
std::string ReplaceAll(const std::string& text, std::string_view what) {
  // An empty `what` would be found at `from` again and again without moving on, so the loop would
  // not end.
  if (what.empty()) return text;
  std::string out;
  size_t from = 0, at;
  while ((at = text.find(what, from)) != std::string::npos) {
    out.append(text, from, at - from);
    from = at + what.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// Trailing slashes go first, so "/x/FL Studio 21/" gives "FL Studio 21" and not "". The root "/"
// keeps its slash in the loop and then yields "".
std::string LastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Changes A to Z and leaves other bytes alone, so UTF-8 names stay intact and the locale plays no
// part.
std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The numbers of a version text ("12.1.5 Suite" -> 12, 1, 5).
std::vector<unsigned long> VersionNumbers(std::string_view text) {
  std::vector<unsigned long> out;
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    unsigned long v = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Nine digits at most are added up, which fits a 32-bit unsigned long. Further digits are
      // consumed but dropped: "12345678901" counts as 123456789.
      if (digits++ < 9) v = v * 10 + static_cast<unsigned long>(text[i] - '0');
      ++i;
    }
    out.push_back(v);
    if (i < text.size() && text[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  return out;
}

// A plain text search rather than an XML parse: it takes the first ProjectPath after the first
// <UserLibrary> and returns the value as written. A missing tag or closing quote gives nullopt,
// and the caller then tries the next older version.
std::optional<std::string> UserLibraryFromCfg(const std::string& text) {
  size_t lib = text.find("<UserLibrary>");
  if (lib == std::string::npos) return std::nullopt;
  static const std::string kProject = "<ProjectPath Value=\"";
  size_t project = text.find(kProject, lib);
  if (project == std::string::npos) return std::nullopt;
  size_t start = project + kProject.size();
  size_t end = text.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(start, end - start);
}

}  // namespace

Json ToJson(const ReaperInstall& r) {
  return Json{{"version", r.version}, {"install_path", r.install_path}, {"resource_path", r.resource_path}};
}

Json ToJson(const AbletonInstall& r) {
  return Json{{"version", r.version},
              {"install_path", r.install_path},
              {"remote_scripts_path", r.remote_scripts_path},
              {"user_library_path", r.user_library_path}};
}

Json ToJson(const FlStudioInstall& r) {
  return Json{{"version", r.version}, {"install_path", r.install_path}, {"script_dir", r.script_dir}};
}

Json ToJson(const AbletonPathValidation& r) {
  Json checks = Json::array();
  for (const auto& c : r.checks) checks.push_back(Json{{"name", c.name}, {"passed", c.passed}});
  Json out;
  out["valid"] = r.valid;
  // An absent value is written as null, so the key is present in every record.
  out["version"] = r.version ? Json(*r.version) : Json(nullptr);
  out["install_path"] = r.install_path;
  out["remote_scripts_path"] = r.remote_scripts_path ? Json(*r.remote_scripts_path) : Json(nullptr);
  out["checks"] = std::move(checks);
  return out;
}

std::string RemoteScriptsPath(const std::string& install_path) {
  return JoinPath(install_path, "Resources/MIDI Remote Scripts");
}

// Each source is tried after the one before gave no folder holding the executable, and the first
// hit returns. That is how the list comes to have a single record.
Result<std::vector<ReaperInstall>> DetectReaper(const SystemView& sys) {
  auto appdata = sys.Folder("APPDATA");
  // Without a roaming folder the resource path stays empty, but the installation is still
  // reported.
  std::string resource_path = appdata ? JoinPath(*appdata, "REAPER") : "";
  std::vector<ReaperInstall> found;
  // Returns false when reaper.exe is not there, so a leftover registry entry does not end the
  // search and the next source gets its turn.
  auto add = [&](const std::string& folder) {
    std::string exe = JoinPath(folder, "reaper.exe");
    if (!sys.Exists(exe)) return false;
    found.push_back(ReaperInstall{sys.FileProductVersion(exe), folder, resource_path});
    return true;
  };
  for (Hive hive : {Hive::kLocalMachine, Hive::kCurrentUser}) {
    // The empty name asks for the key's default value.
    auto value = sys.RegistryText(hive, "SOFTWARE\\REAPER", "");
    if (value && add(sys.UnixPath(*value))) return found;
  }
  struct Candidate {
    const char* variable;
    const char* folder;
  } candidates[] = {{"ProgramFiles", "REAPER (x64)"}, {"ProgramFiles(x86)", "REAPER"}, {"ProgramFiles", "REAPER"}};
  for (const auto& c : candidates) {
    auto base = sys.Folder(c.variable);
    if (base && add(JoinPath(*base, c.folder))) return found;
  }
  // A native Linux build, only when Wine has none.
  for (const std::string& folder : {JoinPath(sys.Home(), "opt/REAPER"), std::string("/opt/REAPER")}) {
    if (sys.IsExecutableFile(JoinPath(folder, "reaper"))) {
      std::string config = sys.EnvPath("XDG_CONFIG_HOME").value_or(JoinPath(sys.Home(), ".config"));
      // No version is read for a native build. The last field marks the record as native, and the
      // resource folder comes from the Linux configuration folder instead of APPDATA.
      found.push_back(ReaperInstall{"", folder, JoinPath(config, "REAPER"), true});
      return found;
    }
  }
  return Fail(kNoReaper);
}

// Skips the five characters of "Live " and compares numbers, so 12.1.10 comes before 12.1.5, which
// plain text order would reverse. A longer version beats its own beginning: 12.1.5 comes before
// 12.1. The min keeps substr from throwing on names shorter than five. Equal numbers fall back to
// descending names, which puts "Live 12.1.5 Beta" before "Live 12.1.5".
bool NewerLiveFolderFirst(const std::string& a, const std::string& b) {
  auto va = VersionNumbers(std::string_view(a).substr(std::min<size_t>(5, a.size())));
  auto vb = VersionNumbers(std::string_view(b).substr(std::min<size_t>(5, b.size())));
  if (va != vb) return va > vb;
  return a > b;
}

std::string AbletonUserLibrary(const SystemView& sys) {
  if (auto appdata = sys.Folder("APPDATA")) {
    std::string prefs = JoinPath(*appdata, "Ableton");
    if (sys.IsDir(prefs)) {
      std::vector<std::string> names;
      for (auto& n : sys.ListDir(prefs).value_or(std::vector<std::string>{})) {
        // The space belongs to the prefix, so a folder named just "Live" is passed over.
        if (n.size() > 4 && n.rfind("Live ", 0) == 0) names.push_back(std::move(n));
      }
      std::sort(names.begin(), names.end(), NewerLiveFolderFirst);
      for (const auto& n : names) {
        auto text = sys.ReadFile(JoinPath(prefs, n + "/Preferences/Library.cfg"), kMaxLibraryCfg);
        // An unreadable or non-UTF-8 file does not end the search; the next older version is asked
        // instead.
        if (!text || !velarion::IsValidUtf8(*text)) continue;
        // The preferences name the folder that contains the library, so "User Library" is
        // appended: D:\Music becomes the Unix path of D:\Music followed by /User Library.
        if (auto project = UserLibraryFromCfg(*text)) return JoinPath(sys.UnixPath(*project), "User Library");
      }
    }
  }
  // Reached when there is no preferences folder, and also when none of its files gave a project
  // path.
  if (auto profile = sys.Folder("USERPROFILE")) return JoinPath(*profile, "Documents/Ableton/User Library");
  return "";
}

std::vector<AbletonInstall> FindAbletonInstalls(const SystemView& sys) {
  // Looked up once and copied into each record, whichever Live version the record is for.
  std::string user_library = AbletonUserLibrary(sys);
  std::vector<AbletonInstall> found;
  for (Hive hive : {Hive::kLocalMachine, Hive::kCurrentUser}) {
    auto registry = sys.Registry(hive);
    for (const auto& sub : registry.Subkeys("SOFTWARE\\Ableton")) {
      // This prefix has no space, so a subkey like "LiveBeta" is accepted too. Its version stays
      // "LiveBeta", while "Live 12 Suite" is shortened to "12 Suite".
      if (sub.size() <= 3 || sub.rfind("Live", 0) != 0) continue;
      auto value = registry.Text("SOFTWARE\\Ableton\\" + sub, "");
      if (!value) continue;
      std::string install = sys.UnixPath(*value);
      found.push_back(AbletonInstall{ReplaceAll(sub, "Live "), install, RemoteScriptsPath(install), user_library});
    }
  }
  // One registry record is enough to skip the folder probe below.
  if (!found.empty()) return found;
  // The base folder outranks the version: Live 11 in ProgramFiles comes before Live 12 in
  // ProgramData. These records carry the bare "12" or "11", without the edition that a registry
  // subkey name would add.
  for (const char* variable : {"ProgramFiles", "ProgramData", "ProgramFiles(x86)"}) {
    auto base = sys.Folder(variable);
    if (!base) continue;
    for (const char* version : {"12", "11"}) {
      for (const char* edition : {"Suite", "Standard", "Trial", "Lite", "Intro"}) {
        std::string path = JoinPath(*base, std::string("Ableton/Live ") + version + " " + edition);
        if (sys.Exists(path)) found.push_back(AbletonInstall{version, path, RemoteScriptsPath(path), user_library});
      }
    }
  }
  return found;
}

// For callers that need an error when nothing is installed; FindAbletonInstalls returns the empty
// list instead.
Result<std::vector<AbletonInstall>> DetectAbleton(const SystemView& sys) {
  auto found = FindAbletonInstalls(sys);
  if (found.empty()) return Fail(kNoAbleton);
  return found;
}

bool HasFlExecutable(const SystemView& sys, const std::string& folder) {
  return sys.Exists(JoinPath(folder, "FL64.exe")) || sys.Exists(JoinPath(folder, "FL.exe"));
}

// "FL Studio 20.app" loses both "FL Studio " and ".app" and gives "20". A name without these
// parts, such as "Custom Name", is returned as it is.
std::string FlVersionFromPath(const std::string& folder) {
  std::string v = TrimSpace(ReplaceAll(ReplaceAll(LastComponent(folder), "FL Studio "), ".app"));
  // A folder named just "FL Studio" carries no version either.
  return v.empty() || v == "FL Studio" ? "Unknown" : v;
}

namespace {

// Orders "FL Studio <version>" folder names by their version, highest first ("2025" before
// "21" before "20.8"), a name without one last, and names of the same version by name.
bool NewerFlFolderFirst(const std::string& a, const std::string& b) {
  // "20.8" gives {20, 8}. "Unknown" gives an empty list, which compares below any other and so
  // sorts last.
  auto version = [](const std::string& name) {
    std::vector<long> parts;
    std::string v = FlVersionFromPath(name);
    size_t at = 0;
    while (at < v.size() && std::isdigit(static_cast<unsigned char>(v[at]))) {
      size_t end = at;
      while (end < v.size() && std::isdigit(static_cast<unsigned char>(v[end]))) ++end;
      // Nine digits are the most that surely fit a 32-bit long.
      parts.push_back(std::strtol(v.substr(at, std::min<size_t>(end - at, 9)).c_str(), nullptr, 10));
      // A dot leads on to the next number; anything else moves `at` to the end and stops the loop.
      at = end < v.size() && v[end] == '.' ? end + 1 : v.size();
    }
    return parts;
  };
  auto va = version(a), vb = version(b);
  if (va != vb) return va > vb;
  // Ascending on a tie, unlike NewerLiveFolderFirst.
  return a < b;
}

}  // namespace

Result<std::vector<FlStudioInstall>> DetectFlStudio(const SystemView& sys) {
  auto profile = sys.Folder("USERPROFILE");
  std::string script_dir = profile ? JoinPath(*profile, "Documents/Image-Line/FL Studio/Settings/Hardware") : "";
  std::vector<FlStudioInstall> found;
  // Keeps one record per folder. The first source to name a folder wins, and with it that source's
  // version text.
  auto listed = [&](const std::string& path) {
    return std::any_of(found.begin(), found.end(), [&](const auto& r) { return r.install_path == path; });
  };
  const std::string key = "SOFTWARE\\Image-Line\\FL Studio";
  auto hklm = sys.Registry(Hive::kLocalMachine);
  if (hklm.HasKey(key)) {
    // The named value only when the default gave no record.
    for (const char* name : {"", "InstallPath"}) {
      auto value = hklm.Text(key, name);
      if (!value) continue;
      std::string folder = sys.UnixPath(*value);
      if (HasFlExecutable(sys, folder)) {
        found.push_back(FlStudioInstall{FlVersionFromPath(folder), folder, script_dir});
        // One record at most comes from the main key, even when its two values name different
        // folders.
        break;
      }
    }
    // Here both values are read without a break, so a subkey naming two different folders can give
    // two records. The subkey's name serves as the version.
    for (const auto& sub : hklm.Subkeys(key)) {
      for (const char* name : {"", "InstallPath"}) {
        auto value = hklm.Text(key + "\\" + sub, name);
        if (!value) continue;
        std::string folder = sys.UnixPath(*value);
        if (HasFlExecutable(sys, folder) && !listed(folder)) found.push_back(FlStudioInstall{sub, folder, script_dir});
      }
    }
  }
  // Stands outside the block above because this key can exist without the main one.
  if (auto shared = hklm.Text("SOFTWARE\\Image-Line\\Shared\\Paths\\FL Studio", "")) {
    std::string folder = sys.UnixPath(*shared);
    if (HasFlExecutable(sys, folder) && !listed(folder)) {
      found.push_back(FlStudioInstall{FlVersionFromPath(folder), folder, script_dir});
    }
  }
  if (found.empty()) {
    // Every "FL Studio*" folder the installer may have made ("FL Studio 21", "FL Studio
    // 2025", "FL Studio"), in each Program Files, the newest version first.
    for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
      auto base = sys.Folder(variable);
      if (!base) continue;
      std::string image_line = JoinPath(*base, "Image-Line");
      std::vector<std::string> names;
      for (const auto& name : sys.ListDir(image_line).value_or(std::vector<std::string>{})) {
        // The prefix is matched without regard to case, and a folder without an FL executable is
        // left out.
        if (AsciiLower(name).rfind("fl studio", 0) == 0 && HasFlExecutable(sys, JoinPath(image_line, name))) {
          names.push_back(name);
        }
      }
      // Sorts within one Program Files folder, so the records of the second follow all those of
      // the first, whatever their versions.
      std::sort(names.begin(), names.end(), NewerFlFolderFirst);
      for (const auto& name : names) {
        std::string folder = JoinPath(image_line, name);
        found.push_back(FlStudioInstall{FlVersionFromPath(folder), folder, script_dir});
      }
    }
  }
  if (found.empty()) return Fail(kNoFlStudio);
  return found;
}

// Every check runs even after one has failed, so the caller can show the state of all four. Their
// order is fixed, and the tests pick checks by index.
AbletonPathValidation ValidateAbletonPath(const SystemView& sys, const std::string& path) {
  AbletonPathValidation v;
  v.install_path = path;
  std::string resources = JoinPath(path, "Resources");
  std::string scripts = RemoteScriptsPath(path);
  bool has_exe = false;
  // The executable may lie in the folder itself or in its Program subfolder. Its name must begin
  // with "ableton live" and end in ".exe" in either case, so "Live.exe" does not count.
  for (const std::string& folder : {path, JoinPath(path, "Program")}) {
    for (const auto& name : sys.ListDir(folder).value_or(std::vector<std::string>{})) {
      std::string lower = AsciiLower(name);
      if (lower.rfind("ableton live", 0) == 0 && lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) {
        has_exe = true;
        break;
      }
    }
    if (has_exe) break;
  }
  v.checks = {{"Directory exists", sys.IsDir(path)},
              {"Resources folder", sys.IsDir(resources)},
              {"MIDI Remote Scripts folder", sys.IsDir(scripts)},
              {"Ableton Live executable", has_exe}};
  v.valid = std::all_of(v.checks.begin(), v.checks.end(), [](const PathCheck& c) { return c.passed; });
  if (v.valid) {
    std::string name = LastComponent(path);
    // "Ableton Live 12 Suite" shrinks to "Live 12 Suite", then "12 Suite", then "12". If nothing
    // remains, the version stays unset although the folder is valid.
    for (const char* word : {"Ableton ", "Live ", " Suite", " Standard", " Trial", " Lite", " Intro"}) {
      name = ReplaceAll(name, word);
    }
    name = TrimSpace(name);
    if (!name.empty()) v.version = name;
  }
  // Does not depend on `valid`: a folder that lacks just the executable still gets its scripts
  // path.
  if (sys.IsDir(scripts)) v.remote_scripts_path = scripts;
  return v;
}

}  // namespace velarion::desktop::detection
