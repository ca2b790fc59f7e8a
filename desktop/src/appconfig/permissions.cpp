/*
 * Decides which calls from a page may reach native code and which URLs may be handed to the
 * system. The constructor flattens the table of granted commands into sorted
 * "plugin:<plug-in>|<command>" keys. Admit then checks where a call comes from, using
 * WildcardMatch for the window label and OriginOf for the page, before it looks at the command
 * name. CheckOpenUrl is a separate step for the URL itself, which Admit never sees. Nothing
 * changes after construction, so the answers depend only on the arguments and the constructor's
 * flag.
 */
#include "appconfig/permissions.h"

#include <algorithm>
#include <cctype>

namespace velarion::desktop::appconfig {
namespace {

constexpr std::string_view kBuiltinPrefix = "plugin:";

struct PluginGrants {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The built-in commands this build admits, by plug-in.
const std::vector<PluginGrants>& GrantedCommands() {
  // Built once, on the first call. The string views point at literals, which live as long as the
  // program. Adding a name here is all it takes to admit that command, and the grant table test
  // counts the keys per plug-in.
  static const std::vector<PluginGrants> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
      {"dialog", {"open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {// read-only queries
        "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
        "title",
        // changes; the in-page title bar moves the window by dragging
        "close", "hide", "minimize", "set_focus", "set_position", "set_size", "show", "start_dragging", "unminimize"}},
  };
  return table;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The character goes in as unsigned char because tolower is undefined for negative values other
  // than EOF, which plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string NotAllowedText(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string NotSupportedText(std::string_view command) {
  return "Command " + std::string(command) + " is not supported on this platform";
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear in practice, never recursive.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // A '*' in the pattern must not count as a literal match for a '*' in the text. Otherwise
    // pattern "*" against "*x" would use up the star on the first character and then fail.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and lets it match nothing at first. With "a*b" and "axxb", star is 1
      // and mark is 1 after the "a".
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes right after it.
      // In "axxb" the mark moves from 1 to 2 to 3, where "b" fits. Only the latest star is kept,
      // because an earlier one taking more could not help.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the text is used up, only stars may remain in the pattern. "ma?n" against "man" fails
  // here, since "?" took the "n" and the pattern's own "n" is left over.
  return p == pattern.size();
}

std::string UrlOrigin(std::string_view url) {
  size_t colon = url.find("://");
  // An empty result stands for "no origin" and equals neither the local origin nor the development
  // server's, so OriginOf treats such a page as remote.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // An origin has no user part: "velarion://app@evil" is not the shell's page.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  return Lower(scheme) + "://" + Lower(authority);
}

const std::vector<std::string>& InterfaceBuiltins() {
  // Listed in no particular order, so this list can't be searched with binary_search as the
  // allowed keys are.
  static const std::vector<std::string> keys = {
      "plugin:window|available_monitors",
      "plugin:window|minimize",
      "plugin:window|unminimize",
      "plugin:window|set_focus",
      "plugin:window|get_all_windows",
      "plugin:window|show",
      "plugin:window|outer_size",
      "plugin:window|set_size",
      "plugin:window|hide",
      "plugin:event|emit",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:dialog|open",
      "plugin:opener|open_url",
      "plugin:updater|check",
      "plugin:updater|download_and_install",
      "plugin:process|restart",
      "plugin:window|internal_toggle_maximize",
      "plugin:window|start_dragging",
  };
  return keys;
}

CommandPermissions::CommandPermissions(bool dev_server_local) : dev_server_local_(dev_server_local) {
  for (const PluginGrants& g : GrantedCommands()) {
    for (std::string_view c : g.commands) {
      allowed_.push_back(std::string(kBuiltinPrefix) + std::string(g.plugin) + "|" + std::string(c));
    }
  }
  // Admit looks keys up with binary_search, which gives wrong answers on an unsorted list. Any key
  // added later in the constructor has to come before this sort.
  std::sort(allowed_.begin(), allowed_.end());
  grant_.origin = OriginKind::kLocal;
  grant_.window_patterns = {std::string(kMainWindow), std::string(kOverlayWindow)};
  opener_allowed_ = {"mailto:*", "tel:*", "http://*", "https://*"};
}

OriginKind CommandPermissions::OriginOf(std::string_view page_url) const {
  std::string origin = UrlOrigin(page_url);
  if (origin == kLocalOrigin) return OriginKind::kLocal;
  if (dev_server_local_ && origin == UrlOrigin(kDevServerUrl)) return OriginKind::kLocal;
  return OriginKind::kRemote;
}

Admission CommandPermissions::Admit(std::string_view command, const CallSource& source) const {
  bool window_ok = std::any_of(grant_.window_patterns.begin(), grant_.window_patterns.end(),
                               [&](const std::string& p) { return WildcardMatch(p, source.window_label); });
  // Frames inside the page (the Strudel host's sandbox, anything it loads) and pages that
  // navigated elsewhere never reach native code, whatever they name.
  if (!source.top_frame || !window_ok || OriginOf(source.page_url) != grant_.origin) {
    // The source is checked before the command name, so a bad source is refused for application
    // commands too.
    return {CallRoute::kRefused, NotAllowedText(command)};
  }
  // Whatever lacks the exact prefix is an application command, including misspelled names. The
  // comparison respects case, and substr simply returns less for a name shorter than the prefix.
  if (command.substr(0, kBuiltinPrefix.size()) != kBuiltinPrefix) return {CallRoute::kApplication, {}};
  if (!std::binary_search(allowed_.begin(), allowed_.end(), command)) {
    return {CallRoute::kRefused, NotAllowedText(command)};
  }
  return {CallRoute::kBuiltin, {}};
}

std::optional<std::string> CommandPermissions::CheckOpenUrl(std::string_view url) const {
  auto matches = [&](const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return WildcardMatch(p, url); });
  };
  if (matches(opener_denied_) || !matches(opener_allowed_)) return "Not allowed to open url " + std::string(url);
  return std::nullopt;
}

}  // namespace velarion::desktop::appconfig
