// Issue reports: what a report gathers, where it is kept when the cloud cannot take it,
// and how it is posted. Nothing here sends anything before the user confirms; the
// handlers in ws decide when.
#include "cloud/reports.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "cloud/token.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "common/version.h"
#include "providers/http.h"

namespace velarion::cloud {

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
Json BuildReport(session::ReportSource* source, const chat::ChatHandler* chat,
                 std::chrono::system_clock::time_point started, const std::string& description,
                 const Json& flagged_message, const Json& conversation) {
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

namespace {

// The first `max` characters (code points) of `text`.
std::string CutChars(const std::string& text, size_t max) {
  size_t at = 0;
  for (size_t chars = 0; at < text.size() && chars < max; ++chars) {
    at += std::max<size_t>(1, Utf8SequenceLength(std::string_view(text).substr(at)));
  }
  return text.substr(0, std::min(at, text.size()));
}

}  // namespace

Json ReportPreview(const Json& report) {
  Json shown = Json::object();
  for (const auto& [key, value] : report.items()) {
    if (key.empty() || key[0] == '_' || key == "conversation_history") continue;
    shown[key] = value;
  }
  const Json* history = Find(report, "conversation_history");
  if (!history || !history->is_array()) {
    shown["conversation_history"] = history ? *history : Json(nullptr);
    return shown;
  }
  Json entries = Json::array();
  size_t first = history->size() > kPreviewEntries ? history->size() - kPreviewEntries : 0;
  for (size_t i = first; i < history->size(); ++i) {
    const Json& entry = (*history)[i];
    if (!entry.is_object()) {
      entries.push_back(entry.is_string() ? Json(CutChars(entry.get<std::string>(), kPreviewContentChars)) : entry);
      continue;
    }
    Json kept = Json::object();
    for (const char* key : {"role", "content", "toolName"}) {
      const Json* v = Find(entry, key);
      if (v && v->is_string()) kept[key] = CutChars(v->get<std::string>(), kPreviewContentChars);
    }
    entries.push_back(std::move(kept));
  }
  shown["conversation_history"] = std::move(entries);
  shown["conversation_count"] = history->size();
  // The tool calls are cut as the conversation is: a call's arguments can be a whole program.
  if (const Json* calls = Find(report, "recent_tool_calls"); calls && calls->is_array()) {
    Json kept_calls = Json::array();
    for (size_t i = 0; i < calls->size() && i < kPreviewEntries; ++i) {
      const Json& call = (*calls)[i];
      if (!call.is_object()) continue;
      Json kept = Json::object();
      for (const auto& [key, value] : call.items()) {
        kept[key] = value.is_string() ? Json(CutChars(value.get<std::string>(), kPreviewContentChars)) : value;
      }
      kept_calls.push_back(std::move(kept));
    }
    shown["recent_tool_calls"] = std::move(kept_calls);
    shown["tool_call_count"] = calls->size();
  }
  return shown;
}

// Writes the report as 2-space-indented JSON into ~/.velarion/reports and returns the
// file's path. The folder and the file are private to the user: a report holds the
// conversation. The file appears whole or not at all.
Result<std::string> SaveReportLocally(const Json& report) {
  namespace fs = std::filesystem;
  auto home = platform::HomeDir();
  if (!home.ok()) return Wrapf(home.error(), "get home dir");
  fs::path dir = fs::path(*home) / ".velarion" / "reports";
  // The data folder, when this makes it, is private as the state store makes it.
  ::mkdir((fs::path(*home) / ".velarion").c_str(), 0700);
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
  log::Info("Report submission response", {{"status", response->status}, {"body", RedactToken(body, token)}});
  auto parsed = ParseJson(body);
  Json reply = parsed.ok() && parsed->is_object() ? std::move(*parsed) : Json{{"raw", body}};
  if (response->status == 201) return reply;
  if (response->status == 409) return Error("duplicate report");
  return Errorf("HTTP {}: {}", response->status, body);
}

}  // namespace velarion::cloud
