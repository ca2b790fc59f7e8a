#pragma once
// The command tables shared by the FL Studio links and adapter: which commands belong to
// the bridge plug-in, how long each may take, and which may be sent a second time.

#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"

namespace velarion::adapters::flstudio {

// The plug-in's fixed TCP port; the plug-in cannot be told to listen elsewhere.
inline constexpr int kPluginPort = 9885;

// Commands that only the bridge plug-in serves ("write_notes" included).
bool IsPluginCommand(std::string_view command);

// The reply time-out of a command that has an entry of its own ("write_notes" and
// "add_notes" 15 s, clip and channel loads 30 s, renders 60 s, "get_session_info" 10 s).
std::optional<Clock::duration> CommandTimeout(std::string_view command);

// Whether the plug-in link may send `command` again after the first attempt failed
// somewhere between the write and the reply. Only commands that read, ping, or set an
// absolute value qualify: a second copy of anything else (notes above all) could apply it
// twice.
bool IsRetrySafe(std::string_view command);

// Whether `command` only reads ("get_*", "ping"); every other one may change the project.
bool OnlyReads(std::string_view command);

// A duration as Go prints one: "5s", "500ms", "1m0s", "1.5s".
std::string FormatDuration(Clock::duration d);

}  // namespace velarion::adapters::flstudio
