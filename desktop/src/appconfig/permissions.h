#pragma once
// Which page calls reach native code. Application commands (names without "plugin:") go to
// the command dispatcher; built-in commands ("plugin:<plug-in>|<command>") pass a flat
// allow-list fixed at build time. Both are admitted only from a page the shell served
// itself, in the top frame of one of its two windows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velarion::desktop::appconfig {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "setup-overlay";
inline constexpr std::string_view kLocalOrigin = "velarion://app";
inline constexpr std::string_view kDevServerUrl = "http://localhost:5173";

enum class OriginKind { kLocal, kRemote };

// Where a call comes from, as the page channel sees it.
struct CallSource {
  std::string window_label;
  std::string page_url;
  bool top_frame = true;
};

enum class CallRoute {
  kApplication,  // to the command dispatcher, which answers unknown names itself
  kBuiltin,      // to the shell's built-in command of that key
  kRefused,      // answered with `refusal`; nothing runs
};

struct Admission {
  CallRoute route = CallRoute::kRefused;
  std::string refusal;
};

// One grant: the window label patterns it admits and the origin it admits them from.
struct CommandGrant {
  OriginKind origin = OriginKind::kLocal;
  std::vector<std::string> window_patterns;
};

class CommandPermissions {
 public:
  // The grant table of this build. `dev_server_local`: pages of the development server
  // count as the shell's own (only a developer build run with --dev says so).
  explicit CommandPermissions(bool dev_server_local = false);

  Admission Admit(std::string_view command, const CallSource& source) const;

  // nullopt when the opener may hand `url` to the system, else the refusal text.
  std::optional<std::string> CheckOpenUrl(std::string_view url) const;

  OriginKind OriginOf(std::string_view page_url) const;

  // The admitted built-in keys, sorted.
  const std::vector<std::string>& AllowedKeys() const { return allowed_; }
  const CommandGrant& Grant() const { return grant_; }
  const std::vector<std::string>& OpenerAllowedUrls() const { return opener_allowed_; }
  const std::vector<std::string>& OpenerDeniedUrls() const { return opener_denied_; }

 private:
  bool dev_server_local_;
  std::vector<std::string> allowed_;
  CommandGrant grant_;
  std::vector<std::string> opener_allowed_;
  std::vector<std::string> opener_denied_;
};

// The built-in commands the interface calls: the shell implements at least these.
const std::vector<std::string>& InterfaceBuiltins();

// Whether `text` matches `pattern` as a whole: `*` any run of characters, `?` one character.
bool WildcardMatch(std::string_view pattern, std::string_view text);

// The origin ("scheme://host[:port]") of an absolute URL, lower-cased scheme and host;
// empty when the URL has none.
std::string UrlOrigin(std::string_view url);

std::string NotAllowedText(std::string_view command);
std::string NotSupportedText(std::string_view command);

}  // namespace velarion::desktop::appconfig
