#pragma once
// Issue reports: assembling one from the session and the chat handler, keeping it on disk,
// and posting it to the cloud's reports route.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "chat/chat_handler.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "session/session.h"

namespace velarion::cloud {

// The post to the cloud, body included, and the part of its reply that is read.
inline constexpr std::chrono::seconds kReportDeadline{15};
inline constexpr size_t kMaxReportReplyBody = 10240;
// The newest tool calls a report looks at.
inline constexpr int64_t kReportToolCalls = 50;

// The build target and architecture, as the cloud groups reports.
const char* BuildPlatform();
const char* BuildArch();

// Lower-case hex SHA-256 of the description, then the compact JSON of the conversation,
// then the compact JSON of the tool calls.
std::string ReportContentHash(const std::string& description, const Json& conversation, const Json& tool_calls);
// The reports route under a cloud base.
std::string ReportsURL(std::string base);
// The name a report is kept under: local time of writing, then 12 characters of its hash.
std::string ReportFileName(std::chrono::system_clock::time_point when, const std::string& content_hash);

// Everything the report gathers; `source` and `chat` may each be null. Only tool calls
// made since `started` are included.
Json BuildReport(session::ReportSource* source, const chat::ChatHandler* chat,
                 std::chrono::system_clock::time_point started, const std::string& description,
                 const Json& flagged_message, const Json& conversation);
// What the preview sends back to the interface: every key but the internal ones (starting
// with "_"), the conversation cut to its newest `kPreviewEntries` entries, each only with the
// fields the dialog shows and its content cut to `kPreviewContentChars` characters, and
// "conversation_count" for how many entries the report holds; the tool calls likewise, the
// newest `kPreviewEntries` with their texts cut, and "tool_call_count". The dialog shows no more
// than that, and a long chat's whole history sent back would cost seconds on both sides;
// the content hash still covers the whole report, which is what a confirmation submits.
inline constexpr size_t kPreviewEntries = 20;
inline constexpr size_t kPreviewContentChars = 200;
Json ReportPreview(const Json& report);
// Writes the report under ~/.velarion/reports and returns the file's path.
Result<std::string> SaveReportLocally(const Json& report);
// Posts the report to the reports route under `base` with the sign-in token.
Result<Json> SubmitReportToCloud(const ContextPtr& ctx, const Json& report, const std::string& base,
                                 const std::string& token);

}  // namespace velarion::cloud
