// The pieces of an issue report that can be checked without a connection: the cloud
// route, the local file's name and form, the content hash and the assembled report.
#include "cloud/reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "adapters/unavailable_adapter.h"
#include "support/child_process.h"

namespace velarion::cloud {

namespace {

// Each pair holds a base and the address expected for it. The route is looked for before the slash
// and not again after it, so a base ending in "stream/" loses only its slash. A base ending in
// "//" loses one of the two, and the other stays in front of "/reports".
TEST(ReportsURL, StripsTheChatRouteThenOneSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cloud.example/api/v1/chat/stream", "https://cloud.example/api/reports"},
      {"https://cloud.example/api/", "https://cloud.example/api/reports"},
      {"https://cloud.example/api", "https://cloud.example/api/reports"},
      {"http://127.0.0.1:8080/v1/chat/stream", "http://127.0.0.1:8080/reports"},
      // Only a trailing chat route goes; this one is followed by a slash.
      {"https://cloud.example/v1/chat/stream/", "https://cloud.example/v1/chat/stream/reports"},
      {"https://cloud.example//", "https://cloud.example//reports"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(ReportsURL(base), url) << base;
}

TEST(ReportFileName, LocalTimeThenTwelveHashCharacters) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so these fields mean 5 January 2026, 07:03:09. The
  // single digits check that the name pads them with zeros.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  // With -1, mktime works out itself whether daylight saving applies. The local time that
  // ReportFileName derives from the result is then the one set here, in whatever zone the test
  // runs.
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  std::string hash(64, 'a');
  // The "X" is the thirteenth character, the first one past the cut, so a cut that is one too long
  // would show it in the name.
  hash.replace(0, 13, "0123456789abX");
  EXPECT_EQ(ReportFileName(when, hash), "2026-01-05_070309_0123456789ab.json");
  // A hash shorter than twelve characters is used whole: substr stops at the end of the string.
  EXPECT_EQ(ReportFileName(when, "abc"), "2026-01-05_070309_abc.json");
}

TEST(ReportContentHash, CoversDescriptionConversationAndToolCallsOnly) {
  // SHA-256 of "abcnull[]" and of the escaped conversation form.
  EXPECT_EQ(ReportContentHash("abc", Json(nullptr), Json::array()),
            "6d0cd14addecae7b27f7bbc6f1c2422bda55e244410ff4b7a854db4e761091cf");
  Json conversation = Json::array({{{"role", "user"}, {"content", "<b>"}}});
  EXPECT_EQ(ReportContentHash("Bug <x> & y", conversation, Json::array()),
            "b00bd0cf8afc7cdedf9d80b55ac68b4b7bcfce4a6905006e5ea98a03fd7d712c");
  // Description and conversation are equal on both sides, so only the tool calls can make the
  // hashes differ.
  EXPECT_NE(ReportContentHash("Bug <x> & y", conversation, Json::array({{{"id", 1}}})),
            ReportContentHash("Bug <x> & y", conversation, Json::array()));
}

// Gives the tests a real store in a temporary folder and a session over it. The capabilities set
// here are what the daw_state expectations read back; BuildReport takes a non-empty daw_name as
// connected, so no running program is needed.
class BuildReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = state::Store::NewStore(dir_.path() + "/state.db");
    ASSERT_TRUE(store.ok()) << store.error().text();
    store_ = std::move(*store);
    adapters::DAWCapabilities caps;
    caps.daw_name = "Strudel";
    caps.daw_version = "1.1";
    caps.can_write_notes = true;
    auto adapter = std::make_shared<adapters::UnavailableAdapter>("Strudel", "127.0.0.1", 1, caps);
    session_ = std::make_shared<session::Session>(adapter, store_.get(), "Strudel");
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // session is released before the store it has a raw pointer to, and the store before the folder
  // with its database.
  testing::TempDir dir_;
  std::unique_ptr<state::Store> store_;
  std::shared_ptr<session::Session> session_;
};

TEST_F(BuildReportTest, WithoutADataSourceOnlyTheBasics) {
  chat::ChatHandler chat(std::make_shared<chat::ConversationStore>());
  Json report = BuildReport(nullptr, &chat, std::chrono::system_clock::now(), "it broke", Json(nullptr), Json(nullptr));
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  // The list is exact and in sorted order, not the order BuildReport fills the object. A key added
  // to the report has to be added here too, and education_state must be absent without a source.
  EXPECT_EQ(keys, (std::vector<std::string>{"app_info", "content_hash", "conversation_history", "daw_state",
                                            "description", "flagged_message", "recent_tool_calls"}));
  // Comparing the whole object also shows that no name, version or capabilities are written
  // without a source.
  EXPECT_EQ(report["daw_state"], Json({{"connected", false}}));
  EXPECT_EQ(report["recent_tool_calls"], Json::array());
  const Json& app = report["app_info"];
  EXPECT_EQ(app["version"], "2.0.0-alpha");
#if defined(__linux__)
  EXPECT_EQ(app["platform"], "linux");
#endif
  EXPECT_FALSE(app.contains("daw"));
  EXPECT_FALSE(app.contains("provider"));  // no provider set
  EXPECT_EQ(app["is_local"], false);
  EXPECT_EQ(report["content_hash"], ReportContentHash("it broke", Json(nullptr), Json::array()));
}

TEST_F(BuildReportTest, ReadsTheSessionTheLogAndTheLesson) {
  Json args = {{"view", "mixer"}};
  Json result = {{"status", "ok"}};
  // The calls are logged oldest first but come back newest first, so ensure_view ends up at index
  // 1 and get_tracks, with its lesson, at index 0.
  ASSERT_TRUE(store_->LogToolCall("ensure_view", &args, &result, std::nullopt, std::nullopt, "ai", 3).ok());
  ASSERT_TRUE(store_->LogToolCall("get_tracks", &args, &result, std::string("l1"), int64_t{2}, "batch", 4).ok());
  session_->SetActiveLesson("intro_strudel", 3);
  auto now = std::chrono::system_clock::now();

  // A start one hour back puts both calls after the cutoff; the later report uses a start one hour
  // ahead, which leaves both out.
  Json early = BuildReport(session_.get(), nullptr, now - std::chrono::hours(1), "d", Json::object(), Json::array());
  ASSERT_EQ(early["recent_tool_calls"].size(), 2u);
  EXPECT_EQ(early["recent_tool_calls"][1]["tool_name"], "ensure_view");  // newest first
  EXPECT_EQ(early["recent_tool_calls"][0]["lesson_id"], "l1");
  EXPECT_EQ(early["daw_state"]["connected"], true);
  EXPECT_EQ(early["daw_state"]["daw_name"], "Strudel");
  EXPECT_EQ(early["daw_state"]["daw_version"], "1.1");
  EXPECT_EQ(early["daw_state"]["capabilities"]["can_write_notes"], true);
  EXPECT_EQ(early["app_info"]["daw"], "Strudel");
  EXPECT_EQ(early["education_state"], Json({{"active_lesson", "intro_strudel"}, {"active_step", 3}}));
  // The hash is taken over the calls that passed the time filter, in the form the report lists
  // them.
  EXPECT_EQ(early["content_hash"], ReportContentHash("d", Json::array(), early["recent_tool_calls"]));

  // Calls from before the engine started are not this run's.
  Json late = BuildReport(session_.get(), nullptr, now + std::chrono::hours(1), "d", Json::object(), Json::array());
  EXPECT_EQ(late["recent_tool_calls"], Json::array());
  EXPECT_NE(late["content_hash"], early["content_hash"]);

  // An empty lesson name is what BuildReport reads as no active lesson, and it then leaves the key
  // out instead of writing an empty one.
  session_->SetActiveLesson("", 0);
  EXPECT_FALSE(BuildReport(session_.get(), nullptr, now, "d", nullptr, nullptr).contains("education_state"));
}

// The log is written behind the calls: a report made right after a burst of calls still
// lists the last of them.
TEST_F(BuildReportTest, AReportRightAfterACallListsIt) {
  Json result = {{"status", "ok"}};
  auto start = std::chrono::system_clock::now() - std::chrono::seconds(1);
  // This is ten times kReportToolCalls, so the limit and not the start time decides how many calls
  // are listed.
  for (int i = 0; i < 500; ++i) {
    Json args = {{"i", i}};
    ASSERT_TRUE(store_->LogToolCall("call", &args, &result, std::nullopt, std::nullopt, "ai", 1).ok());
  }
  Json report = BuildReport(session_.get(), nullptr, start, "d", Json::object(), Json::array());
  ASSERT_EQ(report["recent_tool_calls"].size(), 50u);
  // Nothing waits between the last call and the report. Index k must hold call 499 - k, so the
  // fifty entries run from 499 down to 450.
  EXPECT_EQ(report["recent_tool_calls"][0]["args_json"], R"({"i":499})");
  EXPECT_EQ(report["recent_tool_calls"][49]["args_json"], R"({"i":450})");
}

// The preview cuts the tool calls as it cuts the conversation: fifty calls that each carry
// a program of 150 KB send back kilobytes, not megabytes.
TEST(ReportPreview, ToolCallsAreCutAsMessagesAre) {
  Json calls = Json::array();
  for (int i = 0; i < 50; ++i) {
    calls.push_back({{"id", i},
                     {"tool_name", "strudel_play"},
                     {"args_json", "{\"code\":\"" + std::string(150 * 1024, 'x') + "\"}"},
                     {"result_status", "ok"},
                     {"duration_ms", 3}});
  }
  Json report = {{"description", "d"}, {"conversation_history", Json::array()}, {"recent_tool_calls", calls}};
  Json shown = ReportPreview(report);
  // The input holds over 7 MB of arguments. Twenty calls of roughly 300 bytes each come to about 6
  // KB, well under the bound.
  EXPECT_LT(shown.dump().size(), 16u * 1024);
  // The count is of the calls in the report, not of the twenty that are shown.
  EXPECT_EQ(shown["tool_call_count"], 50);
  ASSERT_EQ(shown["recent_tool_calls"].size(), kPreviewEntries);
  const Json& newest = shown["recent_tool_calls"][0];
  // The preview keeps the front of the list, which BuildReport fills newest first, so id 0 stands
  // for the newest call.
  EXPECT_EQ(newest["id"], 0);
  EXPECT_EQ(newest["tool_name"], "strudel_play");
  EXPECT_EQ(newest["result_status"], "ok");
  EXPECT_EQ(newest["duration_ms"], 3);
  // The opening {"code":" takes 9 of the 200 characters, which leaves 191 of the x's. The cut text
  // is no longer complete JSON and is only fit for display.
  EXPECT_EQ(newest["args_json"], "{\"code\":\"" + std::string(kPreviewContentChars - 9, 'x'));
}

TEST(SaveReportLocally, WritesPrivateIndentedJsonUnderHome) {
  testing::TempDir home;
  // The value is copied because the setenv below may invalidate the pointer getenv returned.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  Json report = {{"description", "x"}, {"content_hash", std::string(64, 'f')}, {"b", {{"z", 1}, {"a", 2}}}};
  auto path = SaveReportLocally(report);
  // HOME is put back before the first ASSERT, since a failed one leaves the test at once and later
  // tests would run with the temporary home.
  setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(path.ok()) << path.error().text();

  std::filesystem::path p(*path);
  EXPECT_EQ(p.parent_path(), std::filesystem::path(home.path()) / ".velarion" / "reports");
  // The time comes from the clock, so only its shape is checked; the twelve f's come from the hash
  // above.
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(\d{4}-\d{2}-\d{2}_\d{6}_ffffffffffff\.json)")))
      << p.filename();
  std::ifstream in(*path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, WriteJsonIndent(report, 2) + "\n");
  // Pins the two-space indent and the sorted keys: "z" was given first, yet "a" is written first.
  EXPECT_NE(text.find("\n  \"b\": {\n    \"a\": 2,"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the file itself is left behind: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.parent_path()), {}), 1);
}

}  // namespace
}  // namespace velarion::cloud
