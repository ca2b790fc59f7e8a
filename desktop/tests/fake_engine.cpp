// A stand-in for velarion-go that records how it was started. FAKE_ENGINE_RECORD names the
// file it writes (argv, VELARION_ALLOWED_ORIGINS, WINEPREFIX, standard input, pid, process group); FAKE_ENGINE_MODE
// picks its behaviour: "serve" (default) runs until SIGINT or SIGTERM, "ignore_int" ignores SIGINT, "boom" prints
// "boom" and exits with status 3.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Quote(const char* s) {
  std::string out = "\"";
  for (; s && *s; ++s) {
    if (*s == '"' || *s == '\\') out += '\\';
    out += *s;
  }
  return out + "\"";
}

void Record(int argc, char** argv) {
  const char* path = std::getenv("FAKE_ENGINE_RECORD");
  if (!path) return;
  std::string json = "{\"argv\":[";
  for (int i = 1; i < argc; ++i) json += (i > 1 ? "," : "") + Quote(argv[i]);
  json += "],\"allowed_origins\":";
  const char* origins = std::getenv("VELARION_ALLOWED_ORIGINS");
  json += origins ? Quote(origins) : "null";
  const char* prefix = std::getenv("WINEPREFIX");
  json += ",\"wine_prefix\":" + (prefix ? Quote(prefix) : std::string("null"));
  char in[256] = {0};
  ssize_t n = readlink("/proc/self/fd/0", in, sizeof in - 1);
  json += ",\"stdin\":" + Quote(n > 0 ? in : "");
  json += ",\"pid\":" + std::to_string(getpid()) + ",\"pgid\":" + std::to_string(getpgrp()) + "}";
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  std::fputs(json.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode_env = std::getenv("FAKE_ENGINE_MODE");
  std::string mode = mode_env ? mode_env : "serve";
  if (mode == "boom") {
    std::fputs("boom\n", stdout);
    return 3;
  }
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  if (mode == "ignore_int") {
    signal(SIGINT, SIG_IGN);
  } else {
    sigaddset(&waited, SIGINT);
  }
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  Record(argc, argv);
  std::fputs("fake engine listening\n", stderr);
  int sig = 0;
  sigwait(&waited, &sig);
  return 0;
}
