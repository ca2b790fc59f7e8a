#pragma once
// Serving the asset table over the shell's own scheme, as a pure function of the request URL:
// the web-view's scheme handler and `velarion_app --fetch-asset` both call it, so what a test
// fetches is byte for byte what a window is given.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_table.h"

namespace velarion::desktop::assets {

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
  std::string key;  // the entry served; empty when none was

  // The value of the first header with this name (ASCII case ignored), or empty.
  std::string Header(std::string_view name) const;
};

// Answers one request of the asset scheme. `url` may be absolute ("velarion://app/x.js"),
// a path ("/x.js") or relative ("index.html?window=overlay"); query and fragment play no
// part. Unknown paths, and paths in the wrong case, are answered with the index page. An
// HTML page carries `policy` with the table's script hashes added to its script-src. Every
// response carries "Access-Control-Allow-Origin: *": the Strudel host's sandboxed frame has
// an opaque origin and still loads samples and modules.
AssetResponse ServeAsset(const AssetTable& table, std::string_view url, std::string_view policy);

// The lookup key of a request URL before any fallback: "/" + the decoded path.
std::string RequestKey(std::string_view url);

// `policy` with "'self'" (when absent) and `hashes` appended to its script-src directive,
// which is added when the policy has none.
std::string PolicyWithScriptHashes(std::string_view policy, const std::vector<std::string>& hashes);

// From the content's signature where one is recognised, else from the key's extension;
// scripts always get the JavaScript type, which module scripts need.
std::string ContentTypeFor(std::string_view key, std::string_view content);

// Percent-decodes `text`; byte sequences that are not UTF-8 become U+FFFD.
std::string PercentDecodeLossy(std::string_view text);

}  // namespace velarion::desktop::assets
