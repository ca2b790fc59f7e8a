#pragma once
// The DAW integration commands as rows of the shell's command table. This header speaks
// only JSON and plain callbacks, so the shell's core needs none of the installer's headers.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "system/environment.h"

namespace velarion::desktop {

struct IntegrationRow {
  std::string name;
  std::vector<std::string> string_keys;
  // The JSON answer, or the error text in `error`.
  std::function<std::optional<nlohmann::ordered_json>(const nlohmann::json& args, std::string& error)> body;
  // Bodies that wait on a peer (MIDI checks) run apart from the queue.
  bool slow = false;
};

struct IntegrationSettings {
  // The settings record as JSON, or nullopt with `error` set.
  std::function<std::optional<nlohmann::json>(std::string& error)> load;
  // Stores a whole record; false with `error` set when it could not.
  std::function<bool(const nlohmann::json& record, std::string& error)> save;
};

// The commands read the machine through `env`, the environment the shell itself reads.
std::vector<IntegrationRow> IntegrationRows(IntegrationSettings settings, std::shared_ptr<const Environment> env);

// What the engine's start runs first for the chosen DAW (EngineProcess::SetBeforeStart): for
// FL Studio, the MIDI loopback's ports, made by starting this program's loopback host when
// they are missing (a reboot or the host's end took them). Answers the diagnostic line of a
// failure, or "".
std::function<std::string(const std::string& daw)> EnginePreparation(std::shared_ptr<const Environment> env);

}  // namespace velarion::desktop
