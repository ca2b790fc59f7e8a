#pragma once
// What `velarion_app --print-context` and `--fetch-asset <url>` print: the context as JSON,
// and one asset response as status line, headers, a blank line and the body's bytes.

#include <nlohmann/json.hpp>
#include <ostream>
#include <string_view>

#include "appconfig/app_context.h"
#include "assets/serve.h"

namespace velarion::desktop::appconfig {

nlohmann::ordered_json ContextJson(const AppContext& context);

// Prints ContextJson, two-space indented; returns the exit status (0).
int PrintContext(const AppContext& context, std::ostream& out);

// The asset scheme's answer to `url`, under the context's policy and script hashes.
assets::AssetResponse FetchAsset(const AppContext& context, std::string_view url);

// Prints FetchAsset(url) as "HTTP/1.1 <status> <reason>", "Name: value" lines, an empty
// line and the body; returns the exit status: 0 for 200, 1 otherwise.
int PrintFetchedAsset(const AppContext& context, std::string_view url, std::ostream& out);

}  // namespace velarion::desktop::appconfig
