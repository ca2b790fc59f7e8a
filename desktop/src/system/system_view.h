#pragma once
// What the integration commands see of the machine: environment variables, the registry of
// the Wine prefix, files and folders, and the product version of executables. Detection
// and installation run over this view unchanged whether it shows the user's machine or a
// test's fixture tree. Paths are Unix paths joined with '/'; Windows paths read from the
// registry are mapped into the prefix's dosdevices folder.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/environment.h"
#include "system/wine_registry.h"

namespace velarion::desktop::system {

enum class Hive { kLocalMachine, kCurrentUser };

// Debian's wine64 package puts its loader here and nothing on PATH (the `wine` command
// comes with the separate wine package).
inline constexpr const char* kDebianWine64Loader = "/usr/lib/wine/wine64";
// The package that provides a loader on a Debian machine without one.
inline constexpr const char* kWinePackage = "wine64";

// Where Debian's Wine packages put the pieces that decide what a Debian Wine can run. Its
// wine64 runs 64-bit programs only; 32-bit ones need the wine32 package (a 32-bit loader
// beside wine64, and the i386 build of Wine's own libraries). Without it Debian's Wine
// neither runs a 32-bit program nor says so where the user would see it.
struct DebianWineLayout {
  std::string loader64 = kDebianWine64Loader;
  std::string loader32 = "/usr/lib/wine/wine";
  std::string libs32 = "/usr/lib/i386-linux-gnu/wine/i386-unix";
};

class SystemView {
 public:
  // Reads its variables through `env`: the application's one view of its environment.
  explicit SystemView(std::shared_ptr<const Environment> env)
      : env_(std::move(env)), wine_loader_paths_{kDebianWine64Loader} {}
  // The process's own environment (SystemEnvironment).
  static SystemView Host();
  // Only the variables given (FixedEnvironment); the files are the real ones (a test's
  // fixture tree).
  static SystemView Fixture(std::map<std::string, std::string> env);

  // A variable that is set and not empty.
  std::optional<std::string> Env(const std::string& name) const;
  // A variable naming a path, as Env gives it, with a leading "~" or "~/" read as Home(): a
  // value quoted where it is set (a desktop file, a unit, a shell's quotes) reaches us
  // unexpanded.
  std::optional<std::string> EnvPath(const std::string& name) const;
  // HOME, else the password database's home folder.
  std::string Home() const;
  // WINEPREFIX, else ~/.wine.
  std::string WinePrefix() const;
  // APPDATA, USERPROFILE, ProgramFiles, ProgramData or ProgramFiles(x86): the environment
  // when set, else the matching folder under the prefix's drive_c when that folder exists.
  std::optional<std::string> Folder(const std::string& variable) const;

  // One hive of the prefix's registry, read and parsed now; a command that asks many
  // questions of it reads the file once.
  RegistryHive Registry(Hive hive) const;
  // Single questions, each reading the hive afresh. `name` empty is the default value.
  std::optional<std::string> RegistryText(Hive hive, std::string_view key, std::string_view name) const;
  std::vector<std::string> RegistrySubkeys(Hive hive, std::string_view key) const;
  bool RegistryHasKey(Hive hive, std::string_view key) const;
  // "C:\Program Files\X" -> "<prefix>/dosdevices/c:/Program Files/X". Anything without a
  // drive letter comes back unchanged.
  std::string UnixPath(std::string_view windows_path) const;

  bool Exists(const std::string& path) const;
  bool IsDir(const std::string& path) const;
  bool IsExecutableFile(const std::string& path) const;
  // Entry names in the order the file system lists them; absent when the folder cannot be
  // listed.
  std::optional<std::vector<std::string>> ListDir(const std::string& path) const;
  // The whole file when it is at most `limit` bytes.
  std::optional<std::string> ReadFile(const std::string& path, size_t limit) const;
  std::string FileProductVersion(const std::string& path) const;
  // The full path of `program` found on this view's PATH; absent when none is executable.
  std::optional<std::string> FindOnPath(const std::string& program) const;

  // The Wine loader that starts Windows programs: `wine`, then `wine64` on PATH, then the
  // first executable of WineLoaderPaths(). Absent when Wine is not installed.
  std::optional<std::string> WineLoader() const;
  // Loaders looked for outside PATH, in order; just kDebianWine64Loader unless a
  // test points the view at a fixture folder.
  const std::vector<std::string>& WineLoaderPaths() const { return wine_loader_paths_; }
  void SetWineLoaderPaths(std::vector<std::string> paths) { wine_loader_paths_ = std::move(paths); }

  // Debian's Wine on this machine; the real folders unless a test points the view at a
  // fixture tree.
  const DebianWineLayout& DebianWine() const { return debian_wine_; }
  void SetDebianWine(DebianWineLayout layout) { debian_wine_ = std::move(layout); }
  // `loader` (a WineLoader() answer) is Debian's wine64, or a script that hands over to it
  // as Debian's `wine` wrapper does.
  bool IsDebianWine(const std::string& loader) const;
  // Debian's 32-bit side is installed: its loader and its i386 libraries.
  bool HasDebianWine32() const;

 private:
  std::shared_ptr<const Environment> env_;
  std::vector<std::string> wine_loader_paths_;
  DebianWineLayout debian_wine_;
};

// Joins two path parts with exactly one '/'; an empty base gives the second part alone.
std::string JoinPath(std::string_view base, std::string_view name);

}  // namespace velarion::desktop::system
