#pragma once
// Semantic-version precedence: which release is newer than the running one.

#include <optional>
#include <string>

#include "appconfig/app_context.h"

namespace velarion::desktop::updater {

// nullopt when `text` is not a semantic version.
std::optional<appconfig::SemVer> ReadVersion(const std::string& text);

// Negative, zero or positive as `a` precedes, equals or follows `b`; build metadata is ignored.
int CompareVersions(const appconfig::SemVer& a, const appconfig::SemVer& b);

}  // namespace velarion::desktop::updater
