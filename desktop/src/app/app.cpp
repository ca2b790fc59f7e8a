#include "app/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/app_assets.h"
#include "app/headless.h"
#include "app/integration.h"
#include "app/shell.h"
#include "app/window.h"
#include "appconfig/build_settings.h"
#include "appconfig/context_output.h"
#include "appconfig/startup.h"

namespace velarion::desktop {
namespace {

int stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(stop_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// SIGINT and SIGTERM become a readable pipe. A handler, not a blocked mask: libraries loaded
// with the window toolkit start threads before main, and a signal may land on any of them.
int StopSignalFd() {
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return stop_pipe[0];
}

// The DAW integration commands join the shell's own rows. Their settings access goes
// through the same store as get_config and set_config, and they read the same environment.
void AddIntegrationRows(Shell& shell, std::shared_ptr<const Environment> env) {
  IntegrationSettings settings;
  ConfigStore* store = &shell.config();
  settings.load = [store](std::string& error) -> std::optional<nlohmann::json> {
    auto record = store->Load();
    if (!record) {
      error = record.error();
      return std::nullopt;
    }
    return nlohmann::json::parse(EncodeConfig(*record).dump());
  };
  settings.save = [store](const nlohmann::json& record, std::string& error) {
    auto decoded = DecodeConfig(Json::parse(record.dump()));
    if (!decoded) {
      error = decoded.error();
      return false;
    }
    auto saved = store->Save(*decoded);
    if (!saved) {
      error = saved.error();
      return false;
    }
    return true;
  };
  for (IntegrationRow& row : IntegrationRows(std::move(settings), env)) {
    CommandRow out;
    out.name = row.name;
    for (const std::string& key : row.string_keys) out.keys.push_back(StringArg(key));
    out.mode = row.slow ? RunMode::kTask : RunMode::kQueued;
    out.body = [body = std::move(row.body)](const Json& args) -> Result<Json> {
      std::string error;
      auto answer = body(nlohmann::json::parse(args.dump()), error);
      if (!answer) return Fail(error);
      return Json(std::move(*answer));
    };
    shell.table().Add(std::move(out));
  }
  shell.engine().SetBeforeStart(EnginePreparation(env));
}

// With --dev the page comes from the interface's development server, whose origins the
// engine must then accept as well (unless the environment names the origins itself).
void AllowDevServerOrigins() {
  const char* set = std::getenv("VELARION_ALLOWED_ORIGINS");
  if (set != nullptr && *set != '\0') return;
  setenv("VELARION_ALLOWED_ORIGINS", "velarion://app,http://localhost:5173,http://127.0.0.1:5173", 1);
}

}  // namespace

int Run(int argc, char** argv) {
  bool headless = false;
  bool dev = false;
  bool print_context = false;
  std::optional<std::string> fetch_url;
  WindowOptions window_options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(argv[i], "--commands-stdin") == 0) {
      window_options.commands_on_stdin = true;
    } else if (std::strcmp(argv[i], "--dev") == 0) {
      dev = true;
#ifdef VELARION_TEST_HOOKS
    } else if (std::strcmp(argv[i], "--automation") == 0) {
      window_options.automation = true;
#endif
    } else if (std::strcmp(argv[i], "--print-context") == 0) {
      print_context = true;
    } else if (std::strcmp(argv[i], "--fetch-asset") == 0) {
      if (i + 1 >= argc) {
        std::cerr << "velarion_app: --fetch-asset needs a URL" << std::endl;
        return 2;
      }
      fetch_url = argv[++i];
    }
  }
  if (dev && !appconfig::kDeveloperBuild) {
    std::cerr << "velarion_app: --dev is available in developer builds only" << std::endl;
    return 2;
  }
  // A reader of our output that goes away must not end the shell.
  signal(SIGPIPE, SIG_IGN);

  // One reading of the environment for the shell and the integration commands alike.
  auto env = std::make_shared<const SystemEnvironment>();
  if (headless) {
    int stop_fd = StopSignalFd();
    Shell shell(*env);
    AddIntegrationRows(shell, env);
    return RunHeadless(shell, stop_fd);
  }

  // Ends the process with status 101 when the context cannot be built.
  appconfig::AppContext context = appconfig::StartupContext(AppAssets(), dev);
  if (print_context) return appconfig::PrintContext(context, std::cout);
  if (fetch_url) return appconfig::PrintFetchedAsset(context, *fetch_url, std::cout);

  if (dev) AllowDevServerOrigins();
  Shell shell(*env);
  AddIntegrationRows(shell, env);
  window_options.dev_server = dev;
  return RunWindowed(shell, context, argc, argv, window_options);
}

}  // namespace velarion::desktop
