#pragma once
// The desktop commands of DAW integration set-up, as rows the shell's command dispatcher
// appends to its table: detection, launch and window focus, the MIDI loopback checks, and
// the integration installers.
//
// Row shape: `name` is the command name the page invokes; `required_keys` are the argument
// keys the dispatcher takes out of the call's JSON object, in order, each a JSON string
// (the dispatcher rejects a missing or mistyped key with its "invalid args" text before
// the body runs); `body` takes the whole arguments object and answers a JSON value (null
// for nothing) or the error text the page shows unchanged. Values are ordered JSON: record
// keys come in the order the page expects. Bodies run to completion on the calling thread;
// `verify_fl_connection` blocks up to about 3 s and `create_midi_loopback` up to about 2 s.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "installer/midi_checks.h"
#include "midi/midi_system.h"
#include "system/result.h"
#include "system/system_view.h"

namespace velarion::desktop::installer {

struct CommandRow {
  std::string name;
  std::vector<std::string> required_keys;
  std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)> body;
};

// What the shell hands the commands besides the system view.
struct IntegrationDeps {
  // The running executable: resources lie beside it, and it is started again with
  // --midi-loopback for the MIDI loopback. Empty means /proc/self/exe.
  std::string exe_path;
  // Developer builds may take integration resources from the source tree.
  bool developer_build = false;
  std::string source_dir;
  // The settings record, for ensure_remote_script.
  ConfigAccess config;
  // Null means the ports the view's environment chooses (VELARION_MIDI_BACKEND).
  std::shared_ptr<velarion::midi::MidiSystem> midi;
  MidiCheckTimes midi_times;
};

// This build's defaults for `developer_build` and `source_dir`.
IntegrationDeps DefaultIntegrationDeps();

// The 18 rows; they keep their own copy of the view.
std::vector<CommandRow> IntegrationCommands(system::SystemView sys, IntegrationDeps deps);

}  // namespace velarion::desktop::installer
