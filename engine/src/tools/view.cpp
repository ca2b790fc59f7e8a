// View tools: bring the part of the DAW's window that a step needs to the front. What a
// view name does in each DAW is the adapter's business; unknown names go through to it.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

constexpr const char* kCategory = "view";

Result<ToolResult> HandleEnsureView(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string hint = GetString(args, "view");
  if (hint.empty()) return ToolResult::Fail("view parameter is required");
  // Lesson hints read "note_editor:active_track:active_clip"; the DAW switches on the view
  // alone, and nothing is made active on account of the later segments.
  std::string view = hint.substr(0, hint.find(':'));
  if (Status st = session.Commands()->EnsureView(ctx, view); !st.ok()) {
    return ToolResult::Fail("Failed to ensure view: " + st.text());
  }
  return ToolResult::Text("View set to " + Quote(hint));
}

Result<ToolResult> HandleGetViewState(const ContextPtr& ctx, Session& session, const Json&) {
  auto state = session.Commands()->GetViewState(ctx);
  if (!state.ok()) return ToolResult::Fail("Failed to get view state: " + state.error().text());
  // The link's map is passed through; a bare value still has to reach the interface as a map.
  Json data = state->is_object() ? *state : state->is_null() ? Json::object() : Json{{"result", *state}};
  return ToolResult{WriteJsonIndent(data, 2), data, false};
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

Result<ToolResult> HandleSetView(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string context = GetString(args, "context");
  auto daw = session.Commands();
  const Json* track = Find(args, "track_index");
  const Json* clip = Find(args, "clip_index");
  const Json* device = Find(args, "device_index");
  if (Status st = daw->EnsureView(ctx, context); !st.ok()) {
    // The selections ride on the switch: none is sent after it failed.
    std::vector<std::string> asked;
    if (track) asked.push_back("track " + DisplayValue(*track));
    if (track && clip) asked.push_back("clip " + DisplayValue(*clip));
    if (track && device) asked.push_back("device " + DisplayValue(*device));
    return ToolResult::Fail("Failed to switch view: " + st.text() +
                            (asked.empty() ? "" : "; not attempted: selecting " + JoinWords(asked)));
  }
  std::string done = "View switched to " + Quote(context);
  // A selection asked for and not made is said, with why, so nobody takes it as made.
  std::vector<std::string> unmade;
  auto unmade_note = [&](const std::string& why) {
    return unmade.empty() ? std::string() : "; not selected: " + JoinWords(unmade) + " (" + why + ")";
  };
  if (!track) {
    if (clip) unmade.push_back("clip " + DisplayValue(*clip));
    if (device) unmade.push_back("device " + DisplayValue(*device));
    return ToolResult::Text(done + unmade_note("a clip or a device is selected only with its track_index"));
  }
  // Strudel's patterns are not selected: nothing is sent, and the answer says so.
  if (LowerName(session.ActiveDAW()).find("strudel") != std::string::npos) {
    if (clip) unmade.push_back("clip " + DisplayValue(*clip));
    if (device) unmade.push_back("device " + DisplayValue(*device));
    return ToolResult::Text(done + "; Strudel has no track selection" + unmade_note("Strudel selects nothing"));
  }
  // A clip or a device is only meaningful on a track, so they ride on its selection. Only
  // Ableton Live's link knows these two commands; another DAW's link would leave them
  // unanswered until its time-out.
  struct Selection {
    std::string what;
    const char* command;
    Json params;
  };
  std::vector<Selection> selections = {{"track " + DisplayValue(*track), "select_track", {{"track_index", *track}}}};
  const bool ableton = LowerName(session.ActiveDAW()).find("ableton") != std::string::npos;
  if (clip && ableton) {
    selections.push_back(
        {"clip " + DisplayValue(*clip), "set_detail_clip", {{"track_index", *track}, {"clip_index", *clip}}});
  } else if (clip) {
    unmade.push_back("clip " + DisplayValue(*clip));
  }
  if (device && ableton) {
    selections.push_back({"device " + DisplayValue(*device),
                          "select_device_in_view",
                          {{"track_index", *track}, {"device_index", *device}}});
  } else if (device) {
    unmade.push_back("device " + DisplayValue(*device));
  }
  const std::string daw_name = session.ActiveDAW().empty() ? std::string("this DAW") : session.ActiveDAW();
  const std::string unsupported = unmade_note(daw_name + " selects no clip or device from here");
  // The switch stands; a selection the DAW refused or never answered is said, and the ones
  // after it (which ride on it) are not sent.
  std::vector<std::string> selected;
  for (size_t i = 0; i < selections.size(); ++i) {
    const Selection& sel = selections[i];
    auto r = daw->SendRawCommand(ctx, sel.command, sel.params);
    if (r.ok()) {
      selected.push_back(sel.what);
      continue;
    }
    {
      std::string text = done;
      if (!selected.empty()) text += "; selected " + JoinWords(selected);
      const bool unknown = OutcomeUnknown(r.error().text());
      text += fmt::format("; selecting {}{}: {}", sel.what, unknown ? "" : " failed", r.error().text());
      std::vector<std::string> rest;
      for (size_t j = i + 1; j < selections.size(); ++j) rest.push_back(selections[j].what);
      if (!rest.empty()) text += "; not selected: " + JoinWords(rest);
      return ToolResult::Fail(text + unsupported);
    }
  }
  if (unmade.empty()) return ToolResult::Text(done);
  return ToolResult::Text(done + "; selected " + JoinWords(selected) + unsupported);
}

}  // namespace

void RegisterViewTools(Registry& r) {
  r.Register(
      ToolDef{"ensure_view",
              "Switch the DAW view using a compound view hint string (e.g. 'session', "
              "'note_editor:active_track:active_clip'). Used by lessons to show the relevant view for each step.",
              Schema({{"view", Prop("string",
                                    "Compound view hint (e.g. 'session', 'session:active_track', "
                                    "'note_editor:active_track:active_clip')")}},
                     {"view"}),
              kCategory, "", HandleEnsureView});
  r.Register(ToolDef{"get_view_state", "Get the current view state: visible panels, selected track/clip/device.",
                     Schema({}), kCategory, "", HandleGetViewState});
  Json context = Prop("string", "View context to switch to");
  context["enum"] = Json::array({"session", "timeline", "note_editor", "device_chain", "browser", "mixer"});
  r.Register(ToolDef{"set_view",
                     "Switch the DAW view and optionally select a track, clip, or device. A clip or device is "
                     "selected only with its track_index, and only on Ableton Live; the answer names any selection "
                     "it did not make.",
                     Schema({{"context", context},
                             {"track_index", AtLeast(Prop("integer", "Track to select (optional)"), 0)},
                             {"clip_index", AtLeast(Prop("integer", "Clip to select (optional)"), 0)},
                             {"device_index", AtLeast(Prop("integer", "Device to select (optional)"), 0)}},
                            {"context"}),
                     kCategory, "", HandleSetView});
}

}  // namespace velarion::tools
