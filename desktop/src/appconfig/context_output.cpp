/*
 * Turns an AppContext into command-line output. ContextJson gathers windows, policy, permissions
 * and asset totals into one JSON value, which PrintContext writes out. A fetched asset takes the
 * other path: FetchAsset asks the asset server for a response under the context's policy, and
 * PrintFetchedAsset writes it in the shape of an HTTP answer. The context is only read, and both
 * printers flush before they return their exit status.
 */
#include "appconfig/context_output.h"

namespace velarion::desktop::appconfig {
namespace {

using Json = nlohmann::ordered_json;

Json WindowJson(const WindowConfig& w) {
  return {{"label", w.label},
          {"url", w.url},
          {"title", w.title},
          {"width", w.width},
          {"height", w.height},
          {"visible", w.visible},
          {"decorations", w.decorations},
          {"transparent", w.transparent},
          {"always_on_top", w.always_on_top},
          {"skip_taskbar", w.skip_taskbar},
          {"resizable", w.resizable},
          {"maximizable", w.maximizable},
          {"minimizable", w.minimizable},
          {"closable", w.closable},
          {"focus", w.focus},
          {"focusable", w.focusable},
          {"shadow", w.shadow},
          {"drag_drop", w.drag_drop},
          {"center", w.center}};
}

}  // namespace

// An ordered_json keeps insertion order, so the keys print in the order they are written here, not
// alphabetically.
Json ContextJson(const AppContext& c) {
  Json directives = Json::array();
  for (const PolicyDirective& d : c.policy_directives) directives.push_back({{"name", d.name}, {"sources", d.sources}});

  Json windows = Json::array();
  for (const WindowConfig& w : c.windows) windows.push_back(WindowJson(w));

  const CommandPermissions& p = c.permissions;
  Json grants = Json::object();
  for (const WindowConfig& w : c.windows) {
    // There is one grant and one key list for the whole program, so each window label repeats the
    // same origin and commands.
    grants[w.label] = {{"origin", p.Grant().origin == OriginKind::kLocal ? "local" : "remote"},
                       {"commands", p.AllowedKeys()}};
  }
  // Both start as arrays so that an empty list prints as [] and not as null.
  Json allow = Json::array(), deny = Json::array();
  for (const std::string& u : p.OpenerAllowedUrls()) allow.push_back({{"url", u}});
  for (const std::string& u : p.OpenerDeniedUrls()) deny.push_back({{"url", u}});

  // Without an icon the byte count is 0, while the width and height below still print the fixed
  // icon size.
  std::size_t icon_bytes = c.default_window_icon ? c.default_window_icon->size() : 0;
  return {
      {"product_name", c.product_name},
      {"version", c.version},
      {"identifier", c.identifier},
      {"package",
       {{"name", c.package.name},
        {"version", c.package.version.ToString()},
        {"authors", c.package.authors},
        {"description", c.package.description},
        {"package_name", c.package.package_name}}},
      {"windows", windows},
      {"security",
       {{"csp", c.content_security_policy},
        {"directives", directives},
        {"script_hashes", c.assets.ScriptHashes("/index.html")}}},
      {"build", {{"dev_url", c.dev_url}, {"frontend_dist", c.frontend_dist}}},
      {"bundle_icons", c.bundle_icons},
      {"plugins", c.plugins},
      {"default_window_icon", {{"width", kWindowIconSize}, {"height", kWindowIconSize}, {"rgba_bytes", icon_bytes}}},
      {"permissions", {{"windows", grants}, {"opener_scope", {{"allow", allow}, {"deny", deny}}}}},
      {"assets", {{"entries", c.assets.size()}, {"stored_bytes", c.assets.StoredBytes()}}},
  };
}

int PrintContext(const AppContext& context, std::ostream& out) {
  out << ContextJson(context).dump(2) << "\n";
  out.flush();
  return 0;
}

assets::AssetResponse FetchAsset(const AppContext& context, std::string_view url) {
  return assets::ServeAsset(context.assets, url, context.content_security_policy);
}

int PrintFetchedAsset(const AppContext& context, std::string_view url, std::ostream& out) {
  assets::AssetResponse r = FetchAsset(context, url);
  out << "HTTP/1.1 " << r.status << (r.status == 200 ? " OK" : " Not Found") << "\n";
  for (const auto& [name, value] : r.headers) out << name << ": " << value << "\n";
  out << "\n";
  // The body is written by length, so zero bytes in a binary asset get through and no newline is
  // added after it.
  out.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
  out.flush();
  return r.status == 200 ? 0 : 1;
}

}  // namespace velarion::desktop::appconfig
