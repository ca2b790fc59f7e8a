#pragma once
// Installing the DAW-side integrations that ship beside the application as resources: the
// Ableton Live Remote Script and Max for Live device, the FL Studio controller script and
// bridge plug-in, and the REAPER extension. Each command copies files into the folder a
// detected installation names and reports the outcome as one short text.
//
// Every file lands through a temporary file in the target folder, flushed to disk and
// renamed over the old one: a DAW that has the old library loaded keeps its mapping of
// the old file, and a crash mid-copy never leaves a half-written plug-in behind.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "system/result.h"
#include "system/system_view.h"

namespace velarion::desktop::installer {

// The FL Studio bridge is the Windows DLL that FL Studio loads (under Wine on Linux).
inline constexpr const char* kBridgeFile = "Velarion AI Bridge_x64.dll";
// The REAPER extension as REAPER for Windows (under Wine) loads it, and as a native Linux
// REAPER does; the installer copies the one that matches the REAPER detection found.
inline constexpr const char* kReaperWindowsExtensionFile = "reaper_velarion.dll";
inline constexpr const char* kReaperLinuxExtensionFile = "reaper_velarion.so";
// An older bridge build that FL Studio would load beside the new one.
inline constexpr const char* kLegacyBridgeFile = "legacy_bridge_x64.dll";

// Where integration resources are looked for: the application's resource folder, then a
// development tree (the repository), which only developer builds or VELARION_DEV_TREE
// give.
struct ResourceLocator {
  std::string resource_dir;
  std::optional<std::string> dev_tree;
  // The build's staged resources, searched after a `resource_dir` the user named.
  std::string staged_dir;

  // The first of `<resource_dir>/<name>`, `<staged_dir>/<name>` and `<dev_tree>/<repo_path>`
  // (resolved) that exists and, when `holding` is given, holds that file: a resource folder
  // lacking one file does not hide another that has it. Else "<name> not found in <the
  // folders searched>" (with `holding`, "<holding> not found in ...").
  Result<std::string> Resolve(const system::SystemView& sys, const std::string& name, const std::string& repo_path,
                              const std::string& holding = "") const;
};

// Resource folders: VELARION_RESOURCE_DIR, then `<exe dir>/../share/velarion/resources`.
// Development tree: VELARION_DEV_TREE, else `source_dir` in a developer build, else none.
ResourceLocator LocateResources(const system::SystemView& sys, const std::string& exe_path, bool developer_build,
                                const std::string& source_dir);

// Reading and writing the settings record (`config.json`) as a JSON object; the shell's
// settings module provides both.
struct ConfigAccess {
  std::function<Result<nlohmann::json>()> load;
  std::function<Status(const nlohmann::json&)> save;
};

Status InstallRemoteScript(const system::SystemView& sys, const ResourceLocator& res,
                           const std::string& remote_scripts_path);
// "no_ableton_path", "up_to_date:<v>", "updated:<v>" or "installed:<v>".
Result<std::string> EnsureRemoteScript(const system::SystemView& sys, const ResourceLocator& res,
                                       const ConfigAccess& config);
Status InstallM4lVstBridge(const system::SystemView& sys, const ResourceLocator& res,
                           const std::string& user_library_path);
Status InstallFlScript(const system::SystemView& sys, const ResourceLocator& res, const std::string& script_dir);
Status InstallFlBridge(const system::SystemView& sys, const ResourceLocator& res, const std::string& install_path);
Status InstallReaperExtension(const system::SystemView& sys, const ResourceLocator& res,
                              const std::string& resource_path);

// The text between the first pair of double quotes on the first line that starts with
// VERSION and holds "=" and two quotes, in `<folder>/__init__.py`; "" otherwise.
std::string ReadScriptVersion(const system::SystemView& sys, const std::string& folder);
// Overlay copy of a folder tree into an existing folder.
Status CopyDirRecursive(const std::string& source, const std::string& target);
// Removes every __pycache__ folder and *.pyc file below `folder`; failures are ignored.
void PurgePythonCache(const std::string& folder);
// Copies one file through a temporary file beside `target` and a rename; the error is the
// operating system's text.
Status ReplaceFile(const std::string& source, const std::string& target);
// True when both files exist and hold the same bytes.
bool SameContent(const std::string& a, const std::string& b);
// True when the path is a `remote_scripts_path` that detection reports, or lies at
// Resources/MIDI Remote Scripts inside a folder that `ValidateAbletonPath` accepts.
bool KnownRemoteScriptsPath(const system::SystemView& sys, const std::string& path);

}  // namespace velarion::desktop::installer
