// Stands in for velarion_app around the updater: it starts a stand-in engine (`sleep`), says
// who it is as one JSON line ({"pid","exe","args","engine"}), then serves the updater's
// commands as JSON lines on standard input and output ({"cmd","args"} -> {"ok"} or {"err"},
// events as {"event","payload"}). A restart replaces it by exec, so the next hello line comes
// from the same process running the new program.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "appconfig/build_settings.h"
#include "updater/updater.h"

using velarion::desktop::updater::Json;
using velarion::desktop::updater::UpdaterService;

namespace {

std::mutex out_mu;

void Say(const Json& line) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::cout << line.dump() << std::endl;
}

std::string OwnExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

int main(int argc, char** argv) {
  pid_t engine = fork();
  if (engine == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<std::string> args(argv, argv + argc);
  Say({{"pid", getpid()}, {"exe", OwnExe()}, {"args", args}, {"engine", engine}});

  auto settings = velarion::desktop::updater::SettingsFromPluginEntry(
      Json(), std::string(velarion::desktop::appconfig::kAppVersion), args,
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
      });
  settings.stop_engine = [engine] {
    kill(engine, SIGTERM);
    waitpid(engine, nullptr, 0);
    Say({{"stopped", engine}});
  };
  UpdaterService service(std::move(settings));

  std::string line;
  while (std::getline(std::cin, line)) {
    Json request = Json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("cmd")) {
      Say({{"err", "bad request"}});
      continue;
    }
    auto result = service.Call(request["cmd"].get<std::string>(), request.value("args", Json::object()),
                               [](const std::string& event, const Json& payload) {
                                 Say({{"event", event}, {"payload", payload}});
                               });
    if (result.ok()) {
      Say({{"ok", *result}});
    } else {
      Say({{"err", result.error()}});
    }
  }
  kill(engine, SIGTERM);
  waitpid(engine, nullptr, 0);
  return 0;
}
