// Strudel tools: evaluate code, list and transform the named patterns, silence everything
// and switch the visualiser. They are offered on every DAW, so each first makes sure
// Strudel is the one in use and sends nothing anywhere else.
#include <array>
#include <string_view>

#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

constexpr const char* kCategory = "strudel";

bool IsStrudel(const Session& session) { return LowerName(session.ActiveDAW()).find("strudel") != std::string::npos; }

ToolResult NotStrudel(const char* tool) {
  return ToolResult::Fail(std::string(tool) + " is only available in Strudel mode");
}

bool ReplyFailed(const Json& reply) { return GetString(reply, "status") == "error"; }

Result<ToolResult> HandleEvalPattern(const ContextPtr& ctx, Session& session, const Json& args) {
  if (!IsStrudel(session)) return NotStrudel("eval_pattern");
  std::string code = GetString(args, "code");
  auto reply = session.Commands()->EvalPattern(ctx, code);
  if (!reply.ok()) return ToolResult::Fail("Strudel evaluation failed: " + reply.error().text());
  if (ReplyFailed(*reply)) return ToolResult::Fail("Strudel error: " + GetString(*reply, "message"));
  if (const Json* kept = Find(*reply, "kept_code"); kept && kept->is_boolean() && kept->get<bool>()) {
    return ToolResult::Text("Pattern playing: " + code +
                            "\nThe learner's own code that was playing before was kept, not playing: \"My code\" "
                            "under the Strudel editor brings it back.");
  }
  return ToolResult::Text("Pattern playing: " + code);
}

Result<ToolResult> HandleGetPatterns(const ContextPtr& ctx, Session& session, const Json&) {
  if (!IsStrudel(session)) return NotStrudel("get_patterns");
  auto patterns = session.Commands()->GetPatterns(ctx);
  if (!patterns.ok()) return ToolResult::Fail("Failed to get patterns: " + patterns.error().text());
  Json list = patterns->is_array() ? *patterns : Json::array();
  // Patterns holding "silence" count too: they are stored, only not played.
  std::string text = std::to_string(list.size()) + " pattern(s) active";
  return ToolResult{std::move(text), Json{{"patterns", std::move(list)}}, false};
}

// A transform is a method chain such as ".fast(2)". Models often drop the dot, and the
// adapter appends the text as it is, which would leave `s("bd")fast(2)`: code that can
// never evaluate. Leading spaces before a dot are fine in JavaScript and are kept.
std::string AsMethodChain(const std::string& transform) {
  size_t first = transform.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || transform[first] == '.') return transform;
  return "." + transform;
}

Result<ToolResult> HandleModifyPattern(const ContextPtr& ctx, Session& session, const Json& args) {
  if (!IsStrudel(session)) return NotStrudel("modify_pattern");
  std::string id = GetString(args, "pattern_id");
  std::string transform = AsMethodChain(GetString(args, "transform"));
  auto reply = session.Commands()->ModifyPattern(ctx, id, transform);
  if (!reply.ok()) return ToolResult::Fail("Failed to modify pattern: " + reply.error().text());
  if (ReplyFailed(*reply)) return ToolResult::Fail("Failed: " + GetString(*reply, "message"));
  return ToolResult{"Pattern '" + id + "' modified", Json{{"code", GetString(*reply, "code")}}, false};
}

Result<ToolResult> HandleHush(const ContextPtr& ctx, Session& session, const Json&) {
  if (!IsStrudel(session)) return NotStrudel("hush");
  if (Status st = session.Commands()->StopPlayback(ctx); !st.ok()) {
    return ToolResult::Fail("Failed to silence: " + st.text());
  }
  return ToolResult::Text("All patterns silenced");
}

constexpr std::array<std::string_view, 3> kVizModes = {"pianoroll", "scope", "spectrum"};

Result<ToolResult> HandleSetVizMode(const ContextPtr& ctx, Session& session, const Json& args) {
  if (!IsStrudel(session)) return NotStrudel("set_viz_mode");
  std::string mode = GetString(args, "mode");
  // The schema's enum is advice the registry does not enforce; the host knows only these.
  bool known = false;
  for (auto m : kVizModes) known = known || mode == m;
  if (!known) return ToolResult::Fail("Invalid viz mode '" + mode + "'. Use one of: pianoroll, scope, spectrum");
  if (Status st = session.Commands()->SetVizMode(ctx, mode); !st.ok()) {
    return ToolResult::Fail("Failed to set viz mode: " + st.text());
  }
  return ToolResult::Text("Visualization switched to " + mode);
}

}  // namespace

void RegisterStrudelTools(Registry& r) {
  r.Register(ToolDef{
      "eval_pattern",
      "Evaluate Strudel mini-notation code. Replaces the currently playing pattern. Use s() for samples, note() for "
      "pitched notes, stack() to layer patterns.",
      Schema({{"code", Prop("string", R"x(Strudel code to evaluate, e.g. 's("bd bd bd bd")' or )x"
                                      R"x('stack(s("bd bd bd bd"), s("~ sn ~ sn"))')x")}},
             {"code"}),
      kCategory, "", HandleEvalPattern});
  r.Register(ToolDef{"get_patterns", "List all active named patterns in the Strudel session.", Schema({}), kCategory,
                     "", HandleGetPatterns});
  r.Register(ToolDef{
      "modify_pattern",
      "Apply a Strudel transformation to a named pattern. Example transforms: .fast(2), .slow(2), .rev(), .gain(0.5), "
      ".lpf(800)",
      Schema(
          {{"pattern_id", Prop("string", "The ID of the pattern to modify")},
           {"transform", Prop("string", R"x(Strudel method chain to append, e.g. ".fast(2)" or ".rev().gain(0.5)")x")}},
          {"pattern_id", "transform"}),
      kCategory, "", HandleModifyPattern});
  r.Register(ToolDef{"hush", "Stop all Strudel patterns (silence everything).", Schema({}), kCategory, "", HandleHush});
  Json mode = Prop("string", "Visualization mode");
  mode["enum"] = Json::array({"pianoroll", "scope", "spectrum"});
  r.Register(ToolDef{"set_viz_mode",
                     "Switch the Strudel visualization mode. Options: pianoroll (scrolling note bars), scope "
                     "(oscilloscope waveform), spectrum (frequency analyzer bars).",
                     Schema({{"mode", mode}}, {"mode"}), kCategory, "", HandleSetVizMode});
}

}  // namespace velarion::tools
