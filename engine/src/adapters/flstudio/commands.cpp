/*
 * Answers questions about a command from its name alone, using fixed tables and name prefixes, and
 * renders durations as text. Nothing here keeps state, so calls may come in any order. The tables
 * are independent: adding a name to one does not make it known to the others.
 */
#include "adapters/flstudio/commands.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace velarion::adapters::flstudio {
namespace {

using std::chrono::seconds;

// The size is written out by hand. Set higher than the number of names, it leaves empty entries,
// which Contains would match to an empty command.
constexpr std::array<std::string_view, 11> kPluginCommands = {
    "add_notes",         "write_notes", "load_audio_clip", "load_in_channel", "render_project", "get_project_info",
    "get_playback_time", "edit_sample", "show_in_browser", "set_dirty",       "ping",
};

// The plug-in writes whatever it receives into the piano roll, so a note write is never
// repeated, under either of its names.
constexpr std::array<std::string_view, 6> kNoRetryCommands = {
    "add_notes", "write_notes", "clone_pattern", "load_audio_clip", "load_in_channel", "render_project",
};

struct TimeoutRow {
  std::string_view command;
  int seconds;
};

constexpr std::array<TimeoutRow, 6> kTimeouts = {{
    {"add_notes", 15},
    {"write_notes", 15},
    {"load_audio_clip", 30},
    {"load_in_channel", 30},
    {"render_project", 60},
    {"get_session_info", 10},
}};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (auto s : set) {
    if (s == name) return true;
  }
  return false;
}

// Appends a fraction of `digits` decimal places without trailing zeros, as Go does.
void AppendFraction(std::string& out, uint64_t frac, int digits) {
  std::string f(static_cast<size_t>(digits), '0');
  // Filling from the right keeps leading zeros: 5000000 with 9 digits becomes "005000000", then
  // ".005" once trimmed.
  for (int i = digits - 1; i >= 0; --i) {
    f[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0') f.pop_back();
  if (!f.empty()) out += "." + f;
}

}  // namespace

bool IsPluginCommand(std::string_view command) { return Contains(kPluginCommands, command); }

// A name without a row, such as "ping", gives nullopt and leaves the choice of time-out to the
// caller.
std::optional<Clock::duration> CommandTimeout(std::string_view command) {
  for (const auto& row : kTimeouts) {
    if (row.command == command) return seconds(row.seconds);
  }
  return std::nullopt;
}

bool OnlyReads(std::string_view command) { return command.starts_with("get_") || command == "ping"; }

// The table is asked first so that its refusal outranks the prefixes. A name that matches nothing,
// such as "edit_sample", is refused too.
bool IsRetrySafe(std::string_view command) {
  if (Contains(kNoRetryCommands, command)) return false;
  return command.starts_with("get_") || command.starts_with("set_") || command == "ping";
}

std::string FormatDuration(Clock::duration d) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Zero would otherwise reach the nanosecond branch and print as "0ns".
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) {
    out = std::to_string(u / 1000);
    AppendFraction(out, u % 1000, 3);
    return sign + out + "µs";
  }
  if (u < 1000000000) {
    out = std::to_string(u / 1000000);
    AppendFraction(out, u % 1000000, 6);
    return sign + out + "ms";
  }
  uint64_t secs = u / 1000000000;
  uint64_t frac = u % 1000000000;
  uint64_t hours = secs / 3600;
  uint64_t minutes = (secs / 60) % 60;
  secs %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes appear whenever hours do, even at zero: 3600 s gives "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(secs);
  AppendFraction(out, frac, 9);
  return sign + out + "s";
}

}  // namespace velarion::adapters::flstudio
