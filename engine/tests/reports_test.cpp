// Issue reports end to end: the built engine, a fake cloud on loopback and the WebSocket
// client the interface would be. Preview, confirm, the cloud's answers and the local copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A value that is easy to recognise, so that finding it in the log or in a posted body proves the
// token got out. Only the Authorization header of a signed-in report may carry it.
constexpr const char* kToken = "tok-7f3e9a21c4-secret";

// Each test gets its own engine process, home directory and fake cloud. A test opens a connection
// with Client, sends a report frame and reads the preview, then confirms with the preview's
// content hash and reads the outcome with Result. cloud_ shows what was posted and LocalReports
// what was kept on disk.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    // HOME points into the temporary directory, which is also where LocalReports looks for saved
    // copies.
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY,
        std::vector<std::string>{"-daw", "strudel", "-port", std::to_string(port_), "-db", home_.path() + "/state.db"},
        std::map<std::string, std::string>{{"HOME", home_.path()}, {"VELARION_CLOUD_API", ""}});
    // On failure the message adds the exit code if the engine has already ended; -1 means there
    // was none to report.
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready"))
        << engine_->Stderr() << " exit=" << engine_->Wait(std::chrono::milliseconds(0)).value_or(-1);
  }
  // Applies the token check to all tests of the fixture, whatever path they take through the
  // engine. googletest runs it even when an assertion in SetUp failed, which is why engine_ is
  // assigned before that assertion.
  void TearDown() override { EXPECT_EQ(engine_->Stderr().find(kToken), std::string::npos) << "the token was logged"; }

  // Signing in hands the engine both the token and the fake cloud's address. Without it the engine
  // knows only the api_base that the report frame itself carries.
  std::unique_ptr<WsClient> Client(bool signed_in = true) {
    auto client = std::make_unique<WsClient>(port_);
    if (signed_in) {
      client->SendJson({{"type", "set_auth_token"}, {"token", kToken}, {"proxy_url", cloud_.Url()}});
      // Waiting for the acknowledgement makes sure the token and address are in place before the
      // test sends its report.
      EXPECT_TRUE(client->ReadType("provider_configured"));
    }
    return client;
  }

  // The api_base names a host that is not the fake cloud. Signed-in tests still find their posts
  // at cloud_, so the address from the sign-in wins over the one in the frame.
  static json ReportFrame(const std::string& description) {
    return {{"type", "debug_report"},
            {"description", description},
            {"flagged_message", {{"role", "assistant"}, {"content", "Wrong <answer>"}}},
            {"conversation_history", json::array({{{"role", "user"}, {"content", "make a beat"}}})},
            {"api_base", "https://elsewhere.example/api"}};
  }

  // Previews a report on `client` and returns the preview's report.
  json Preview(WsClient& client, const std::string& description = "The drums vanished") {
    client.SendJson(ReportFrame(description));
    auto preview = client.ReadType("debug_report_preview", std::chrono::seconds(10));
    EXPECT_TRUE(preview) << engine_->Stderr();
    // Without a preview this is a null value, for which empty() is true; RefusalsStartTheWait
    // relies on that.
    return preview ? (*preview)["report"] : json();
  }

  // Reads the outcome of a confirmation, and also the refusal of a report frame, which arrives as
  // this type in place of a preview.
  json Result(WsClient& client) {
    auto result = client.ReadType("debug_report_result", std::chrono::seconds(20));
    EXPECT_TRUE(result);
    return result.value_or(json());
  }

  std::vector<fs::path> LocalReports() const {
    std::vector<fs::path> files;
    fs::path dir = fs::path(home_.path()) / ".velarion" / "reports";
    // The directory may not exist before a first copy is saved, and iterating over a missing one
    // would throw. No directory counts as no reports.
    if (fs::exists(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    }
    return files;
  }

  // Members are destroyed in reverse order, so engine_ goes first, while the cloud and home
  // directory it uses still exist.
  TempDir home_;
  int port_ = 0;
  FakeModelServer cloud_;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(Reports, RefusalsStartTheWait) {
  struct Case {
    json frame;
    std::string message;
  };
  // A description that is blank or absent is "required"; one that is present with the wrong type
  // makes the whole payload invalid, as do wrong types in the optional fields.
  const std::vector<Case> cases = {
      {{{"type", "debug_report"}, {"description", "  \t\n "}}, "Description is required"},
      {{{"type", "debug_report"}}, "Description is required"},
      {{{"type", "debug_report"}, {"description", 5}}, "Invalid report payload"},
      {{{"type", "debug_report"}, {"description", "x"}, {"conversation_history", "no"}}, "Invalid report payload"},
      {{{"type", "debug_report"}, {"description", "x"}, {"flagged_message", json::array()}}, "Invalid report payload"},
  };
  for (const auto& c : cases) {
    // On a shared connection the second case would be told to wait instead of getting its own
    // refusal.
    auto client = Client(false);
    client->SendJson(c.frame);
    EXPECT_EQ(Result(*client), json({{"type", "debug_report_result"}, {"status", "error"}, {"message", c.message}}))
        << c.frame;
    // Even a refused report counts: a valid one at once must wait.
    client->SendJson(ReportFrame("valid now"));
    EXPECT_EQ(Result(*client)["message"], "Please wait before submitting another report.");
  }
  // The wait belongs to the connection: a new client may report at once.
  auto fresh = Client(false);
  EXPECT_FALSE(Preview(*fresh).empty());
}

TEST_F(Reports, PreviewHoldsTheReportButNoInternalKeys) {
  {
    // The call is made on a connection of its own, closed before the report is made, yet it must
    // show up in the report: recent tool calls are kept beyond the connection that made them.
    // Waiting for the result makes sure the call is finished first.
    WsClient tools(port_);
    tools.SendJson({{"type", "tool_call"}, {"tool", "ensure_view"}, {"arguments", {{"view", "session"}}}});
    ASSERT_TRUE(tools.ReadType("tool_result", std::chrono::seconds(10)));
  }
  auto client = Client();
  json report = Preview(*client);
  for (const auto& [key, value] : report.items()) EXPECT_NE(key.front(), '_') << key;
  EXPECT_EQ(report["description"], "The drums vanished");
  EXPECT_EQ(report["flagged_message"]["content"], "Wrong <answer>");
  EXPECT_EQ(report["conversation_history"][0]["content"], "make a beat");
  // regex_match covers the whole string, so this means exactly 64 lower-case hex digits.
  // ConfirmRefusals depends on the case.
  EXPECT_TRUE(std::regex_match(report["content_hash"].get<std::string>(), std::regex("[0-9a-f]{64}")));

  const json& app = report["app_info"];
  EXPECT_EQ(app["version"], "2.0.0-alpha");
  EXPECT_EQ(app["platform"], "linux");
  EXPECT_TRUE(app["arch"].is_string());
  EXPECT_EQ(app["daw"], "Strudel");
  // Follows from the sign-in with a proxy_url. The provider is not counted as local even though
  // the fake cloud runs on loopback.
  EXPECT_EQ(app["provider"], "proxy");
  EXPECT_EQ(app["is_local"], false);

  EXPECT_EQ(report["daw_state"]["connected"], true);
  EXPECT_EQ(report["daw_state"]["daw_name"], "Strudel");
  EXPECT_TRUE(report["daw_state"]["capabilities"].is_object());

  // Exactly one: signing in and asking for a preview are not recorded as tool calls.
  ASSERT_EQ(report["recent_tool_calls"].size(), 1u) << report["recent_tool_calls"];
  const json& call = report["recent_tool_calls"][0];
  EXPECT_EQ(call["tool_name"], "ensure_view");
  for (const char* key : {"id", "args_json", "result_status", "duration_ms", "timestamp", "execution_mode"}) {
    EXPECT_TRUE(call.contains(key)) << key;
  }

  // The hash depends on the description; the same input gives the same hash.
  auto again = Client();
  // A new connection avoids the wait between reports. The equal hash also shows that neither the
  // connection nor the moment of the preview goes into it.
  EXPECT_EQ(Preview(*again)["content_hash"], report["content_hash"]);
  auto other = Client();
  EXPECT_NE(Preview(*other, "Something else")["content_hash"], report["content_hash"]);
  EXPECT_EQ(engine_->Stderr().find("elsewhere.example"), std::string::npos);
}

TEST_F(Reports, ConfirmPostsAndMapsTheCloudsAnswer) {
  struct Case {
    ScriptedReply reply;
    bool save_locally;
    std::string status;
    json report_id;      // for "submitted"
    bool local_path;     // "local_path" in a submitted reply
    // A running total, since the cases share one home directory.
    size_t files_after;  // local copies in total after this case
  };
  // The cloud echoes the bearer header in its error: it must not reach the log.
  ScriptedReply echo = ScriptedReply::Json(500, std::string("upstream failed for Bearer ") + kToken);
  // The totals trace the rules: a plain 201 saves nothing (0), a 201 with save_locally adds a copy
  // (1), a 500 saves one though none was asked for (2), a 409 with save_locally adds one (3), and
  // a 400 whose body speaks of a duplicate counts as a duplicate and, without save_locally, leaves
  // 3. The second body is not JSON: the report still counts as submitted, only without an id.
  const std::vector<Case> cases = {
      {ScriptedReply::Json(201, R"({"report_id":"rep-42"})"), false, "submitted", "rep-42", false, 0},
      {ScriptedReply::Json(201, "accepted"), true, "submitted", nullptr, true, 1},
      {echo, false, "saved_locally", nullptr, false, 2},
      {ScriptedReply::Json(409, R"({"error":"exists"})"), true, "duplicate", nullptr, false, 3},
      {ScriptedReply::Json(400, "duplicate of rep-1"), false, "duplicate", nullptr, false, 3},
  };
  size_t posts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.reply.status));
    // Queued before the confirmation, so the answer is ready when the post arrives.
    cloud_.Enqueue(c.reply);
    auto client = Client();
    // Each case its own report: equal reports saved within one second share a file name.
    std::string description = "The drums vanished, case " + std::to_string(posts);
    json report = Preview(*client, description);
    std::string hash = report["content_hash"];
    client->SendJson({{"type", "debug_report_confirm"}, {"content_hash", hash}, {"save_locally", c.save_locally}});
    json result = Result(*client);
    EXPECT_EQ(result["status"], c.status) << result;

    // Requests pile up over the cases: the first case waits for one request and reads index 0, the
    // second waits for two and reads index 1.
    ASSERT_TRUE(cloud_.WaitForRequests(posts + 1));
    auto request = cloud_.Requests()[posts++];
    EXPECT_EQ(request.path, "/api/reports");
    EXPECT_EQ(request.Header("Authorization").value_or(""), std::string("Bearer ") + kToken);
    EXPECT_EQ(request.Header("Content-Type").value_or(""), "application/json");
    json sent = request.Json();
    EXPECT_EQ(sent["content_hash"], hash);
    EXPECT_EQ(sent["description"], description);
    EXPECT_FALSE(sent.contains("_api_base"));
    // The token travels in the header alone, never inside the report.
    EXPECT_EQ(request.body.find(kToken), std::string::npos);

    if (c.status == "submitted") {
      EXPECT_EQ(result["message"], "Report submitted successfully. Thank you!");
      // Indexing a missing key yields null here, so the null expected for the non-JSON answer
      // accepts an id that is null or left out.
      EXPECT_EQ(result["report_id"], c.report_id);
      EXPECT_EQ(result.contains("local_path"), c.local_path);
    } else if (c.status == "saved_locally") {
      EXPECT_EQ(result["message"], "Could not reach the server. Report saved locally.");
      ASSERT_TRUE(result["path"].is_string());
      std::ifstream in(result["path"].get<std::string>());
      json saved = json::parse(in, nullptr, false);
      EXPECT_EQ(saved["content_hash"], hash);
      EXPECT_FALSE(saved.contains("_api_base"));
      // The file name ends in the first 12 digits of the hash. Hex digits need no escaping in the
      // pattern.
      EXPECT_TRUE(std::regex_search(result["path"].get<std::string>(), std::regex(hash.substr(0, 12) + "\\.json$")));
    } else {
      // Comparing the whole object shows that no path is mentioned, even in the 409 case, where a
      // copy was saved.
      EXPECT_EQ(result, json({{"type", "debug_report_result"},
                              {"status", "duplicate"},
                              {"message", "This report was already submitted."}}));
    }
    EXPECT_EQ(LocalReports().size(), c.files_after);
  }
  // The echoed token was kept out of the log line that records the cloud's answer.
  EXPECT_NE(engine_->Stderr().find("upstream failed for Bearer [redacted]"), std::string::npos);
}

// A long chat's preview carries only what the dialog shows, while the confirmation submits
// the whole history under the hash the preview showed.
TEST_F(Reports, ALongChatsPreviewIsSmallAndItsHashCoversTheWholeHistory) {
  // Sixty messages of about 100 KiB each make a history of some 6 MB, far above the limit set for
  // the preview.
  json history = json::array();
  const std::string big(100 * 1024, 'x');
  for (int i = 0; i < 60; ++i) {
    history.push_back({{"id", "m" + std::to_string(i)},
                       {"role", i % 2 ? "assistant" : "user"},
                       {"content", std::to_string(i) + " \u00e9" + big},
                       {"timestamp", i}});
  }
  // The 61st entry carries its bulk in toolInput rather than content, so shortening content alone
  // would not keep the preview small.
  history.push_back({{"role", "tool_use"}, {"content", ""}, {"toolName", "strudel_play"}, {"toolInput", big}});
  json frame = ReportFrame("Long chat");
  frame["conversation_history"] = history;
  auto client = Client();
  client->SendJson(frame);
  auto preview = client->ReadType("debug_report_preview", std::chrono::seconds(20));
  ASSERT_TRUE(preview) << engine_->Stderr();
  EXPECT_LT(preview->dump().size(), 16u * 1024) << "the preview sent the history back";
  const json& shown = (*preview)["report"];
  // The count gives the true length, while only the last 20 entries, 41 to 60, are shown.
  EXPECT_EQ(shown["conversation_count"], 61);
  ASSERT_EQ(shown["conversation_history"].size(), 20u);
  const json& first = shown["conversation_history"][0];
  // Odd entries are the assistant's, which confirms that the first one shown is number 41.
  EXPECT_EQ(first["role"], "assistant");
  // Entry 41 of 61: its number, a two-byte character kept whole, and the cut.
  EXPECT_EQ(first["content"], "41 \u00e9" + big.substr(0, 196));
  // The last entry shown is the tool call, with its toolInput left out altogether.
  EXPECT_EQ(shown["conversation_history"][19],
            json({{"role", "tool_use"}, {"content", ""}, {"toolName", "strudel_play"}}));

  cloud_.Enqueue(ScriptedReply::Json(201, R"({"report_id":"long"})"));
  // The confirmation carries only the hash, so the full history compared below must come from what
  // the engine kept of the original frame.
  client->SendJson(
      {{"type", "debug_report_confirm"}, {"content_hash", shown["content_hash"]}, {"save_locally", false}});
  EXPECT_EQ(Result(*client)["status"], "submitted");
  ASSERT_TRUE(cloud_.WaitForRequests(1));
  json sent = cloud_.Requests()[0].Json();
  EXPECT_EQ(sent["conversation_history"], history);
  EXPECT_EQ(sent["content_hash"], shown["content_hash"]);
}

TEST_F(Reports, ConfirmRefusals) {
  auto client = Client();
  // Nothing has been previewed on this connection, so the hash is beside the point.
  client->SendJson({{"type", "debug_report_confirm"}, {"content_hash", "abc"}});
  EXPECT_EQ(Result(*client)["message"], "No pending report. Please preview first.");

  std::string hash = Preview(*client)["content_hash"];
  std::string upper = hash;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The hash is compared exactly: the same digits in upper case do not match.
  client->SendJson({{"type", "debug_report_confirm"}, {"content_hash", upper}});
  EXPECT_EQ(Result(*client)["message"], "Content hash mismatch. Please preview again.");
  client->SendJson({{"type", "debug_report_confirm"}, {"content_hash", 7}, {"save_locally", "yes"}});
  // Wrong types are answered with a general "error" frame, not a debug_report_result, so Result
  // would wait in vain.
  EXPECT_EQ(client->ReadJson().value_or(json()), json({{"type", "error"}, {"message", "Invalid confirm payload"}}));

  // The mismatch left the report pending: the right hash still submits it, once.
  cloud_.Enqueue(ScriptedReply::Json(201, R"({"report_id":"r"})"));
  // save_locally may be left out.
  client->SendJson({{"type", "debug_report_confirm"}, {"content_hash", hash}});
  EXPECT_EQ(Result(*client)["status"], "submitted");
  client->SendJson({{"type", "debug_report_confirm"}, {"content_hash", hash}});
  EXPECT_EQ(Result(*client)["message"], "No pending report. Please preview first.");
  // One post in total: neither the refused confirmations nor the repeated one reached the cloud.
  EXPECT_EQ(cloud_.Requests().size(), 1u);

  // A pending report ends with its connection; the next connection starts afresh.
  auto other = Client();
  std::string other_hash = Preview(*other)["content_hash"];
  // Destroying the client closes its connection. The hash was a genuine one, so the refusal below
  // can only mean that the pending report is gone.
  other.reset();
  auto next = Client();
  next->SendJson({{"type", "debug_report_confirm"}, {"content_hash", other_hash}});
  EXPECT_EQ(Result(*next)["message"], "No pending report. Please preview first.");
}

TEST_F(Reports, WithoutSignInTheReportGoesOnlyToASafeAddressAndWithoutToken) {
  struct Case {
    std::string api_base;
    bool posted;
    std::string status;
  };
  // Both accepted addresses must end up at /api/reports: the first loses the rest of its chat
  // path, the second must not gain a double slash.
  const std::vector<Case> cases = {
      {cloud_.Url("/api/v1/chat/stream"), true, "submitted"},
      {cloud_.Url("/api/"), true, "submitted"},
      // Plain http to another computer: nothing is sent, the copy stays here.
      {"http://192.0.2.1/api", false, "saved_locally"},
      // No address known at all.
      {"", false, "saved_locally"},
  };
  size_t posts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_base);
    // An answer is queued only where a post is expected; a leftover one would be served to a later
    // case.
    if (c.posted) cloud_.Enqueue(ScriptedReply::Json(201, "{}"));
    auto client = Client(false);
    json frame = ReportFrame("offline report");
    frame["api_base"] = c.api_base;
    client->SendJson(frame);
    auto preview = client->ReadType("debug_report_preview", std::chrono::seconds(10));
    ASSERT_TRUE(preview);
    client->SendJson({{"type", "debug_report_confirm"},
                      {"content_hash", (*preview)["report"]["content_hash"]},
                      {"save_locally", false}});
    json result = Result(*client);
    EXPECT_EQ(result["status"], c.status) << result;
    if (c.posted) {
      // The count is raised first, so this waits for the new request, which is then the last in
      // the list.
      ASSERT_TRUE(cloud_.WaitForRequests(++posts));
      auto request = cloud_.Requests().back();
      EXPECT_EQ(request.path, "/api/reports");
      // Without a sign-in the header must be absent, not merely empty.
      EXPECT_FALSE(request.Header("Authorization"));
    } else {
      EXPECT_TRUE(fs::exists(result["path"].get<std::string>()));
    }
  }
  // Two posts for four cases: the cases saved locally sent nothing to the fake cloud.
  EXPECT_EQ(cloud_.Requests().size(), posts);
  std::string log = engine_->Stderr();
  // The logged address is the one actually posted to, not the api_base as the frame gave it.
  EXPECT_NE(log.find("msg=\"POSTing debug report\" url=" + cloud_.Url("/api/reports")), std::string::npos) << log;
  EXPECT_EQ(log.find("url=http://192.0.2.1"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() + "/.velarion/reports").c_str(), &st), 0);
  // The mask drops the file type bits. Reports hold chat content, so only the owner may enter the
  // directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace velarion::testing
