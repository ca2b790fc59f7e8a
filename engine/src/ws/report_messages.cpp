// Issue reports from the interface's Report Issue dialog, in two steps: "debug_report"
// assembles a report and sends it back as a preview; "debug_report_confirm" submits
// exactly that previewed report to the cloud. Nothing leaves the machine before the user
// confirms, and a report the cloud cannot take is kept under ~/.velarion/reports.
#include <chrono>
#include <map>
#include <set>
#include <shared_mutex>

#include "cloud/reports.h"
#include "cloud/token.h"
#include "common/log.h"
#include "ws/frames.h"
#include "ws/server.h"

namespace velarion::ws {

using cloud::BuildReport;
using cloud::kReportDeadline;
using cloud::RedactToken;
using cloud::SaveReportLocally;
using cloud::SubmitReportToCloud;

namespace {

// The common shape of the answers about a report. Submit adds further fields, such as report_id or
// a path, to the object returned here.
Json Outcome(const std::string& status, const std::string& message) {
  return {{"type", "debug_report_result"}, {"status", status}, {"message", message}};
}

// The pending reports, one per client, and the clients still connected; shared by every
// client of one server.
struct ReportState {
  // Guards both containers, which are touched from the clients' reading threads and from
  // background tasks.
  std::shared_mutex mu;
  // Keyed by client id. A newer preview replaces the older one, and a confirm that matches takes
  // the entry out.
  std::map<uint64_t, Json> pending;
  // Lets a build that finishes late find out that its client has left; otherwise its report would
  // stay in the map with nobody to remove it.
  std::set<uint64_t> live;
};

// Absent and null both count as "not given" and pass; only a value of the wrong type fails. For
// "description", a missing key is accepted and the number 5 is refused.
bool OptionalOf(const Json& frame, const char* key, bool (Json::*is)() const noexcept) {
  const Json* v = Find(frame, key);
  return !v || v->is_null() || (v->*is)();
}

// Gives empty text for a missing key and for a value that is not a string.
std::string TextOf(const Json& frame, const char* key) {
  const Json* v = Find(frame, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// For "  hi \n" the start is 2 and the last kept index is 3, so two characters are taken. The
// second search cannot come up empty, because the first one found a character.
std::string Trim(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  size_t start = text.find_first_not_of(space);
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(space) - start + 1);
}

// Checks the frame on the reading thread, then builds the report in a task, so that a long build
// does not hold up the client's other messages.
void OnDebugReport(Server& s, const ClientPtr& c, const Json& frame, const std::shared_ptr<ReportState>& state) {
  // Even a refused payload starts the wait.
  if (!s.Admit(c->last_report, Server::kReportInterval)) {
    s.Send(c, Outcome("error", "Please wait before submitting another report."));
    return;
  }
  if (!OptionalOf(frame, "description", &Json::is_string) || !OptionalOf(frame, "flagged_message", &Json::is_object) ||
      !OptionalOf(frame, "conversation_history", &Json::is_array) || !OptionalOf(frame, "api_base", &Json::is_string)) {
    s.Send(c, Outcome("error", "Invalid report payload"));
    return;
  }
  std::string description = TextOf(frame, "description");
  // Trimming only serves the test; the report receives the description as it was typed.
  if (Trim(description).empty()) {
    s.Send(c, Outcome("error", "Description is required"));
    return;
  }
  // A missing key becomes JSON null, so BuildReport is handed a value in either case.
  auto member = [&frame](const char* key) {
    const Json* v = Find(frame, key);
    return v ? *v : Json(nullptr);
  };
  Json flagged = member("flagged_message");
  // A long chat's history runs to megabytes: it is copied once here and moved after.
  auto conversation = std::make_shared<const Json>(member("conversation_history"));
  std::string api_base = TextOf(frame, "api_base");
  {
    // This runs on the client's reading thread, the same one that later runs the gone callbacks,
    // so the id is in place before it can be erased.
    std::unique_lock lock(state->mu);
    state->live.insert(c->id);
  }
  // The engine's start on the wall clock, which the tool-call log's timestamps use.
  auto started = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                        std::chrono::steady_clock::now() - s.started_at());
  // The task holds the client and the state by value and the server by reference; Server::Stop
  // waits for its tasks, so the reference outlasts them.
  s.Go([&s, c, state, started, description, flagged, conversation, api_base](const ContextPtr&) {
    try {
      log::Info("Building debug report preview");
      auto executor = s.session();
      session::ReportSource* source = executor->ReportView();
      auto chat = s.chat();
      Json report = BuildReport(source, chat.get(), started, description, flagged, *conversation);
      log::Info("Report built, sending preview", {{"keys", report.size()}});
      // Travels with the pending report until the confirm handler has read it and erased it.
      if (!api_base.empty()) report["_api_base"] = api_base;
      // Has to be made before the report is moved into the pending map.
      Json shown = cloud::ReportPreview(report);
      {
        std::unique_lock lock(state->mu);
        // A client that left meanwhile keeps nothing behind.
        if (!state->live.count(c->id)) return;
        state->pending[c->id] = std::move(report);
      }
      // Sent only after the report is stored, so even an immediate confirm finds it, and outside
      // the lock, so a slow write does not hold up other clients.
      s.Send(c, {{"type", "debug_report_preview"}, {"report", std::move(shown)}});
    } catch (const std::exception& e) {
      log::Error("Panic in buildReport", {{"error", e.what()}});
      s.Send(c, Outcome("error", fmt::format("Report generation failed: {}", e.what())));
    }
  });
}

// Tries the cloud first and falls back to a local file. With save_locally the file is written
// beforehand, and the fallback then reuses it.
void Submit(Server& s, const ClientPtr& c, const ContextPtr& root, Json report, const std::string& base,
            const std::string& token, bool save_locally) {
  // Set once a local copy exists; it keeps the fallback from writing a second one.
  std::optional<std::string> saved;
  auto save = [&](log::Level failure_level) -> std::optional<Error> {
    auto path = SaveReportLocally(report);
    if (!path.ok()) {
      log::Default()->Log(failure_level, "Failed to save report locally", {{"error", path.error()}});
      return path.error();
    }
    log::Info("Report saved locally", {{"path", *path}});
    saved = *path;
    return std::nullopt;
  };
  // A failure here is only a warning, since the cloud may still take the report. It leaves `saved`
  // empty, so the fallback tries to save again.
  if (save_locally) (void)save(log::Level::kWarn);

  log::Info("Submitting debug report", {{"proxyBase", base}, {"hasAuth", !token.empty()}});
  // Derived from the server's root context, so stopping the server cancels a submission as well as
  // the deadline does.
  auto [ctx, cancel] = Context::WithTimeout(root, kReportDeadline);
  auto reply = SubmitReportToCloud(ctx, report, base, token);
  cancel();
  if (reply.ok()) {
    const Json* id = Find(*reply, "report_id");
    Json answer = Outcome("submitted", "Report submitted successfully. Thank you!");
    answer["report_id"] = id ? *id : Json(nullptr);
    if (saved) answer["local_path"] = *saved;
    s.Send(c, answer);
    return;
  }
  // The token is taken out before the text reaches the log or any comparison.
  std::string error = RedactToken(reply.error().text(), token);
  log::Warn("Failed to submit report to cloud", {{"error", error}});
  // Recognised by the lower-case word in the error text. It returns before the fallback, so no
  // file is written for a duplicate unless one was asked for.
  if (error.find("duplicate") != std::string::npos) {
    s.Send(c, Outcome("duplicate", "This report was already submitted."));
    return;
  }
  if (!saved) {
    // Past this block `saved` holds a path, which the answer below relies on.
    if (auto failed = save(log::Level::kError)) {
      s.Send(c, Outcome("error", "Failed to submit or save report: " + failed->text()));
      return;
    }
  }
  Json answer = Outcome("saved_locally", "Could not reach the server. Report saved locally.");
  answer["path"] = *saved;
  s.Send(c, answer);
}

// Takes the pending report out, then submits it in a task. On a hash mismatch the report stays
// pending, so a confirm with the right hash still works.
void OnDebugReportConfirm(Server& s, const ClientPtr& c, const Json& frame, const std::shared_ptr<ReportState>& state) {
  if (!OptionalOf(frame, "content_hash", &Json::is_string) || !OptionalOf(frame, "save_locally", &Json::is_boolean)) {
    s.Send(c, ErrorFrame("Invalid confirm payload"));
    return;
  }
  std::string hash = TextOf(frame, "content_hash");
  bool save_locally = GetBool(frame, "save_locally");
  Json report;
  {
    std::unique_lock lock(state->mu);
    auto it = state->pending.find(c->id);
    if (it == state->pending.end()) {
      // Released before sending, so that a slow connection does not block the other clients'
      // reports.
      lock.unlock();
      s.Send(c, Outcome("error", "No pending report. Please preview first."));
      return;
    }
    if (GetString(it->second, "content_hash") != hash) {
      lock.unlock();
      s.Send(c, Outcome("error", "Content hash mismatch. Please preview again."));
      return;
    }
    report = std::move(it->second);
    // Finding and erasing happen under one lock, so a report is handed out once; a repeated
    // confirm is told that nothing is pending.
    state->pending.erase(it);
  }
  std::string token = s.AuthToken();
  std::string base = s.ProxyBaseURL();
  if (base.empty()) base = GetString(report, "_api_base");
  if (base.empty() && !s.settings().cloud_api_base.empty()) base = s.settings().cloud_api_base + "/api";
  // Only a note for this handler and not report content, so it goes before submission, but after
  // the address was read from it.
  report.erase("_api_base");
  s.Go([&s, c, report = std::move(report), base, token, save_locally](const ContextPtr& root) {
    try {
      Submit(s, c, root, report, base, token, save_locally);
    } catch (const std::exception& e) {
      log::Error("Panic in report submission", {{"error", e.what()}});
      s.Send(c, Outcome("error", fmt::format("Report submission failed: {}", e.what())));
    }
  });
}

}  // namespace

// The three closures share one state, which lives as long as any of them.
void RegisterReportHandlers(Server& server) {
  auto state = std::make_shared<ReportState>();
  server.Handle("debug_report",
                [state](Server& s, const ClientPtr& c, const Json& frame) { OnDebugReport(s, c, frame, state); });
  server.Handle("debug_report_confirm", [state](Server& s, const ClientPtr& c, const Json& frame) {
    OnDebugReportConfirm(s, c, frame, state);
  });
  // Erasing both entries under one lock pairs with the check in the build task: either the report
  // was stored earlier and is removed here, or the task finds the id gone and stores nothing.
  server.OnClientGone([state](const ClientPtr& c) {
    std::unique_lock lock(state->mu);
    state->pending.erase(c->id);
    state->live.erase(c->id);
  });
}

}  // namespace velarion::ws
