// Step sequencer tools: read a channel's step row as text and switch steps on and off or
// set per-step velocity and panning. Offered only where the DAW has a step sequencer
// (FL Studio's channel rack).
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/steps.h"
#include "tools/registry.h"

namespace velarion::tools {
namespace {

constexpr const char* kCategory = "composition";
// Each tool registered below carries this name. The registry asks the commander's HasCapability
// about it and turns the call away before the handler runs when the answer is false.
constexpr const char* kCapability = "has_step_sequencer";
// Affects only where the text grid draws its bar marks. Step indices sent to the DAW are plain
// offsets into the row and do not depend on it.
constexpr size_t kStepsPerBar = 16;
// Each step is one DAW exchange; a pattern row is at most a few hundred steps, so a
// longer list is a mistake that would only tie up the DAW link until the call times out.
constexpr size_t kMaxBatchSteps = 1024;

// A call without a pattern works on pattern 0, which is the default the schema text promises, so
// the two must change together.
int64_t PatternArg(const Json& args) { return ArgGiven(args, "pattern") ? GetInt(args, "pattern") : 0; }

// "x" for on, "-" for off, a "|" before every step that starts a bar after the first.
std::string FormatGrid(const std::vector<bool>& steps) {
  std::string text;
  // Room for one character per step plus the bar marks. This can be one too many, since step 0
  // gets no mark: 32 steps reserve 34 characters and use 33, while 17 steps reserve 18 and use all
  // of them.
  text.reserve(steps.size() + steps.size() / kStepsPerBar);
  for (size_t i = 0; i < steps.size(); ++i) {
    // The test on i > 0 keeps a mark off the front of the row. With 17 steps and only the last one
    // on, the mark falls before index 16 and the text is sixteen dashes followed by "|x".
    if (i > 0 && i % kStepsPerBar == 0) text += '|';
    text += steps[i] ? 'x' : '-';
  }
  return text;
}

Json StepsJson(const std::vector<bool>& steps) {
  // Starting from an explicit array makes an empty row come out as [] and not as null.
  Json list = Json::array();
  for (bool on : steps) list.push_back(on);
  return list;
}

// An integer as given, a fraction truncated toward zero; nullopt for anything that is
// not a JSON number.
std::optional<int64_t> WholeNumber(const Json& v) {
  // The unsigned case has to come first, because is_number_integer() is also true for unsigned
  // values and reading a large one as int64_t would turn it negative. Values past the signed range
  // are capped: 9223372036854775808 becomes 9223372036854775807.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return TruncToInt64(v.get<double>());
  return std::nullopt;
}

// "step 4" or "steps 0, 4, 8".
std::string StepList(const std::vector<int64_t>& steps) {
  // An empty list would give "steps " with nothing after it, so callers check for emptiness before
  // they call.
  std::string out = steps.size() == 1 ? "step " : "steps ";
  for (size_t i = 0; i < steps.size(); ++i) out += (i ? ", " : "") + std::to_string(steps[i]);
  return out;
}

// The answer of a batch stopped at `step` (a clearing switch or a step set), which the DAW
// refused or whose outcome is unknown. After a refusal the steps it cleared (and did not set
// again) are switched back on, and the answer names any that could not be; after an unknown
// outcome nothing more is sent, and the answer names the steps cleared.
ToolResult BatchStopped(const ContextPtr& ctx, DAWCommander& daw, int64_t channel, int64_t pattern,
                        const std::string& step, const Status& stopped, const std::vector<int64_t>& cleared,
                        const std::vector<int64_t>& uncleared, const std::vector<int64_t>& went_in,
                        const std::vector<int64_t>& unset) {
  // StepsAccount receives two lists of phrases: what went in before the stop and what was never
  // sent. Empty groups are left out, so a batch that cleared nothing does not mention clearing.
  // The step that stopped the batch is in neither list, because `step` already names it.
  std::vector<std::string> done;
  std::vector<std::string> rest;
  if (!cleared.empty()) done.push_back(StepList(cleared) + " cleared");
  if (!went_in.empty()) done.push_back(StepList(went_in) + " set");
  if (!uncleared.empty()) rest.push_back("clearing " + StepList(uncleared));
  if (!unset.empty()) rest.push_back("setting " + StepList(unset));
  // For an unknown outcome the tests expect the final answer to begin with "Tried to", so the
  // opening "Failed to" written here is reworded later, on the path through ToolResult::Fail.
  std::string account = fmt::format("Failed to {}: {}; {}", step, stopped.text(), StepsAccount(done, rest));
  // This return has to stay ahead of the loop below, which sends more switches to the DAW. With
  // nothing cleared there is nothing to put back, and the account is the whole answer.
  if (OutcomeUnknown(stopped.text()) || cleared.empty()) return ToolResult::Fail(std::move(account));
  std::vector<int64_t> back;
  for (int64_t i : cleared) {
    // A cleared step that the batch has already set again is on, so it is skipped. With 0 and 4
    // cleared and 0 set, only 4 goes back. A cleared step whose own setting was refused is not in
    // went_in, so it is tried once more here.
    if (std::find(went_in.begin(), went_in.end(), i) == went_in.end()) back.push_back(i);
  }
  std::vector<int64_t> put_back;
  for (size_t k = 0; k < back.size(); ++k) {
    // Putting back ends at the first switch that does not succeed, so a dead link costs one more
    // exchange and not one for each cleared step.
    Status on = daw.SetStep(ctx, channel, pattern, back[k], true);
    if (!on.ok()) {
      // Step k is named separately in the message, so the remainder starts after it: with 1, 5 and
      // 9 to put back and 5 failing, `left` holds only 9.
      const std::vector<int64_t> left(back.begin() + static_cast<std::ptrdiff_t>(k) + 1, back.end());
      // Built whole: the batch's step was refused, whatever became of the putting back.
      return ToolResult{fmt::format("{}. Putting the cleared steps back: {}{} {} ({}){}", account,
                                    put_back.empty() ? "" : StepList(put_back) + " went back on; ",
                                    "switching on step " + std::to_string(back[k]),
                                    OutcomeUnknown(on.text()) ? "has an unknown outcome" : "failed too", on.text(),
                                    left.empty() ? "" : "; not attempted: " + StepList(left)),
                        nullptr, true};
    }
    put_back.push_back(back[k]);
  }
  // Reached with an empty list when each cleared step had already been set again, so there is no
  // putting back to report.
  if (put_back.empty()) return ToolResult::Fail(std::move(account));
  return ToolResult::Fail(fmt::format("{}. The cleared {} went back on", account, StepList(put_back)));
}

Result<ToolResult> HandleGetStepGrid(const ContextPtr& ctx, Session& session, const Json& args) {
  const int64_t channel = GetInt(args, "channel");
  const int64_t pattern = PatternArg(args);
  // A null commander stands for "no DAW connected". It has to be tested before each use, and the
  // handlers report it as a failed tool result, not as an error of the Result itself.
  auto commander = session.Commands();
  if (!commander) return ToolResult::Fail("Failed to read step grid: no DAW connected");
  auto steps = commander->GetStepGrid(ctx, channel, pattern);
  if (!steps.ok()) return ToolResult::Fail("Failed to read step grid: " + steps.error().text());
  const std::string grid = FormatGrid(*steps);
  Json data = {{"channel", channel}, {"pattern", pattern}, {"grid", grid}, {"steps", StepsJson(*steps)}};
  return ToolResult{fmt::format("Channel {} grid: {}", channel, grid), std::move(data), false};
}

// Works in a fixed order: read the arguments, check the length, read the row if clearing, switch
// steps off, switch steps on, read the row back. Nothing in the DAW changes before the row read
// for clearing has succeeded, and a switch that fails in either loop hands over to BatchStopped
// with the progress so far.
Result<ToolResult> HandleSetStepsBatch(const ContextPtr& ctx, Session& session, const Json& args) {
  const int64_t channel = GetInt(args, "channel");
  const int64_t pattern = PatternArg(args);
  const Json* flag = Find(args, "clear_first");
  // Only a JSON true clears the row. A missing flag or another type leaves the existing steps
  // standing.
  const bool clear_first = flag && flag->is_boolean() && flag->get<bool>();

  std::vector<int64_t> indices;
  if (const Json* steps = Find(args, "steps"); steps && steps->is_array()) {
    for (const Json& member : *steps) {
      // Members that are not numbers are skipped here, but calls through the registry do not get
      // this far with them: the schema check refuses the whole list first, as the tests show.
      if (auto index = WholeNumber(member)) indices.push_back(*index);
    }
  }
  // Counts entries, not distinct steps, so 1025 entries that repeat steps 0 to 15 are refused too.
  // The check stands before the commander is fetched, so the DAW hears nothing.
  if (indices.size() > kMaxBatchSteps) {
    return ToolResult::Fail(
        fmt::format("Too many steps: {} (at most {} per call); nothing was set", indices.size(), kMaxBatchSteps));
  }
  auto commander = session.Commands();
  if (!commander) return ToolResult::Fail("Failed to set steps: no DAW connected");

  // The user's steps this batch switched off: each answer that stops part-way names them,
  // or puts them back.
  std::vector<int64_t> cleared;
  std::vector<int64_t> to_clear;
  if (clear_first) {
    // This read decides which steps to switch off and, if the batch stops later, which of them can
    // be put back.
    auto row = commander->GetStepGrid(ctx, channel, pattern);
    if (!row.ok()) {
      return ToolResult::Fail(
          fmt::format("Failed to read the step row before clearing it: {}; nothing was changed", row.error().text()));
    }
    for (size_t i = 0; i < row->size(); ++i) {
      // Only steps that are on are collected. That saves an exchange for each step already off,
      // and keeps the undo from switching on a step that was off before.
      if ((*row)[i]) to_clear.push_back(static_cast<int64_t>(i));
    }
  }
  // Clearing is finished before any step is set, so a step that is both in the old row and in the
  // request goes off and then on, and ends on.
  for (size_t k = 0; k < to_clear.size(); ++k) {
    Status off = commander->SetStep(ctx, channel, pattern, to_clear[k], false);
    if (off.ok()) {
      cleared.push_back(to_clear[k]);
      continue;
    }
    // Excludes step k, which the message names itself. With 1, 5 and 9 on and 5 refused, k is 1
    // and only 9 counts as not attempted.
    const std::vector<int64_t> uncleared(to_clear.begin() + static_cast<std::ptrdiff_t>(k) + 1, to_clear.end());
    return BatchStopped(ctx, *commander, channel, pattern, fmt::format("clear step {}", to_clear[k]), off, cleared,
                        uncleared, {}, indices);
  }
  Json set = Json::array();
  std::vector<int64_t> went_in;
  // Steps go in the order given and repeats are sent again: [3, 3] makes two exchanges, appears
  // twice in steps_set and is reported as 2 steps.
  for (size_t k = 0; k < indices.size(); ++k) {
    if (auto st = commander->SetStep(ctx, channel, pattern, indices[k], true); !st.ok()) {
      const std::vector<int64_t> rest(indices.begin() + static_cast<std::ptrdiff_t>(k) + 1, indices.end());
      return BatchStopped(ctx, *commander, channel, pattern, fmt::format("set step {}", indices[k]), st, cleared, {},
                          went_in, rest);
    }
    went_in.push_back(indices[k]);
    set.push_back(indices[k]);
  }
  // The grid in the answer comes from the DAW after the switches, not from the request, so it also
  // shows steps that were on before. If this read fails the answer is an error, but the steps stay
  // set.
  auto row = commander->GetStepGrid(ctx, channel, pattern);
  if (!row.ok()) return ToolResult::Fail("Steps set but failed to read back: " + row.error().text());
  const std::string grid = FormatGrid(*row);
  Json data = {{"channel", channel}, {"pattern", pattern}, {"grid", grid}, {"steps_set", set}};
  return ToolResult{fmt::format("Set {} steps on channel {}: {}", indices.size(), channel, grid), std::move(data),
                    false};
}

Result<ToolResult> HandleSetStep(const ContextPtr& ctx, Session& session, const Json& args) {
  const int64_t channel = GetInt(args, "channel");
  const int64_t step = GetInt(args, "step");
  // Any value other than 0 means on, so 2 switches the step on just as 1 does.
  const bool on = GetInt(args, "value") != 0;
  auto commander = session.Commands();
  if (!commander) return ToolResult::Fail("Failed to set step: no DAW connected");
  if (auto st = commander->SetStep(ctx, channel, PatternArg(args), step, on); !st.ok()) {
    return ToolResult::Fail("Failed to set step: " + st.text());
  }
  return ToolResult::Text(fmt::format("Step {} on channel {} set to {}", step, channel, on ? "ON" : "OFF"));
}

Result<ToolResult> HandleSetStepParams(const ContextPtr& ctx, Session& session, const Json& args) {
  const int64_t channel = GetInt(args, "channel");
  const int64_t step = GetInt(args, "step");
  Json params = Json::object();
  std::string parts;
  // Velocity first, then pan, in the record and in the answer; null means "not given".
  for (const char* key : {"velocity", "pan"}) {
    const Json* v = Find(args, key);
    if (!v || v->is_null()) continue;
    const int64_t value = WholeNumber(*v).value_or(0);
    // Zero has to pass, since a pan of 0 is a real setting (left). Only negative values are left
    // out, and a key left out is not sent at all.
    if (value < 0) continue;
    params[key] = value;
    if (!parts.empty()) parts += ", ";
    parts += fmt::format("{}={}", key, value);
  }
  // Checked before the commander is fetched, so a call with nothing to set gives this answer even
  // when no DAW is connected.
  if (params.empty()) return ToolResult::Fail("No parameters specified. Set at least velocity or pan.");
  auto commander = session.Commands();
  if (!commander) return ToolResult::Fail("Failed to set step params: no DAW connected");
  // Both values travel in one exchange, so there is no half-done state to report as there is in
  // the batch.
  if (auto st = commander->SetStepParams(ctx, channel, PatternArg(args), step, params); !st.ok()) {
    return ToolResult::Fail("Failed to set step params: " + st.text());
  }
  return ToolResult::Text(fmt::format("Step {} on channel {}: {}", step, channel, parts));
}

// The minimum of 0 is enforced by the registry, which answers -1 with "must be at least 0" before
// a handler sees it. The handlers pass channel, pattern and step on without a check of their own.
Json Integer(const std::string& description) { return AtLeast(Prop("integer", description), 0); }

}  // namespace

// Registers the four tools with one shared channel and pattern schema, so limits and wording stay
// the same across them.
void RegisterStepSequencerTools(Registry& r) {
  const Json channel = Integer("Channel index (0-based)");
  const Json pattern = Integer("Pattern index (0-based, default 0)");
  r.Register(ToolDef{"get_step_grid",
                     "Read the step sequencer grid for an FL Studio channel. Returns a visual grid (x = on, - = off) "
                     "and a boolean array.",
                     Schema({{"channel", channel}, {"pattern", pattern}}, {"channel"}), kCategory, kCapability,
                     HandleGetStepGrid});

  Json steps = Prop("array", "Step indices to turn ON (0-based, e.g. [0,4,8,12] for four-on-the-floor)");
  // The schema for the members is what lets the registry refuse a bad entry by position, such as
  // "steps[1] must be an integer".
  steps["items"] = {{"type", "integer"}, {"minimum", 0}};
  r.Register(ToolDef{"set_steps_batch",
                     "Set multiple steps at once on an FL Studio channel's step sequencer. Provide a list of step "
                     "indices (0-based) to turn ON. Use clear_first=true to clear all steps before setting new ones.",
                     Schema({{"channel", channel},
                             {"steps", steps},
                             {"pattern", pattern},
                             {"clear_first", Prop("boolean", "Clear all steps before setting new ones")}},
                            {"channel", "steps"}),
                     kCategory, kCapability, HandleSetStepsBatch});
  r.Register(ToolDef{"set_step", "Set a single step on/off in FL Studio's step sequencer.",
                     Schema({{"channel", channel},
                             {"step", Integer("Step index (0-based)")},
                             {"value", AtMost(Integer("1 = on, 0 = off (at most 127)"), 127)},
                             {"pattern", pattern}},
                            {"channel", "step", "value"}),
                     kCategory, kCapability, HandleSetStep});

  Json velocity = Integer("Step velocity (0-127, default ~100)");
  velocity["minimum"] = 0;
  // HandleSetStepParams has no upper limit of its own. A velocity of 300 is stopped by this
  // maximum in the registry.
  velocity["maximum"] = 127;
  Json pan = Integer("Step panning (0=left, 64=center, 127=right)");
  pan["minimum"] = 0;
  pan["maximum"] = 127;
  r.Register(ToolDef{"set_step_params",
                     "Set parameters for a single step in FL Studio's step sequencer: velocity, panning, pitch shift, "
                     "or other per-step properties.",
                     Schema({{"channel", channel},
                             {"step", Integer("Step index (0-based)")},
                             {"velocity", velocity},
                             {"pan", pan},
                             {"pattern", pattern}},
                            {"channel", "step"}),
                     kCategory, kCapability, HandleSetStepParams});
}

}  // namespace velarion::tools
