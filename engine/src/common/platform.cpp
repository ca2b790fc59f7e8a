#include "common/platform.h"

#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace velarion::platform {

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return Error("$HOME is not defined");
}

std::string ExpandHome(const std::string& path) {
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  auto home = HomeDir();
  if (!home.ok()) return path;
  std::string rest = path.substr(1);
  if (!rest.empty() && home->back() == '/') rest.erase(0, 1);
  return *home + rest;
}

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Under a sanitizer the sanitizer's allocator serves every block, and the C library's own
// heaps are not in use: tuning or trimming them does nothing useful, and ThreadSanitizer
// has been seen to abort at a thread's exit once they were touched.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCLibraryAllocator = false;
#else
constexpr bool kCLibraryAllocator = true;
#endif

void ReturnLargeBlocksToSystem() {
  // Setting the threshold also stops it moving, and keeps the heaps' trim threshold low.
  if (kCLibraryAllocator) mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void TrimHeap() {
  if (kCLibraryAllocator) malloc_trim(0);
}

std::optional<std::string> WaitForTerminationSignal(const ContextPtr& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Short waits so that a cancelled context is noticed; signals stay pending meanwhile.
  for (;;) {
    if (ctx && ctx->Done()) return std::nullopt;
    timespec ts{0, 100 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT) return std::string("interrupt");
    if (sig == SIGTERM) return std::string("terminated");
  }
}

}  // namespace velarion::platform
