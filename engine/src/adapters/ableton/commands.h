#pragma once
// The Remote Script's command vocabulary as the link needs it: which commands wait
// before reading or settle after success, how long each may take to answer, and which
// may be sent a second time after a failure.

#include <chrono>
#include <string_view>

#include "common/context.h"

namespace velarion::adapters::ableton {

using std::chrono::milliseconds;

enum class CommandClass { kStructural, kNoteEdit, kOther };

struct CommandTiming {
  Clock::duration pre_read{0};  // wait after writing, before reading
  Clock::duration settle{0};    // pause after a successful reply
};

// Structural commands are tested first, then note edits; everything else has no waits.
CommandClass ClassOf(std::string_view command);
CommandTiming TimingFor(std::string_view command);

// The read time-out when the caller passes none: the command's own row, else 15 s for a
// command of the three timing sets and 10 s for any other.
Clock::duration DefaultReadTimeout(std::string_view command);

// The read time-out of one SendCommand: the caller's when non-zero, else the default,
// then cut to what is left of the context's deadline (which may be zero or negative).
Clock::duration ChooseReadTimeout(std::string_view command, Clock::duration caller, const ContextPtr& ctx);

// Whether sending `command` twice leaves Live as sending it once: commands that only
// read (every "get_*" and "search_*") and setters of an absolute value. Undo, redo, tap
// tempo, launches, inserts, deletions, duplications and any unknown command are not.
// A command outside this set is sent a second time only when the first copy cannot have
// reached the Remote Script.
bool SafeToResend(std::string_view command);

// Whether `command` only reads ("get_*", "search_*"); every other one may change the set.
bool OnlyReads(std::string_view command);

// Table sizes, for tests that keep the tables whole.
struct TableSizes {
  size_t setters, note_edits, structural, timed, absolute_setters;
};
TableSizes CommandTableSizes();

}  // namespace velarion::adapters::ableton
