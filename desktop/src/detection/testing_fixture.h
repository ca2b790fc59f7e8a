#pragma once
// A fixture machine for detection tests: a Wine prefix with registry files, the five
// folder variables pointing into a temporary tree, PATH on a folder of its own (where a test
// puts a fake `wine`), and Wine's fallback loader and Debian's Wine looked for in the tree.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "system/system_view.h"
#include "system/testing/temp_dir.h"

namespace velarion::desktop::detection::testing {

using desktop::testing::TempDir;
using desktop::testing::WriteFile;

struct RegKey {
  std::string path;                                         // single backslashes
  std::vector<std::pair<std::string, std::string>> values;  // name ("" = default), text
};

// A registry file as Wine writes it.
inline std::string RegFile(const std::vector<RegKey>& keys) {
  auto esc = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  std::string text = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n";
  for (const auto& k : keys) {
    text.append("[").append(esc(k.path)).append("] 1700000000\n#time=1da0000000000000\n");
    for (const auto& [name, value] : k.values) {
      if (name.empty()) {
        text.append("@");
      } else {
        text.append("\"").append(esc(name)).append("\"");
      }
      text.append("=\"").append(esc(value)).append("\"\n");
    }
    text += "\n";
  }
  return text;
}

struct Machine {
  TempDir tmp;
  std::string prefix = tmp / "prefix";
  std::map<std::string, std::string> env{
      {"HOME", tmp / "home"},
      {"WINEPREFIX", tmp / "prefix"},
      {"APPDATA", tmp / "appdata"},
      {"USERPROFILE", tmp / "profile"},
      {"ProgramFiles", tmp / "pf"},
      {"ProgramData", tmp / "pd"},
      {"ProgramFiles(x86)", tmp / "pf86"},
      {"PATH", tmp / "bin"},
  };

  // Wine loaders outside PATH are looked for only in the fixture's lib/wine: never the
  // machine's own.
  system::SystemView View() const {
    auto view = system::SystemView::Fixture(env);
    view.SetWineLoaderPaths({Loader()});
    view.SetDebianWine({Loader(), tmp / "lib/wine/wine", tmp / "lib/i386-linux-gnu/wine/i386-unix"});
    return view;
  }
  // Debian's wine64 loader, in the fixture tree.
  std::string Loader() const { return tmp / "lib/wine/wine64"; }
  // What Debian's wine32 package adds beside it: a 32-bit loader and the i386 libraries.
  void AddWine32() {
    WriteFile(tmp / "lib/wine/wine", "#!/bin/sh\n", 0755);
    WriteFile(tmp / "lib/i386-linux-gnu/wine/i386-unix/ntdll.so", "");
  }
  void SystemReg(const std::vector<RegKey>& keys) { WriteFile(prefix + "/system.reg", RegFile(keys)); }
  void UserReg(const std::vector<RegKey>& keys) { WriteFile(prefix + "/user.reg", RegFile(keys)); }
  // The Unix form of a C: path inside the prefix.
  std::string C(const std::string& rest) const { return prefix + "/dosdevices/c:/" + rest; }
  void Touch(const std::string& path, unsigned mode = 0644) { WriteFile(path, "", mode); }
};

}  // namespace velarion::desktop::detection::testing
