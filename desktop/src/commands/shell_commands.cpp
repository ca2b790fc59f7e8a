#include "commands/shell_commands.h"

#include "system/files.h"

namespace velarion::desktop {
namespace {

Result<Json> Null(const Status& status) {
  if (!status) return Fail(status.error());
  return Json(nullptr);
}

// A path setting as the user typed it, "~" read as their home.
std::string TypedPath(const ShellServices& s, const std::string& path) {
  if (!s.env) return path;
  return ExpandHome(path, s.env->HomeDir().value_or(""));
}

void ExpandPathSettings(const ShellServices& s, VelarionConfig& config) {
  for (std::optional<std::string>* path : {&config.ableton_path, &config.project_path, &config.go_binary_path}) {
    if (*path) **path = TypedPath(s, **path);
  }
}

}  // namespace

ArgKey ConfigArg(std::string name) {
  return ArgKey{std::move(name), [](const Json& v) -> std::optional<std::string> {
                  auto decoded = DecodeConfig(v);
                  if (decoded) return std::nullopt;
                  return decoded.error();
                }};
}

std::string MaskApiKey(const std::string& key) {
  if (key.empty()) return "";
  // Back up over four whole characters.
  size_t start = key.size();
  for (int chars = 0; chars < 4 && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++chars;
  }
  return "\xE2\x80\xA6" + key.substr(start);
}

void AddShellCommands(CommandTable& table, ShellServices& s) {
  table.Add({"get_config", {}, [&s](const Json&) -> Result<Json> {
               auto config = s.config.Load();
               if (!config) return Fail(config.error());
               // The API key never leaves the shell.
               Json out = EncodeConfig(*config);
               out["anthropic_api_key"] = nullptr;
               return out;
             }});
  table.Add({"set_config", {ConfigArg("config")}, [&s](const Json& args) -> Result<Json> {
               auto config = DecodeConfig(args["config"]);
               if (!config) return Fail(config.error());
               ExpandPathSettings(s, *config);
               // The page never sees the key, so what it sends for it is not a change.
               auto stored = s.config.Load();
               config->anthropic_api_key = stored ? stored->anthropic_api_key : std::nullopt;
               // The engine path is run as a program: a new one must pass the same check as
               // set_go_binary_path, and is refused as that command refuses it. The stored value
               // sent back unchanged is not a new choice, so other settings can still be saved.
               if (config->go_binary_path && (!stored || stored->go_binary_path != config->go_binary_path)) {
                 if (auto refused = ConfiguredEngineRefusal(*config->go_binary_path)) return Fail(*refused);
               }
               return Null(s.config.Save(*config));
             }});
  table.Add({"get_api_key", {}, [&s](const Json&) -> Result<Json> {
               auto config = s.config.Load();
               if (!config) return Fail(config.error());
               if (!config->anthropic_api_key || config->anthropic_api_key->empty()) return Json("");
               auto plain = s.sealer.Unseal(*config->anthropic_api_key);
               if (!plain) return Fail(plain.error());
               return Json(MaskApiKey(*plain));
             }});
  table.Add({"set_api_key", {StringArg("key")}, [&s](const Json& args) -> Result<Json> {
               auto config = s.config.Load();
               if (!config) return Fail(config.error());
               config->anthropic_api_key = args["key"].get<std::string>();
               return Null(s.config.Save(*config));
             }});
  table.Add({"set_go_binary_path", {StringArg("path")}, [&s](const Json& args) -> Result<Json> {
               std::string path = TypedPath(s, args["path"].get<std::string>());
               if (auto refused = ConfiguredEngineRefusal(path)) return Fail(*refused);
               auto config = s.config.Load();
               if (!config) return Fail(config.error());
               config->go_binary_path = path;
               return Null(s.config.Save(*config));
             }});
  table.Add({"save_auth", {StringArg("token"), StringArg("user")}, [&s](const Json& args) -> Result<Json> {
               return Null(s.auth.Save(args["token"].get<std::string>(), args["user"].get<std::string>()));
             }});
  table.Add({"load_auth", {}, [&s](const Json&) -> Result<Json> { return s.auth.Load(); }});
  table.Add({"clear_auth", {}, [&s](const Json&) -> Result<Json> { return Null(s.auth.Clear()); }});
  table.Add({"start_server", {}, [&s](const Json&) -> Result<Json> {
               auto pid = s.engine.Start();
               if (!pid) return Fail(pid.error());
               // From here an exit of its own is noticed and answered with a new start.
               s.engine.Watch(*pid);
               return Json(*pid);
             }});
  table.Add({"stop_server", {}, [&s](const Json&) -> Result<Json> { return Null(s.engine.Stop()); }});
  table.Add({"server_status", {}, [&s](const Json&) -> Result<Json> {
               auto running = s.engine.Running();
               if (!running) return Fail(running.error());
               return Json(*running);
             }});
  table.Add({"read_server_log", {}, [&s](const Json&) -> Result<Json> {
               auto log = s.engine.ReadLog();
               if (!log) return Fail(log.error());
               return Json(*log);
             }});
  table.Add({"check_connections",
             {},
             [&s](const Json&) -> Result<Json> {
               try {
                 return EncodeConnectionState(ProbeConnections(s.ports));
               } catch (...) {
                 return Fail("Connection check failed");
               }
             },
             RunMode::kTask});
}

}  // namespace velarion::desktop
