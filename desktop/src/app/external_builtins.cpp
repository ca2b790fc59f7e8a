#include "app/external_builtins.h"

#include <memory>

#include "app/shell.h"
#include "appconfig/app_context.h"
#include "updater/updater.h"

namespace velarion::desktop {

std::vector<std::pair<std::string, BlockingBuiltin>> ExternalBuiltins(Shell& shell,
                                                                      const appconfig::AppContext& context,
                                                                      const std::vector<std::string>& argv) {
  const Environment& env = shell.env();
  updater::UpdaterSettings settings =
      updater::SettingsFromContext(context, argv, [&env](const std::string& name) { return env.Get(name); });
  // The engine child dies with the thread that forked it, the dispatcher's worker, so its
  // stop runs there: the shell's shutdown stops it on that worker before the restart.
  settings.stop_engine = [&shell] { shell.Shutdown(); };
  // The service lives as long as the process: a call may still be running on its thread
  // when the program ends, and ending must not wait for a download.
  auto* service = new updater::UpdaterService(std::move(settings));

  std::vector<std::pair<std::string, BlockingBuiltin>> out;
  for (const char* key : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                          "plugin:updater|download_and_install", "plugin:process|restart"}) {
    out.emplace_back(key, [service, key = std::string(key)](const Json& args, const EmitEvent& emit) -> Result<Json> {
      // The interface's update store listens on a channel it names in `onEvent`, in the
      // form {event, data: {contentLength | chunkLength}}; it hears the progress there too.
      std::string channel;
      if (args.is_object() && args.contains("onEvent") && args["onEvent"].is_string()) {
        channel = args["onEvent"].get<std::string>();
      }
      updater::EventSink events = [&emit, &channel](const std::string& event, const Json& payload) {
        emit(event, payload);
        if (channel.empty() || event != updater::kProgressEvent) return;
        Json form = {{"event", payload.value("event", "")}};
        if (payload.contains("total")) form["data"] = {{"contentLength", payload["total"]}};
        if (payload.contains("chunk")) form["data"] = {{"chunkLength", payload["chunk"]}};
        emit(channel, form);
      };
      auto answer = service->Call(key, args, events);
      if (!answer.ok()) return Fail(answer.error());
      return std::move(*answer);
    });
  }
  return out;
}

}  // namespace velarion::desktop
