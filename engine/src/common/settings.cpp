#include "common/settings.h"

#include <cstdlib>

namespace velarion {
namespace {

std::string Env(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

EngineSettings EngineSettings::Defaults() {
  EngineSettings s;
  // The desktop application's web view serves the interface from its own scheme; the
  // development server of the interface runs on port 5173.
  s.allowed_origins = {"velarion://app", "http://localhost:5173", "http://127.0.0.1:5173"};
  // The cloud's addresses are deployment settings with no built-in value.
  s.cloud_api_base = "";
  s.website = "";
  s.ollama_download_url = "https://ollama.com/download";
  s.ollama_base_url = "http://127.0.0.1:11434";
  return s;
}

EngineSettings EngineSettings::FromEnvironment() {
  EngineSettings s = Defaults();
  if (const char* v = std::getenv("VELARION_ALLOWED_ORIGINS"); v && *v) {
    s.allowed_origins.clear();
    std::string all = v;
    size_t start = 0;
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (!item.empty()) s.allowed_origins.push_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  s.cloud_api_base = TrimSlash(Env("VELARION_CLOUD_API", s.cloud_api_base));
  s.website = TrimSlash(Env("VELARION_WEBSITE", s.website));
  s.ollama_download_url = Env("VELARION_OLLAMA_DOWNLOAD_URL", s.ollama_download_url);
  s.ollama_base_url = TrimSlash(Env("VELARION_OLLAMA_URL", s.ollama_base_url));
  return s;
}

}  // namespace velarion
