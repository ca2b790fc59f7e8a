#include "app/integration.h"

#include <filesystem>
#include <set>

#include "installer/commands.h"
#include "installer/midi_checks.h"
#include "system/system_view.h"

namespace velarion::desktop {

std::vector<IntegrationRow> IntegrationRows(IntegrationSettings settings, std::shared_ptr<const Environment> env) {
  installer::IntegrationDeps deps = installer::DefaultIntegrationDeps();
  deps.config.load = [load = settings.load]() -> Result<nlohmann::json> {
    std::string error;
    auto record = load(error);
    if (!record) return Fail(error);
    return *record;
  };
  deps.config.save = [save = settings.save](const nlohmann::json& record) -> Status {
    std::string error;
    if (!save(record, error)) return Fail(error);
    return Status::Ok();
  };
  // These wait for a MIDI peer, or watch a started DAW, for up to a few seconds; the
  // settings commands must not queue behind them.
  static const std::set<std::string> kSlow = {"verify_fl_connection", "verify_fl_midi_ports", "create_midi_loopback",
                                              "launch_ableton",       "launch_flstudio",      "launch_reaper"};
  system::SystemView view(env);
#ifdef VELARION_TEST_HOOKS
  // Tests point the search for Wine's loader outside PATH at a fixture folder.
  if (auto paths = env->Get("VELARION_TEST_WINE_LOADERS")) {
    std::vector<std::string> list;
    for (size_t start = 0; start <= paths->size();) {
      size_t colon = paths->find(':', start);
      if (colon == std::string::npos) colon = paths->size();
      if (colon > start) list.push_back(paths->substr(start, colon - start));
      start = colon + 1;
    }
    view.SetWineLoaderPaths(std::move(list));
  }
  // And Debian's Wine at a fixture's "<wine64>:<wine32 loader>:<i386 libraries>".
  if (auto paths = env->Get("VELARION_TEST_DEBIAN_WINE")) {
    size_t first = paths->find(':'), second = first == std::string::npos ? first : paths->find(':', first + 1);
    if (second != std::string::npos) {
      view.SetDebianWine(
          {paths->substr(0, first), paths->substr(first + 1, second - first - 1), paths->substr(second + 1)});
    }
  }
#endif
  std::vector<IntegrationRow> rows;
  for (installer::CommandRow& row : installer::IntegrationCommands(std::move(view), std::move(deps))) {
    IntegrationRow out;
    out.name = row.name;
    out.string_keys = row.required_keys;
    out.slow = kSlow.count(row.name) > 0;
    out.body = [body = std::move(row.body)](const nlohmann::json& args,
                                            std::string& error) -> std::optional<nlohmann::ordered_json> {
      auto result = body(args);
      if (!result.ok()) {
        error = result.error();
        return std::nullopt;
      }
      return std::move(*result);
    };
    rows.push_back(std::move(out));
  }
  return rows;
}

std::function<std::string(const std::string& daw)> EnginePreparation(std::shared_ptr<const Environment> env) {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (self.empty()) self = "/proc/self/exe";
  return [env, self](const std::string& daw) -> std::string {
    if (daw != "flstudio") return "";
    auto ports = velarion::midi::MidiSystemFromEnvironment([env](const std::string& name) { return env->Get(name); });
    // A loaded machine may take a few seconds to start the host (or have it fail).
    installer::MidiCheckTimes times;
    times.loopback_wait = std::chrono::seconds(5);
    auto made = installer::CreateMidiLoopback(*ports, self, times);
    return made.ok() ? "" : "[midi] " + made.error();
  };
}

}  // namespace velarion::desktop
