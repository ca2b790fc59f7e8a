#pragma once
// Reader of the registry files of a Wine prefix (system.reg for HKEY_LOCAL_MACHINE, user.reg
// for HKEY_CURRENT_USER). The files are text: a "[key\\path] timestamp" line opens a key,
// then one line per value, `@="..."` for the unnamed (default) value and `"name"=...` for
// named ones. Only plain string values count as text; other types read as absent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velarion::desktop::system {

struct RegistryValue {
  std::string name;                 // empty for the default value
  std::optional<std::string> text;  // absent when the value is not a plain string
};

struct RegistryKey {
  std::string path;  // components joined with '\', as written in the file
  std::vector<RegistryValue> values;
};

// Keys in file order. Malformed lines are skipped; nothing here fails.
std::vector<RegistryKey> ParseRegistryFile(std::string_view text);

// A parsed file with the look-ups that detection needs. Key names compare without regard
// to ASCII letter case, as Windows does.
class RegistryHive {
 public:
  RegistryHive() = default;
  explicit RegistryHive(std::vector<RegistryKey> keys) : keys_(std::move(keys)) {}

  // True when the key or any key below it is in the file (a parent key exists implicitly).
  bool HasKey(std::string_view path) const;
  // The value's text; `name` empty means the default value.
  std::optional<std::string> Text(std::string_view path, std::string_view name) const;
  // Names of the direct subkeys, in the order the file first mentions them.
  std::vector<std::string> Subkeys(std::string_view path) const;

 private:
  std::vector<RegistryKey> keys_;
};

// Decodes the body of a quoted registry string (without its quotes): backslash escapes,
// \xNNNN UTF-16 units (surrogates paired; an unpaired unit becomes U+FFFD) and octal escapes.
std::string UnescapeRegistryString(std::string_view body);

}  // namespace velarion::desktop::system
