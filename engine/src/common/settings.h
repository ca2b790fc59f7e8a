#pragma once
// Engine settings that have no command-line flag. Each has a default and may be replaced
// through the environment, so the desktop application and tests can point the engine
// elsewhere without a rebuild.

#include <string>
#include <vector>

namespace velarion {

struct EngineSettings {
  // Origins allowed to open the WebSocket (a request without Origin is always allowed).
  // VELARION_ALLOWED_ORIGINS, comma-separated.
  std::vector<std::string> allowed_origins;
  // The cloud API's address, without a trailing slash. VELARION_CLOUD_API.
  std::string cloud_api_base;
  // The cloud service's web site. VELARION_WEBSITE.
  std::string website;
  // Where users get Ollama. VELARION_OLLAMA_DOWNLOAD_URL.
  std::string ollama_download_url;
  // The local Ollama server. VELARION_OLLAMA_URL.
  std::string ollama_base_url;

  static EngineSettings Defaults();
  // Defaults, overridden by the environment variables named above.
  static EngineSettings FromEnvironment();
};

}  // namespace velarion
