/*
 * Answers questions about the machine: variables, folders of the Wine prefix, its registry, files
 * and installed programs. Variables come through env_, which Fixture replaces with a fixed map,
 * while file checks go to the real disk in either case. The Wine prefix is worked out from those
 * variables on each call, and the folder, registry and path lookups build on it. The queries keep
 * no results, so a later call sees changes on disk.
 */
#include "system/system_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "system/account.h"
#include "system/files.h"
#include "system/pe_version.h"
#include "system/wine_registry.h"

namespace velarion::desktop::system {
namespace {

// Largest registry file read; real prefixes hold a few megabytes.
constexpr size_t kMaxRegistryFile = 256u << 20;

// Reads the process environment directly, not a view's env_, and falls back so that the result is
// never empty.
std::string UserName() {
  if (const char* u = std::getenv("USER"); u && *u) return u;
  if (auto account = CurrentAccount(); account && !account->name.empty()) return account->name;
  return "user";
}

}  // namespace

// The name goes below the base even when it starts with a slash: "/a/" and "//b" give "/a/b". An
// empty base returns the name unchanged, and an empty name leaves a slash at the end.
std::string JoinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out += name;
  return out;
}

SystemView SystemView::Host() { return SystemView(std::make_shared<const SystemEnvironment>()); }

SystemView SystemView::Fixture(std::map<std::string, std::string> env) {
  auto fixed = std::make_shared<FixedEnvironment>();
  fixed->vars = std::move(env);
  return SystemView(std::move(fixed));
}

std::optional<std::string> SystemView::Env(const std::string& name) const {
  // A variable set to the empty text counts as unset, so the callers' defaults apply to it too.
  auto v = env_->Get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> SystemView::EnvPath(const std::string& name) const {
  auto v = Env(name);
  if (!v) return std::nullopt;
  return ExpandHome(*v, Home());
}

std::string SystemView::Home() const { return HomeFolder(Env("HOME")).value_or("/"); }

std::string SystemView::WinePrefix() const {
  if (auto p = EnvPath("WINEPREFIX")) return *p;
  return JoinPath(Home(), ".wine");
}

// A set variable wins and is returned without a look at the disk. Otherwise the folder is derived
// from the prefix and must exist: with prefix /p and USER=u, APPDATA becomes
// /p/drive_c/users/u/AppData/Roaming.
std::optional<std::string> SystemView::Folder(const std::string& variable) const {
  if (auto v = EnvPath(variable)) return v;
  std::string drive_c = JoinPath(WinePrefix(), "drive_c");
  std::string user = JoinPath(JoinPath(drive_c, "users"), Env("USER").value_or(UserName()));
  std::string folder;
  if (variable == "APPDATA") {
    folder = JoinPath(user, "AppData/Roaming");
  } else if (variable == "USERPROFILE") {
    folder = user;
  } else if (variable == "ProgramFiles") {
    folder = JoinPath(drive_c, "Program Files");
  } else if (variable == "ProgramData") {
    folder = JoinPath(drive_c, "ProgramData");
  } else if (variable == "ProgramFiles(x86)") {
    folder = JoinPath(drive_c, "Program Files (x86)");
  } else {
    return std::nullopt;
  }
  if (!IsDir(folder)) return std::nullopt;
  return folder;
}

// Reads and parses the whole file on each call, so code with several questions does better to keep
// the returned hive. A file that cannot be read or exceeds the limit gives a default-constructed
// hive, not an error.
RegistryHive SystemView::Registry(Hive hive) const {
  std::string file = JoinPath(WinePrefix(), hive == Hive::kLocalMachine ? "system.reg" : "user.reg");
  auto text = ReadFile(file, kMaxRegistryFile);
  if (!text) return RegistryHive();
  return RegistryHive(ParseRegistryFile(*text));
}

std::optional<std::string> SystemView::RegistryText(Hive hive, std::string_view key, std::string_view name) const {
  return Registry(hive).Text(key, name);
}

std::vector<std::string> SystemView::RegistrySubkeys(Hive hive, std::string_view key) const {
  return Registry(hive).Subkeys(key);
}

bool SystemView::RegistryHasKey(Hive hive, std::string_view key) const { return Registry(hive).HasKey(key); }

// Goes through the prefix's dosdevices links, so drives other than C: work as well: "D:\a\b"
// becomes <prefix>/dosdevices/d:/a/b. Only the drive letter changes case.
std::string SystemView::UnixPath(std::string_view windows_path) const {
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (windows_path.size() < 2 || !is_letter(windows_path[0]) || windows_path[1] != ':') {
    return std::string(windows_path);
  }
  // "C:name" is relative to a drive's current folder, which has no fixed Unix path, so it is
  // returned unchanged.
  if (windows_path.size() > 2 && windows_path[2] != '\\' && windows_path[2] != '/') return std::string(windows_path);
  // Setting bit 0x20 lowers an ASCII letter; the check above has ruled out other characters.
  char drive = static_cast<char>(windows_path[0] | 0x20);
  std::string out = JoinPath(WinePrefix(), "dosdevices");
  out += '/';
  out += drive;
  out += ':';
  std::string_view rest = windows_path.substr(2);
  for (char c : rest) out += (c == '\\') ? '/' : c;
  return out;
}

bool SystemView::Exists(const std::string& path) const {
  // stat follows symbolic links, so a link whose target is gone does not exist here.
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool SystemView::IsDir(const std::string& path) const {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SystemView::IsExecutableFile(const std::string& path) const {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Names come in the folder's own order, unsorted. An empty folder gives an empty list, while one
// that cannot be opened gives nullopt.
std::optional<std::vector<std::string>> SystemView::ListDir(const std::string& path) const {
  DIR* dir = path.empty() ? nullptr : ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

std::optional<std::string> SystemView::ReadFile(const std::string& path, size_t limit) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked again while reading, since a file can grow after fstat or report size 0, as those in
    // /proc do. A file of exactly `limit` bytes is accepted.
    if (data.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

std::string SystemView::FileProductVersion(const std::string& path) const { return system::FileProductVersion(path); }

std::optional<std::string> SystemView::FindOnPath(const std::string& program) const {
  // As in a shell, a program with a slash is a path and is not searched for.
  if (program.find('/') != std::string::npos) {
    if (IsExecutableFile(program)) return program;
    return std::nullopt;
  }
  std::string path = Env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // The bound includes path.size() so that a trailing colon still yields its empty entry, which
  // means the current folder: "/bin:" tries /bin and then ".".
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = JoinPath(dir.empty() ? "." : dir, program);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<std::string> SystemView::WineLoader() const {
  // The whole PATH is searched for wine before wine64 is tried; the fixed places come last.
  for (const char* program : {"wine", "wine64"}) {
    if (auto found = FindOnPath(program)) return found;
  }
  for (const auto& path : wine_loader_paths_) {
    if (IsExecutableFile(path)) return path;
  }
  return std::nullopt;
}

bool SystemView::IsDebianWine(const std::string& loader) const {
  std::error_code ec;
  // Both loaders are resolved through symbolic links, so a link to Debian's wine64 compares equal
  // to it.
  auto real = std::filesystem::canonical(loader, ec);
  if (ec) return false;
  auto debian = std::filesystem::canonical(debian_wine_.loader64, ec);
  // If Debian's loader does not exist, ec is set and the comparison is skipped, but the script
  // check below still runs.
  if (!ec && real == debian) return true;
  // Debian's `wine` command is a shell script that runs wine64 from Debian's folder, and
  // says that wine32 is missing as it does.
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head(64 * 1024, '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  // A failed read leaves an empty text, which the "#!" test then rejects.
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (head.rfind("#!", 0) != 0) return false;
  // Keeps the last slash. A loader path without one gives an empty folder, which must be excluded
  // because find matches an empty text everywhere.
  std::string folder = debian_wine_.loader64.substr(0, debian_wine_.loader64.find_last_of('/') + 1);
  return (!folder.empty() && head.find(folder) != std::string::npos) || head.find("wine32") != std::string::npos;
}

bool SystemView::HasDebianWine32() const {
  // The 32-bit loader alone is not enough; its library folder must be there too.
  return IsExecutableFile(debian_wine_.loader32) && IsDir(debian_wine_.libs32);
}

}  // namespace velarion::desktop::system
