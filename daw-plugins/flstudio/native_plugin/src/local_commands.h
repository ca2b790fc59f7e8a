#pragma once

#include <string>

#include "wire_json.h"

namespace velarion {

class VelarionPlugin;

inline constexpr int kBridgeVersionMajor = 0;
inline constexpr int kBridgeVersionMinor = 2;
inline constexpr int kBridgeVersionPatch = 0;

// The path FL Studio is handed for a file the engine names. Under Wine (`under_wine`) an
// absolute Linux path ("/home/u/a.wav") becomes the same file on Wine's Z: drive, where the
// Linux root lies ("Z:\home\u\a.wav"): the engine and the model speak Linux paths,
// which Wine's Windows side cannot open. Every other path is returned as it is.
std::string host_file_path(const std::string& path, bool under_wine);

// True when this process runs under Wine (its ntdll exports wine_get_version).
bool running_under_wine();

// Runs the command when `type` names one the plug-in answers itself and returns true
// (the reply has been queued); returns false, having sent nothing, otherwise. A
// handler may throw ParamError for a parameter of the wrong type.
bool dispatch_local_command(VelarionPlugin& plugin, const std::string& type, const ReplyTo& to, const json& params);

}  // namespace velarion
