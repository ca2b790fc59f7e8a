/*
 * Builds the shell's context record in two stages. Build constants are first copied into a plain
 * settings struct, which is then checked and expanded into windows, content policy, updater
 * settings and package data. Because of that split, a caller can change single settings before the
 * expansion. The version text goes through a strict semantic version parser, and a malformed
 * version or an empty identifier ends in a ContextError instead of a partly filled record.
 */
#include "appconfig/app_context.h"

#include <cstdlib>
#include <cstring>

#include "appconfig/build_settings.h"

namespace velarion::desktop::appconfig {
namespace {

constexpr const char* kProductName = "Velarion";

// Accepts plain digits without a leading zero, so "0" and "10" pass while "", "01" and "1x" do
// not.
bool IsNumber(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  return s.size() == 1 || s[0] != '0';
}

// Checks a dot-separated list. With numeric_rule an all-digit part must also pass IsNumber, so
// "rc.01" fails as a pre-release but passes as build metadata.
bool IsIdentifiers(const std::string& s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  // The bound includes s.size() so that a trailing dot is caught: for "a." start becomes 2, the
  // part is empty and the list is rejected.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") !=
                            std::string::npos) {
      return false;
    }
    if (numeric_rule && part.find_first_not_of("0123456789") == std::string::npos && !IsNumber(part)) return false;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::string SemVer::ToString() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

SemVer ParseSemVer(const std::string& text) {
  auto fail = [&]() { return ContextError("invalid semantic version \"" + text + "\""); };
  std::string core = text;
  SemVer v;
  // The build part is cut off before the search for a dash because it may hold one itself:
  // "1.0.0+a-b" has build "a-b" and no pre-release.
  if (size_t plus = core.find('+'); plus != std::string::npos) {
    v.build = core.substr(plus + 1);
    core.resize(plus);
    if (!IsIdentifiers(v.build, false)) throw fail();
  }
  if (size_t dash = core.find('-'); dash != std::string::npos) {
    v.pre_release = core.substr(dash + 1);
    core.resize(dash);
    if (!IsIdentifiers(v.pre_release, true)) throw fail();
  }
  size_t a = core.find('.'), b = a == std::string::npos ? a : core.find('.', a + 1);
  if (b == std::string::npos) throw fail();
  std::string parts[] = {core.substr(0, a), core.substr(a + 1, b - a - 1), core.substr(b + 1)};
  unsigned long* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    // The digit check keeps std::stoul from throwing its own exception type on bad text, and 15
    // digits fit a 64-bit unsigned long.
    if (!IsNumber(parts[i]) || parts[i].size() > 15) throw fail();
    *fields[i] = std::stoul(parts[i]);
  }
  return v;
}

// The result points into this context's own vector, so it holds only while the context lives and
// windows is not changed.
const WindowConfig* AppContext::Window(std::string_view label) const {
  for (const WindowConfig& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

ContextSettings BuildContextSettings() {
  ContextSettings s;
  s.version = std::string(kAppVersion);
  s.identifier = std::string(kAppIdentifier);
  s.policy.developer_build = kDeveloperBuild;
  s.policy.cloud_api_origin = std::string(kCloudApiOrigin);
  s.policy.error_ingest_origin = std::string(kErrorIngestOrigin);
  s.policy.sample_host_origin = std::string(kSampleHostOrigin);
  s.update_feed_url = std::string(kUpdateFeedUrl);
  s.update_public_key = std::string(kUpdatePublicKey);
  s.frontend_dist = std::string(kWebDist);
  return s;
}

AppContext MakeContext(const ContextSettings& settings, assets::AssetTable assets) {
  AppContext c;
  c.permissions = CommandPermissions(settings.dev_mode);
  c.product_name = kProductName;
  SemVer version = ParseSemVer(settings.version);
  c.version = version.ToString();
  c.identifier = settings.identifier;
  if (c.identifier.empty()) throw ContextError("empty application identifier");

  WindowConfig main;
  main.label = std::string(kMainWindow);
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1200;
  main.height = 800;

  WindowConfig overlay;
  overlay.label = std::string(kOverlayWindow);
  overlay.url = "index.html?window=overlay";
  overlay.width = 460;
  overlay.height = 340;
  overlay.visible = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.resizable = false;
  c.windows = {main, overlay};

  c.policy_directives = PolicyDirectives(settings.policy);
  c.content_security_policy = PolicyText(c.policy_directives);
  c.dev_url = std::string(kDevServerUrl);
  c.frontend_dist = settings.frontend_dist;
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};

  // Starting from an explicit array keeps endpoints as [] when no feed is set; a default json
  // value would be null.
  nlohmann::ordered_json endpoints = nlohmann::ordered_json::array();
  if (!settings.update_feed_url.empty()) endpoints.push_back(settings.update_feed_url);
  c.plugins["updater"] = {
      {"endpoints", endpoints}, {"pubkey", settings.update_public_key}, {"windows", {{"installMode", "passive"}}}};

  c.package = {kProductName, version, {}, "", "velarion-app"};
  c.default_window_icon = &DefaultWindowIcon();
  c.assets = std::move(assets);
  return c;
}

AppContext GeneratedContext(assets::AssetTable assets, bool dev_mode) {
#ifdef VELARION_TEST_HOOKS
  if (const char* fail = std::getenv("VELARION_TEST_FAIL_CONTEXT"); fail != nullptr && std::strcmp(fail, "1") == 0) {
    throw ContextError("context building failed on request of the test environment");
  }
#endif
  ContextSettings settings = BuildContextSettings();
  // A request for dev mode is dropped outside developer builds, before MakeContext derives the
  // command permissions from it.
  settings.dev_mode = dev_mode && kDeveloperBuild;
  return MakeContext(settings, std::move(assets));
}

}  // namespace velarion::desktop::appconfig
