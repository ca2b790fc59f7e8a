/*
 * Checks the command tables and the duration text row by row against literal expected values. The
 * expectations are written out again here, not taken from the tables, so changing a listed
 * command's time-out, routing or retry rule means changing its row as well.
 */
#include "adapters/flstudio/commands.h"

#include <gtest/gtest.h>

namespace velarion::adapters::flstudio {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(CommandTables, TimeoutsInProduction) {
  struct Row {
    const char* command;
    // nullopt is a real expectation here: it pins that the command has no time-out of its own.
    std::optional<Clock::duration> timeout;
  };
  const Row rows[] = {
      {"write_notes", seconds(15)},     {"add_notes", seconds(15)},      {"load_audio_clip", seconds(30)},
      {"load_in_channel", seconds(30)}, {"render_project", seconds(60)}, {"get_session_info", seconds(10)},
      {"ping", std::nullopt},           {"get_channels", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(CommandTimeout(r.command), r.timeout) << r.command;
}

TEST(CommandTables, RoutingAndRetry) {
  struct Row {
    const char* command;
    bool plugin;
    bool retry;
  };
  const Row rows[] = {
      // Note writes go to the plug-in and are never sent twice, under either name.
      {"write_notes", true, false},
      {"add_notes", true, false},
      {"load_audio_clip", true, false},
      {"load_in_channel", true, false},
      {"render_project", true, false},
      {"edit_sample", true, false},
      {"show_in_browser", true, false},
      {"get_project_info", true, true},
      {"get_playback_time", true, true},
      {"set_dirty", true, true},
      {"ping", true, true},
      {"get_bridge_status", false, true},
      {"get_session_info", false, true},
      {"clone_pattern", false, false},
      {"undo", false, false},
      {"select_channel", false, false},
  };
  // Both answers are checked because neither implies the other: "edit_sample" belongs to the
  // plug-in but is not retried, while "get_session_info" is the reverse.
  for (const auto& r : rows) {
    EXPECT_EQ(IsPluginCommand(r.command), r.plugin) << r.command;
    EXPECT_EQ(IsRetrySafe(r.command), r.retry) << r.command;
  }
}

TEST(CommandTables, DurationsPrintAsGoDoes) {
  struct Row {
    Clock::duration d;
    const char* text;
  };
  // The 1500 microsecond row is 1500000 ns: whole part 1, remainder 500000, trimmed to ".5". The 7
  // ns row compiles only while Clock::duration can hold nanoseconds without loss.
  const Row rows[] = {
      {seconds(5), "5s"},
      {milliseconds(500), "500ms"},
      {seconds(60), "1m0s"},
      {milliseconds(1500), "1.5s"},
      {std::chrono::microseconds(1500), "1.5ms"},
      {seconds(3725), "1h2m5s"},
      {Clock::duration::zero(), "0s"},
      {std::chrono::nanoseconds(7), "7ns"},
  };
  for (const auto& r : rows) EXPECT_EQ(FormatDuration(r.d), r.text);
}

}  // namespace
}  // namespace velarion::adapters::flstudio
