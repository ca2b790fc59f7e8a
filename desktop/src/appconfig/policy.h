#pragma once
// The content security policy of every page the shell serves: directives in a fixed order,
// each a name and its sources.

#include <string>
#include <vector>

namespace velarion::desktop::appconfig {

struct PolicySettings {
  bool developer_build = false;
  // Exact https origins ("https://host[:port]"); empty ones are left out.
  std::string cloud_api_origin;
  std::string error_ingest_origin;
  std::string sample_host_origin;
};

struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<PolicyDirective> PolicyDirectives(const PolicySettings& settings);

// Directives joined by "; ", each its name and its sources separated by blanks.
std::string PolicyText(const std::vector<PolicyDirective>& directives);

}  // namespace velarion::desktop::appconfig
