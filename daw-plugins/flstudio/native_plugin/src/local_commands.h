#pragma once

#include <string>

#include "wire_json.h"

namespace velarion {

class VelarionPlugin;

inline constexpr int kBridgeVersionMajor = 0;
inline constexpr int kBridgeVersionMinor = 2;
inline constexpr int kBridgeVersionPatch = 0;

// Runs the command when `type` names one the plug-in answers itself and returns true
// (the reply has been queued); returns false, having sent nothing, otherwise. A
// handler may throw ParamError for a parameter of the wrong type.
bool dispatch_local_command(VelarionPlugin& plugin, const std::string& type, const ReplyTo& to, const json& params);

}  // namespace velarion
