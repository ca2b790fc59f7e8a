// Issue reports from the interface's Report Issue dialog, in two steps: "debug_report"
// assembles a report and sends it back as a preview; "debug_report_confirm" submits
// exactly that previewed report to the cloud. Nothing leaves the machine before the user
// confirms, and a report the cloud cannot take is kept under ~/.velarion/reports.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "common/version.h"
#include "providers/http.h"
#include "ws/server.h"

namespace velarion::ws {

// One accepted "debug_report" per client in this window.
inline constexpr std::chrono::seconds kReportInterval{30};
// The post to the cloud, body included, and the part of its reply that is read.
inline constexpr std::chrono::seconds kReportDeadline{15};
inline constexpr size_t kMaxReportReplyBody = 10240;
inline constexpr int64_t kReportToolCalls = 50;

// The build target, as the cloud groups reports.
const char* BuildPlatform() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

const char* BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Lower-case hex SHA-256 of the description, then the compact JSON of the conversation,
// then the compact JSON of the tool calls.
std::string ReportContentHash(const std::string& description, const Json& conversation, const Json& tool_calls) {
  std::string input = description;
  input += WriteJson(conversation);
  input += WriteJson(tool_calls);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// The reports route under a cloud base: a trailing "/v1/chat/stream" and then one
// trailing "/" are removed before "/reports" is appended.
std::string ReportsURL(std::string base) {
  const std::string chat_route = "/v1/chat/stream";
  if (base.size() >= chat_route.size() &&
      base.compare(base.size() - chat_route.size(), chat_route.size(), chat_route) == 0) {
    base.resize(base.size() - chat_route.size());
  }
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/reports";
}

// "2026-12-14_141515_0123456789ab.json": local time of writing, then the first 12
// characters of the content hash.
std::string ReportFileName(std::chrono::system_clock::time_point when, const std::string& content_hash) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
  return std::string(stamp) + "_" + content_hash.substr(0, 12) + ".json";
}

// Everything the report gathers, from the session view (null without one) and the chat
// handler (null without one).
Json BuildReport(session::Session* source, const chat::ChatHandler* chat, std::chrono::system_clock::time_point started,
                 const std::string& description, const Json& flagged_message, const Json& conversation) {
  Json report = Json::object();
  report["description"] = description;
  report["flagged_message"] = flagged_message;
  report["conversation_history"] = conversation;

  Json calls = Json::array();
  if (source && source->Store()) {
    std::vector<state::ToolCall> rows;
    if (auto st = source->Store()->GetToolCalls(kReportToolCalls, std::nullopt, rows); !st.ok()) {
      log::Warn("Failed to get tool calls for report", {{"error", st.error()}});
    } else {
      auto since = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
      for (const auto& row : rows) {
        if (row.timestamp >= static_cast<double>(since)) calls.push_back(row.ToJson());
      }
    }
  }
  report["recent_tool_calls"] = calls;

  Json daw = {{"connected", false}};
  if (source) {
    auto caps = source->GetCapabilities();
    daw["daw_name"] = caps.daw_name;
    daw["daw_version"] = caps.daw_version;
    daw["capabilities"] = caps.ToJson();
    daw["connected"] = !caps.daw_name.empty();
  }
  report["daw_state"] = daw;

  Json app = {{"version", kVersion},
              {"platform", BuildPlatform()},
              {"arch", BuildArch()},
              {"runtime", fmt::format("C++{} {}", __cplusplus / 100 % 100, __VERSION__)},
              {"is_local", false}};
  if (source) app["daw"] = source->ActiveDAW();
  if (chat) {
    if (auto provider = chat->provider()) {
      app["provider"] = provider->ShortName();
      app["model"] = provider->ModelID();
    }
    app["is_local"] = chat->is_local();
  }
  report["app_info"] = app;

  if (source) {
    auto [lesson, step] = source->GetActiveLesson();
    if (!lesson.empty()) report["education_state"] = {{"active_lesson", lesson}, {"active_step", step}};
  }
  report["content_hash"] = ReportContentHash(description, conversation, calls);
  return report;
}

// Writes the report as 2-space-indented JSON into ~/.velarion/reports and returns the
// file's path. The folder and the file are private to the user: a report holds the
// conversation. The file appears whole or not at all.
Result<std::string> SaveReportLocally(const Json& report) {
  namespace fs = std::filesystem;
  auto home = platform::HomeDir();
  if (!home.ok()) return Wrapf(home.error(), "get home dir");
  fs::path dir = fs::path(*home) / ".velarion" / "reports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("create reports dir: {}", ec.message());
  ::chmod(dir.c_str(), 0700);
  fs::path path = dir / ReportFileName(std::chrono::system_clock::now(), GetString(report, "content_hash"));

  std::string text;
  try {
    text = WriteJsonIndent(report, 2);
  } catch (const std::exception& e) {
    return Errorf("marshal report: {}", e.what());
  }
  text += "\n";

  std::random_device rd;
  fs::path temp = dir / fmt::format(".{}.{:08x}.tmp", path.filename().string(), rd());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("write report: {}", std::strerror(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Errorf("write report: {}", std::strerror(saved));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return Errorf("write report: {}", std::strerror(saved));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    return Errorf("write report: {}", std::strerror(saved));
  }
  return path.string();
}

namespace {

std::string Redact(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "[redacted]");
  }
  return text;
}

}  // namespace

// Posts the report to the reports route under `base`. 201 yields the cloud's reply
// object ({"raw": text} when it is not one); 409 fails with "duplicate report". The token
// travels only with an address that is https or on this computer; a report goes nowhere
// else at all.
Result<Json> SubmitReportToCloud(const ContextPtr& ctx, const Json& report, const std::string& base,
                                 const std::string& token) {
  if (base.empty()) return Error("submit report: no cloud address is configured");
  std::string url = ReportsURL(base);
  if (!IsSafeTokenDestination(url)) {
    return Errorf("submit report to {}: refusing an address that is neither https nor on this computer", url);
  }
  providers::HttpHeaders headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  auto request = providers::NewPostRequest(url, WriteJson(report), std::move(headers));
  if (!request.ok()) return Wrapf(request.error(), "submit report to {}", url);
  log::Info("POSTing debug report", {{"url", url}});
  auto response = providers::HttpClient(kReportDeadline).Post(ctx, *request);
  if (!response.ok()) return Wrapf(response.error(), "submit report to {}", url);
  std::string body = SanitizeUtf8(providers::ReadAtMost(*response->body, kMaxReportReplyBody));
  log::Info("Report submission response", {{"status", response->status}, {"body", Redact(body, token)}});
  auto parsed = ParseJson(body);
  Json reply = parsed.ok() && parsed->is_object() ? std::move(*parsed) : Json{{"raw", body}};
  if (response->status == 201) return reply;
  if (response->status == 409) return Error("duplicate report");
  return Errorf("HTTP {}: {}", response->status, body);
}

namespace {

Json Outcome(const std::string& status, const std::string& message) {
  return {{"type", "debug_report_result"}, {"status", status}, {"message", message}};
}

// The pending reports, one per client, and the clients still connected; shared by every
// client of one server.
struct ReportState {
  std::shared_mutex mu;
  std::map<uint64_t, Json> pending;
  std::set<uint64_t> live;
};

bool OptionalOf(const Json& frame, const char* key, bool (Json::*is)() const noexcept) {
  const Json* v = Find(frame, key);
  return !v || v->is_null() || (v->*is)();
}

std::string TextOf(const Json& frame, const char* key) {
  const Json* v = Find(frame, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string Trim(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  size_t start = text.find_first_not_of(space);
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(space) - start + 1);
}

void OnDebugReport(Server& s, const ClientPtr& c, const Json& frame, const std::shared_ptr<ReportState>& state) {
  auto now = std::chrono::steady_clock::now();
  if (c->last_report && now - *c->last_report < kReportInterval) {
    s.Send(c, Outcome("error", "Please wait before submitting another report."));
    return;
  }
  // Even a refused payload starts the wait.
  c->last_report = now;
  if (!OptionalOf(frame, "description", &Json::is_string) || !OptionalOf(frame, "flagged_message", &Json::is_object) ||
      !OptionalOf(frame, "conversation_history", &Json::is_array) || !OptionalOf(frame, "api_base", &Json::is_string)) {
    s.Send(c, Outcome("error", "Invalid report payload"));
    return;
  }
  std::string description = TextOf(frame, "description");
  if (Trim(description).empty()) {
    s.Send(c, Outcome("error", "Description is required"));
    return;
  }
  auto member = [&frame](const char* key) {
    const Json* v = Find(frame, key);
    return v ? *v : Json(nullptr);
  };
  Json flagged = member("flagged_message");
  Json conversation = member("conversation_history");
  std::string api_base = TextOf(frame, "api_base");
  {
    std::unique_lock lock(state->mu);
    state->live.insert(c->id);
  }
  // The engine's start on the wall clock, which the tool-call log's timestamps use.
  auto started = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                        std::chrono::steady_clock::now() - s.started_at());
  s.Go([&s, c, state, started, description, flagged, conversation, api_base](const ContextPtr&) {
    try {
      log::Info("Building debug report preview");
      auto* source = dynamic_cast<session::Session*>(s.session().get());
      auto chat = s.chat();
      Json report = BuildReport(source, chat.get(), started, description, flagged, conversation);
      log::Info("Report built, sending preview", {{"keys", report.size()}});
      if (!api_base.empty()) report["_api_base"] = api_base;
      {
        std::unique_lock lock(state->mu);
        // A client that left meanwhile keeps nothing behind.
        if (!state->live.count(c->id)) return;
        state->pending[c->id] = report;
      }
      Json shown = Json::object();
      for (const auto& [key, value] : report.items()) {
        if (key.empty() || key[0] != '_') shown[key] = value;
      }
      s.Send(c, {{"type", "debug_report_preview"}, {"report", std::move(shown)}});
    } catch (const std::exception& e) {
      log::Error("Panic in buildReport", {{"error", e.what()}});
      s.Send(c, Outcome("error", fmt::format("Report generation failed: {}", e.what())));
    }
  });
}

void Submit(Server& s, const ClientPtr& c, const ContextPtr& root, Json report, const std::string& base,
            const std::string& token, bool save_locally) {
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
  if (save_locally) (void)save(log::Level::kWarn);

  log::Info("Submitting debug report", {{"proxyBase", base}, {"hasAuth", !token.empty()}});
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
  std::string error = Redact(reply.error().text(), token);
  log::Warn("Failed to submit report to cloud", {{"error", error}});
  if (error.find("duplicate") != std::string::npos) {
    s.Send(c, Outcome("duplicate", "This report was already submitted."));
    return;
  }
  if (!saved) {
    if (auto failed = save(log::Level::kError)) {
      s.Send(c, Outcome("error", "Failed to submit or save report: " + failed->text()));
      return;
    }
  }
  Json answer = Outcome("saved_locally", "Could not reach the server. Report saved locally.");
  answer["path"] = *saved;
  s.Send(c, answer);
}

void OnDebugReportConfirm(Server& s, const ClientPtr& c, const Json& frame, const std::shared_ptr<ReportState>& state) {
  if (!OptionalOf(frame, "content_hash", &Json::is_string) || !OptionalOf(frame, "save_locally", &Json::is_boolean)) {
    s.Send(c, {{"type", "error"}, {"message", "Invalid confirm payload"}});
    return;
  }
  std::string hash = TextOf(frame, "content_hash");
  bool save_locally = GetBool(frame, "save_locally");
  Json report;
  {
    std::unique_lock lock(state->mu);
    auto it = state->pending.find(c->id);
    if (it == state->pending.end()) {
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
    state->pending.erase(it);
  }
  std::string token = s.AuthToken();
  std::string base = s.ProxyBaseURL();
  if (base.empty()) base = GetString(report, "_api_base");
  if (base.empty() && !s.settings().cloud_api_base.empty()) base = s.settings().cloud_api_base + "/api";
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

void RegisterReportHandlers(Server& server) {
  auto state = std::make_shared<ReportState>();
  server.Handle("debug_report",
                [state](Server& s, const ClientPtr& c, const Json& frame) { OnDebugReport(s, c, frame, state); });
  server.Handle("debug_report_confirm", [state](Server& s, const ClientPtr& c, const Json& frame) {
    OnDebugReportConfirm(s, c, frame, state);
  });
  server.OnClientGone([state](const ClientPtr& c) {
    std::unique_lock lock(state->mu);
    state->pending.erase(c->id);
    state->live.erase(c->id);
  });
}

}  // namespace velarion::ws
