#include "appconfig/policy.h"

#include "appconfig/permissions.h"

namespace velarion::desktop::appconfig {

std::vector<PolicyDirective> PolicyDirectives(const PolicySettings& settings) {
  // The Strudel host's frame is sandboxed, so its origin is opaque, and WebKit then matches
  // 'self' to nothing: the frame loads the program's own scripts, styles, fonts and sample
  // map only where the scheme's origin is named as well. The sandbox still keeps the frame
  // away from the page and the shell.
  const std::string own(kLocalOrigin);
  std::vector<std::string> connect = {"'self'", own, "ws://127.0.0.1:9876"};
  if (settings.developer_build) {
    // The dashboard API and the local stand-in for the cloud API exist only on a developer's
    // machine; a shipped page has no business talking to other local ports.
    connect.push_back("http://127.0.0.1:9880");
    connect.push_back("http://127.0.0.1:8888");
  }
  for (const std::string* origin :
       {&settings.cloud_api_origin, &settings.error_ingest_origin, &settings.sample_host_origin}) {
    if (!origin->empty()) connect.push_back(*origin);
  }
  return {
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"connect-src", connect},
      {"style-src", {"'self'", own, "'unsafe-inline'"}},
      {"font-src", {"'self'", own}},
      // No CDN: every script the page runs ships inside the program. Strudel's effects load
      // their audio worklets from data: URLs.
      {"script-src", {"'self'", own, "'unsafe-eval'", "blob:", "data:"}},
      {"worker-src", {"'self'", "blob:", "data:"}},
      {"frame-src", {"'self'"}},
      {"media-src", {"'self'", "blob:", "data:"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      {"object-src", {"'none'"}},
  };
}

std::string PolicyText(const std::vector<PolicyDirective>& directives) {
  std::string text;
  for (const PolicyDirective& d : directives) {
    if (!text.empty()) text += "; ";
    text += d.name;
    for (const std::string& s : d.sources) text += " " + s;
  }
  return text;
}

}  // namespace velarion::desktop::appconfig
