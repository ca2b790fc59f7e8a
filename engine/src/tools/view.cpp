// View tools: bring parts of the DAW's window to the front.
#include "common/text.h"
#include "tools/registry.h"

namespace velarion::tools {
namespace {

Result<ToolResult> HandleEnsureView(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string view = GetString(args, "view");
  if (view.empty()) return ToolResult::Fail("view parameter is required");
  if (auto st = session.Adapter()->EnsureView(ctx, view); !st.ok()) {
    return ToolResult::Fail("Failed to ensure view: " + st.text());
  }
  return ToolResult::Text("View set to " + Quote(view));
}

}  // namespace

void RegisterViewTools(Registry& r) {
  r.Register(ToolDef{
      "ensure_view",
      "Bring a part of the DAW window to the front: session, timeline, note_editor, device_chain, browser or mixer.",
      Schema({{"view", Prop("string", "View to show: session, timeline, note_editor, device_chain, browser, mixer")}},
             {"view"}),
      "view",
      "",
      HandleEnsureView});
}

}  // namespace velarion::tools
