#pragma once
// The one constant record the desktop shell is built from: identity, the two windows, the
// content security policy, the updater settings, the command permissions and the embedded
// interface. Built once at start-up and never changed.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "appconfig/permissions.h"
#include "appconfig/policy.h"
#include "appconfig/window_icon.h"
#include "assets/asset_table.h"

namespace velarion::desktop::appconfig {

struct SemVer {
  unsigned long major = 0, minor = 0, patch = 0;
  std::string pre_release;  // without its "-"
  std::string build;        // without its "+"
  std::string ToString() const;
};

// Throws ContextError when `text` is not a semantic version.
SemVer ParseSemVer(const std::string& text);

// A window of the shell; sizes in logical pixels, the URL a path into the embedded assets.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool drag_drop = true;
  bool center = false;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // in creation order
  std::vector<PolicyDirective> policy_directives;
  std::string content_security_policy;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  nlohmann::ordered_json plugins;  // plug-in name to its settings
  PackageInfo package;
  const WindowIconPixels* default_window_icon = nullptr;
  CommandPermissions permissions;
  assets::AssetTable assets;

  const WindowConfig* Window(std::string_view label) const;
};

class ContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills the context from the build's constants around `assets`. Throws ContextError when a
// constant is malformed; the start-up ends the process then. `dev_mode` (--dev, honoured in
// developer builds only) lets pages of the development server call the shell.
AppContext GeneratedContext(assets::AssetTable assets, bool dev_mode = false);

// The same from explicit values, for builds of other settings and for tests.
struct ContextSettings {
  std::string version;
  std::string identifier;
  PolicySettings policy;
  std::string update_feed_url;
  std::string update_public_key;
  std::string frontend_dist;
  bool dev_mode = false;
};
ContextSettings BuildContextSettings();
AppContext MakeContext(const ContextSettings& settings, assets::AssetTable assets);

}  // namespace velarion::desktop::appconfig
