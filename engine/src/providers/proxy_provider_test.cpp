/*
 * Runs the provider against a scripted model server over HTTP and checks both directions: the
 * request that goes out, and the events, errors and log lines that come back. The fixture captures
 * the process log for each test and, on the way out, waits for stream tasks and transfers to
 * finish before it searches the captured lines for the token. Stream tests script a reply, call
 * StreamChat and flatten the events to strings with Collect and Describe, so expected values can
 * stand in plain text tables. Body shapes and parsing helpers are also checked directly, without a
 * request.
 */
#include "providers/proxy_provider.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "providers/sse.h"
#include "support/fake_model_server.h"

namespace velarion::providers {
namespace proxy_provider_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeModelServer;
using testing::ScriptedReply;
namespace sse = testing::anthropic_sse;

constexpr char kToken[] = "tok-SECRET-5f2a9c";
// A piece of kToken, searched for instead of the whole, so a token that was cut in the middle
// still fails the check as long as this part survives.
constexpr char kTokenPart[] = "SECRET";

// Polls every 5 ms. The last call after the loop counts a condition that came true during the
// final sleep, and gives the false result on time-out.
template <typename F>
bool Within(seconds limit, F done) {
  auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  return done();
}

std::shared_ptr<ContentBlock> Text(std::string t) {
  return std::make_shared<ContentBlock>(ContentBlock::Text(std::move(t)));
}

Message UserText(std::string t) { return Message{"user", {Text(std::move(t))}}; }
Message AssistantText(std::string t) { return Message{"assistant", {Text(std::move(t))}}; }

// One line per event, so expectations are lists of strings. An unknown type starts with "?" and so
// cannot match an expected value by accident. A tool end prints as end:mute/tu_4 {"k":2}.
std::string Describe(const StreamEvent& e) {
  if (e.type == "text_delta") return "text:" + e.text;
  if (e.type == "tool_use_start") return "start:" + e.tool_name + "/" + e.tool_id;
  if (e.type == "tool_use_end") return "end:" + e.tool_name + "/" + e.tool_id + " " + WriteJson(e.tool_input);
  if (e.type == "message_end") {
    return "done:" + e.stop_reason + " model=" + e.model + " intent=" + e.intent +
           " gateway=" + (e.gateway ? "true" : "false");
  }
  if (e.type == "error") return "error:" + e.text;
  return "?" + e.type;
}

// Reads the stream to its end, which must come within a bounded wait.
std::vector<std::string> Collect(const std::shared_ptr<EventChannel>& ch) {
  // Recv returns empty both when the stream ends and when this context runs out, so Closed is
  // checked after the loop to tell the two apart.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(10));
  std::vector<std::string> out;
  while (auto ev = ch->Recv(ctx)) out.push_back(Describe(*ev));
  EXPECT_TRUE(ch->Closed()) << "the stream did not end";
  cancel();
  return out;
}

// Every test runs with the process logger capturing at debug level, and ends by checking
// that no line carries the sign-in token or a fragment of it, and that the stream's tasks
// and transfers have all ended.
class ProxyProviderTest : public ::testing::Test {
 protected:
  // The logger's callback runs on whichever thread logs, stream tasks included, so lines is
  // touched only under mu.
  struct Captured {
    std::mutex mu;
    std::vector<std::string> lines;
  };

  void SetUp() override {
    previous_ = log::Default();
    // The callback holds its own shared_ptr and not this, so a logger still in use elsewhere keeps
    // the buffer alive after the fixture is gone.
    auto captured = captured_;
    log::SetDefault(std::make_shared<log::Logger>(log::Level::kDebug, [captured](std::string_view line) {
      std::lock_guard lock(captured->mu);
      captured->lines.emplace_back(line);
    }));
  }

  void TearDown() override {
    // Both waits come before the logger is put back and the lines are read, so what a task logs
    // while it shuts down is still captured and searched.
    EXPECT_TRUE(Within(seconds(5), [] { return RunningStreamTasks() == 0; })) << "stream tasks left running";
    EXPECT_TRUE(Within(seconds(5), [] { return ActiveHttpTransfers() == 0; })) << "transfers left running";
    log::SetDefault(previous_);
    for (const auto& line : Lines()) EXPECT_EQ(line.find(kTokenPart), std::string::npos) << line;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(captured_->mu);
    return captured_->lines;
  }
  // Called between table rows, so that Logged cannot be satisfied by a line from an earlier row.
  void ClearLines() {
    std::lock_guard lock(captured_->mu);
    captured_->lines.clear();
  }
  bool Logged(const std::string& needle) {
    for (const auto& line : Lines()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<Message> Conversation() { return {UserText("hello")}; }

  FakeModelServer server_;
  std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
  std::shared_ptr<log::Logger> previous_;
};

TEST_F(ProxyProviderTest, Identity) {
  const struct { std::string model, want_id; } cases[] = {{"", "auto"}, {"claude-sonnet", "claude-sonnet"}};
  for (const auto& c : cases) {
    ProxyProvider p(server_.Url(), kToken, c.model);
    EXPECT_EQ(p.ModelID(), c.want_id);
    EXPECT_EQ(p.Name(), "Anthropic Proxy");
    EXPECT_EQ(p.ShortName(), "proxy");
  }
}

// Sends the same conversation twice, before and after the hint is set, and compares whole bodies,
// so an added, missing or renamed member fails the test.
TEST_F(ProxyProviderTest, SendsTheRequestAsTheCloudExpectsIt) {
  // The reply's content does not matter here; one message_delta gives a short stream that Collect
  // can drain.
  server_.SetHandler([](const testing::RecordedRequest&) { return ScriptedReply::Sse({sse::MessageDelta()}); });
  ProxyProvider provider(server_.Url(), kToken);  // no model: sent as "", reported as "auto"
  // Three messages are the fewest that carry a cache marker. It falls on index 1, the assistant
  // message, and there on the last block, the tool_use, not on the text before it.
  auto tool_use = std::make_shared<ContentBlock>(ContentBlock::ToolUse("tu_1", "ensure_view", {{"view", "mixer"}}));
  auto tool_result = std::make_shared<ContentBlock>(ContentBlock::ToolResult("tu_1", R"({"ok":true})", false));
  std::vector<Message> messages = {UserText("Show <the> mixer & more"), Message{"assistant", {Text("Sure"), tool_use}},
                                   Message{"user", {tool_result}}};
  std::vector<ToolSchema> tools = {{"get_state", "Reads the set", {{"type", "object"}}},
                                   {"ensure_view", "Shows a view", {{"type", "object"}, {"required", {"view"}}}}};

  auto first = provider.StreamChat(Context::Background(), messages, tools, "SYSTEM");
  ASSERT_TRUE(first.ok()) << first.error().text();
  Collect(*first);
  provider.SetIntentHint("execute");
  auto second = provider.StreamChat(Context::Background(), messages, tools, "SYSTEM");
  ASSERT_TRUE(second.ok()) << second.error().text();
  Collect(*second);

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  Json want = Json::parse(R"({
    "model": "", "max_tokens": 8192, "stream": true,
    "system": [{"type": "text", "text": "SYSTEM", "cache_control": {"type": "ephemeral", "ttl": "1h"}}],
    "messages": [
      {"role": "user", "content": "Show <the> mixer & more"},
      {"role": "assistant", "content": [
        {"type": "text", "text": "Sure"},
        {"type": "tool_use", "id": "tu_1", "name": "ensure_view", "input": {"view": "mixer"},
         "cache_control": {"type": "ephemeral"}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "tu_1", "content": "{\"ok\":true}"}]}
    ],
    "tools": [
      {"name": "get_state", "description": "Reads the set", "input_schema": {"type": "object"}},
      {"name": "ensure_view", "description": "Shows a view", "input_schema": {"type": "object", "required": ["view"]},
       "cache_control": {"type": "ephemeral", "ttl": "1h"}}
    ]
  })");
  EXPECT_EQ(requests[0].Json(), want);
  want["intent_hint"] = "execute";
  EXPECT_EQ(requests[1].Json(), want);

  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/chat/stream");
  EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "text/event-stream, application/json");
  // With an Expect header a client may hold the body back until the server answers 100 Continue;
  // the request must go out without that step.
  EXPECT_FALSE(r.Header("Expect").has_value());
  EXPECT_TRUE(Logged("msg=\"Proxy request\"")) << "the request is logged at debug level";
  EXPECT_TRUE(Logged("payload_bytes=" + std::to_string(r.body.size())));
}

// Nothing is sent here: RequestBody alone shows that no tools gives [], not a missing member, and
// that an empty system text keeps its block and its marker.
TEST_F(ProxyProviderTest, EmptyToolListAndSystemText) {
  ProxyProvider provider(server_.Url(), kToken, "m");
  Json body = provider.RequestBody({UserText("hi")}, {}, "");
  EXPECT_EQ(body["tools"], Json::array());
  EXPECT_EQ(body["system"],
            Json::parse(R"([{"type":"text","text":"","cache_control":{"type":"ephemeral","ttl":"1h"}}])"));
  EXPECT_EQ(body["model"], "m");
  EXPECT_FALSE(body.contains("intent_hint"));
}

// Roles alternate from user, so both forms get the marker: with 3 or 5 messages it lands on an
// assistant message (1 or 3), with 4 on the user text at index 2, which has to turn from a string
// into a block list.
TEST_F(ProxyProviderTest, CacheMarkerSitsOnTheSecondToLastMessage) {
  const struct {
    size_t count;
    int marked;  // -1: none
  } cases[] = {{1, -1}, {2, -1}, {3, 1}, {4, 2}, {5, 3}};
  for (const auto& c : cases) {
    std::vector<Message> messages;
    for (size_t i = 0; i < c.count; ++i) {
      messages.push_back(i % 2 == 0 ? UserText("u" + std::to_string(i)) : AssistantText("a" + std::to_string(i)));
    }
    Json maps = MessagesToMaps(messages);
    ASSERT_EQ(maps.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) {
      bool has_marker = WriteJson(maps[i]).find("cache_control") != std::string::npos;
      EXPECT_EQ(has_marker, static_cast<int>(i) == c.marked) << c.count << " messages, message " << i;
    }
    if (c.marked >= 0) {
      const Json& content = maps[c.marked]["content"];
      ASSERT_TRUE(content.is_array());
      // Equality also proves that no "ttl" is present, unlike the markers on system and tools.
      EXPECT_EQ(content.back()["cache_control"], Json::parse(R"({"type":"ephemeral"})"));
    }
  }
}

TEST_F(ProxyProviderTest, MessageForms) {
  // Built by hand, with tool_input never set, which is why its row expects "input":null.
  auto use_without_input = std::make_shared<ContentBlock>();
  use_without_input->type = "tool_use";
  use_without_input->tool_id = "tu_9";
  use_without_input->tool_name = "get_state";
  auto failed = std::make_shared<ContentBlock>(ContentBlock::ToolResult("tu_9", "boom", true));
  auto image = std::make_shared<ContentBlock>();
  image->type = "image";
  image->text = "ignored";
  const struct {
    const char* name;
    Message message;
    const char* want;
  } cases[] = {
      {"user text is plain", UserText("hi"), R"({"role":"user","content":"hi"})"},
      {"other roles pass through", Message{"system", {Text("s")}}, R"({"role":"system","content":"s"})"},
      {"assistant text is a block", AssistantText("hi"),
       R"({"role":"assistant","content":[{"type":"text","text":"hi"}]})"},
      {"two text blocks", Message{"user", {Text("a"), Text("b")}},
       R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"},
      {"no blocks", Message{"user", {}}, R"({"role":"user","content":[]})"},
      {"tool use without arguments", Message{"assistant", {use_without_input}},
       R"({"role":"assistant","content":[{"type":"tool_use","id":"tu_9","name":"get_state","input":null}]})"},
      {"failed tool result", Message{"user", {failed}},
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_9","content":"boom","is_error":true}]})"},
      {"unknown block type", Message{"user", {image}}, R"({"role":"user","content":[{"type":"image"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessagesToMaps({c.message}), Json::array({Json::parse(c.want)})) << c.name;
  }
}

// Each row is one scripted reply and the complete list of events it must give, so extra events
// fail as surely as missing ones.
TEST_F(ProxyProviderTest, StreamEvents) {
  auto event = [](const char* name, const char* json) { return sse::Event(name, Json::parse(json)); };
  const std::string end_cfg = "done:end_turn model=cfg-model intent= gateway=false";
  // In the row of error texts five errors give four events. {"code":7} has no message, so its JSON
  // text is shown; the bare string gives nothing; and the two that speak of a rate limit or 429
  // come without the prefix. The text delta after them shows that the stream is still being read.
  const struct {
    const char* name;
    // Raw text for the wire, so a row can hold broken JSON, odd spacing around [DONE] or a body
    // that is no event stream at all.
    std::vector<std::string> events;
    std::vector<std::string> want;
    const char* log = nullptr;  // a warning or error the row must log
  } cases[] = {
      {"text without message_delta has no end",
       {sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "Hel"), sse::TextDelta(0, "lo"),
        sse::BlockStop(0), sse::MessageStop()},
       {"text:Hel", "text:lo"}},
      {"text delta without text is still sent",
       {event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})")},
       {"text:"}},
      {"two message_delta give one end, the second's, last",
       {sse::MessageDelta("max_tokens"), sse::TextDelta(0, "x"), sse::MessageDelta("tool_use")},
       {"text:x", "done:tool_use model=cfg-model intent= gateway=false"}},
      {"message_delta without stop reason",
       {event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":null}})")},
       {end_cfg}},
      {"meta before [DONE] sets model, intent and gateway; later meta adds to it",
       {sse::MessageDelta(), sse::VelarionMeta("haiku", "chat", false),
        event("velarion_meta", R"({"intent":"execute","gateway":true})"), sse::Done()},
       {"done:end_turn model=haiku intent=execute gateway=true"}},
      {"meta after [DONE] is not read",
       {sse::MessageDelta(), sse::Done(), sse::VelarionMeta("late", "x", true)},
       {end_cfg}},
      {"[DONE] stops reading", {sse::TextDelta(0, "a"), "data:  [DONE] \n\n", sse::TextDelta(0, "b")}, {"text:a"}},
      {"meta without a model keeps the configured one",
       {event("velarion_meta", R"({"intent":"chat","model":""})"), sse::MessageDelta()},
       {"done:end_turn model=cfg-model intent=chat gateway=false"}},
      {"unreadable meta is logged and skipped",
       {"event: velarion_meta\ndata: {nope\n\n", sse::MessageDelta()},
       {end_cfg},
       "Failed to parse velarion_meta"},
      {"error texts; the stream goes on after them",
       {R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"
        "\n\n",
        R"(data: {"error":{"message":"Exceeded Rate_Limit for model"}})"
        "\n\n",
        R"(data: {"error":{"message":"upstream said 429"}})"
        "\n\n",
        R"(data: {"error":{"code":7}})"
        "\n\n",
        R"(data: {"error":"just a text"})"
        "\n\n",
        sse::TextDelta(0, "after")},
       {"error:AI service error: Overloaded", "error:Exceeded Rate_Limit for model", "error:upstream said 429",
        R"(error:AI service error: {"code":7})", "text:after"}},
      {"upstream body is logged and appended",
       {R"(data: {"error":{"message":"Bad gateway","upstream_body":"<html>down</html>"}})"
        "\n\n"},
       {"error:AI service error: Bad gateway \u2014 <html>down</html>"},
       "Upstream API error"},
      {"tool input split over deltas is joined",
       {sse::TextBlockStart(0), sse::TextDelta(0, "Ok"), sse::BlockStop(0), sse::ToolUseStart(1, "tu_1", "ensure_view"),
        sse::InputJsonDelta(1, R"({"view":)"), sse::InputJsonDelta(1, R"("mixer"})"), sse::BlockStop(1),
        sse::MessageDelta("tool_use")},
       {"text:Ok", "start:ensure_view/tu_1", R"(end:ensure_view/tu_1 {"view":"mixer"})",
        "done:tool_use model=cfg-model intent= gateway=false"}},
      {"tool use without input gives an empty map",
       {sse::ToolUseStart(0, "tu_2", "get_state"), sse::BlockStop(0)},
       {"start:get_state/tu_2", "end:get_state/tu_2 {}"}},
      {"unreadable tool input gives an empty map and a warning",
       {sse::ToolUseStart(0, "tu_3", "set_tempo"), sse::InputJsonDelta(0, R"({"bpm":)"), sse::BlockStop(0)},
       {"start:set_tempo/tu_3", "end:set_tempo/tu_3 {}"},
       "Malformed tool input"},
      {"input and stop for a text block do nothing",
       {sse::TextBlockStart(0), sse::InputJsonDelta(0, R"({"a":1})"), sse::BlockStop(0), sse::MessageDelta()},
       {end_cfg}},
      {"delta and stop without index belong to the block that started last",
       {sse::TextBlockStart(0), sse::ToolUseStart(1, "tu_4", "mute"),
        event("content_block_delta",
              R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"k\":2}"}})"),
        event("content_block_stop", R"({"type":"content_block_stop"})")},
       {"start:mute/tu_4", R"(end:mute/tu_4 {"k":2})"}},
      {"a tool block that never stops gets no end",
       {sse::ToolUseStart(0, "tu_5", "solo"), sse::InputJsonDelta(0, "{}"), sse::MessageDelta("tool_use")},
       {"start:solo/tu_5", "done:tool_use model=cfg-model intent= gateway=false"}},
      {"malformed data is logged and skipped",
       {"data: {not json\n\n", sse::TextDelta(0, "ok")},
       {"text:ok"},
       "Malformed SSE data"},
      {"a plain JSON body gives an empty stream", {R"({"type":"message","content":[]})"}, {}},
  };
  // One provider serves all rows: a tool block left open or meta received in one stream must not
  // leak into the next.
  ProxyProvider provider(server_.Url(), kToken, "cfg-model");
  for (const auto& c : cases) {
    ClearLines();
    server_.Enqueue(ScriptedReply::Sse(c.events));
    auto stream = provider.StreamChat(Context::Background(), Conversation(), {}, "");
    ASSERT_TRUE(stream.ok()) << c.name << ": " << stream.error().text();
    EXPECT_EQ(Collect(*stream), c.want) << c.name;
    if (c.log) {
      EXPECT_TRUE(Logged(c.log)) << c.name;
    }
  }
}

TEST_F(ProxyProviderTest, HttpFailures) {
  // Longer than the 500-byte limit, so the 400 row shows where the text is cut.
  const std::string long_text(700, 'w');
  // In the 500 row "trace id 77" must stay out of the returned text. In the 404 row "error" is a
  // string and not an object, so the whole body serves as the message.
  const struct {
    int status;
    std::string body;
    Error::Kind kind;
    std::string text;
    const char* log;  // logged at error level, with the body; nullptr: nothing but the warning
  } cases[] = {
      {401, R"({"error":{"message":"expired"}})", Error::Kind::kChat, "Authentication failed. Please log in again.",
       nullptr},
      {429, "", Error::Kind::kRateLimit, "Rate limited. Please wait a moment and try again.", nullptr},
      {500, "trace id 77", Error::Kind::kTransient, "Proxy server error (500)", "Proxy server error"},
      {503, "", Error::Kind::kTransient, "Proxy server error (503)", "Proxy server error"},
      {418, R"({"error":{"message":"short and stout"}})", Error::Kind::kChat, "Proxy error (418): short and stout",
       "Proxy error"},
      {404, R"({"error":"no route"})", Error::Kind::kChat, R"(Proxy error (404): {"error":"no route"})", "Proxy error"},
      {400, long_text, Error::Kind::kChat, "Proxy error (400): " + long_text.substr(0, 500), "Proxy error"},
  };
  ProxyProvider provider(server_.Url(), kToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ClearLines();
    server_.Enqueue(ScriptedReply::Json(c.status, c.body));
    auto stream = provider.StreamChat(Context::Background(), Conversation(), {}, "");
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().kind(), c.kind);
    EXPECT_EQ(stream.error().text(), c.text);
    EXPECT_EQ(IsRetryableError(stream.error()), c.kind != Error::Kind::kChat);
    // The warning is expected for every status; the 401 and 429 rows must log nothing beyond it at
    // error level.
    EXPECT_TRUE(
        Logged("level=WARN msg=\"Proxy HTTP error\" status=" + std::to_string(c.status) + " url=" + server_.Url()));
    if (c.log) {
      EXPECT_TRUE(Logged(std::string("level=ERROR msg=\"") + c.log + "\" status=" + std::to_string(c.status)));
    } else {
      EXPECT_FALSE(Logged("level=ERROR"));
    }
  }
}

TEST_F(ProxyProviderTest, NoResponseIsTransient) {
  // A loopback port with nothing listening, held so no one else takes it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system for a free one, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never passed to listen, so connections to it are refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1/chat/stream";

  auto refused = ProxyProvider(url, kToken).StreamChat(Context::Background(), Conversation(), {}, "");
  ::close(fd);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsTransientError(refused.error()));
  // rfind with position 0 tests for a prefix; what follows is the wording of the connection
  // failure and is not compared.
  EXPECT_EQ(refused.error().text().rfind("Cannot reach the Velarion proxy at " + url + ": ", 0), 0u)
      << refused.error().text();

  // Cancelled while waiting for the head: no response either.
  ScriptedReply silent;
  // Far longer than the test should run, so it is the cancel that ends the wait.
  silent.head_delay = std::chrono::hours(1);
  server_.Enqueue(silent);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // StreamChat blocks until the response head arrives, so the cancel has to come from another
  // thread. The init-capture copies cancel because C++17 does not let a lambda capture a
  // structured binding by name.
  std::thread canceller([this, cancel = cancel] {
    // Waiting for the request first makes sure the cancel strikes while the provider waits for the
    // head, not before it has connected.
    server_.WaitForRequests(1);
    cancel();
  });
  auto cancelled = ProxyProvider(server_.Url(), kToken).StreamChat(ctx, Conversation(), {}, "");
  // Joined before any ASSERT can return: destroying a joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(IsTransientError(cancelled.error()));
  EXPECT_EQ(cancelled.error().text(), "Cannot reach the Velarion proxy at " + server_.Url() + ": context canceled");

  // Rejected while the request is built, before any connection, so the error is generic and not
  // transient.
  auto unusable =
      ProxyProvider("ftp://example.com/chat", kToken).StreamChat(Context::Background(), Conversation(), {}, "");
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error().kind(), Error::Kind::kGeneric);
  EXPECT_EQ(unusable.error().text(), R"(create request: unsupported protocol scheme "ftp")");
}

TEST_F(ProxyProviderTest, TokenEchoedByTheServerIsStruckEverywhere) {
  std::string echo = std::string("bad token ") + kToken;
  ProxyProvider provider(server_.Url(), kToken);
  // 418 returns the body's message to the caller, 500 only logs the body, so the loop covers both
  // ways out.
  for (int status : {418, 500}) {
    server_.Enqueue(ScriptedReply::Json(status, R"({"error":{"message":")" + echo + R"("}})"));
    auto r = provider.StreamChat(Context::Background(), Conversation(), {}, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().find(kTokenPart), std::string::npos) << r.error().text();
  }
  // The token comes back three times: in the message, in upstream_body, and in a data line that is
  // not JSON and therefore reaches the log.
  server_.Enqueue(ScriptedReply::Sse(
      {sse::Event("error", {{"error", {{"message", echo}, {"upstream_body", echo}}}}), "data: {" + echo + "\n\n"}));
  auto stream = provider.StreamChat(Context::Background(), Conversation(), {}, "");
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto events = Collect(*stream);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "error:AI service error: bad token [redacted] \u2014 bad token [redacted]");
  EXPECT_TRUE(Logged("Upstream API error"));
  EXPECT_TRUE(Logged("Malformed SSE data"));
  // The fixture checks every captured line for the token.
}

TEST_F(ProxyProviderTest, CancellingTheContextEndsEveryTask) {
  ScriptedReply reply = ScriptedReply::Hang();
  // One chunk, then silence. The first two events produce nothing for the consumer, so the text is
  // the first thing Recv returns.
  reply.chunks = {{sse::MessageStart() + sse::TextBlockStart(0) + sse::TextDelta(0, "Hi"), {}}};
  server_.Enqueue(reply);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The provider is a temporary and is destroyed at the end of this statement; the stream must go
  // on without it.
  auto stream = ProxyProvider(server_.Url(), kToken).StreamChat(ctx, Conversation(), {}, "");
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto first = (*stream)->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(Describe(*first), "text:Hi");

  cancel();
  // A fresh context, since a Recv on the cancelled one could return empty without showing that the
  // channel closed.
  auto [wait, stop_waiting] = Context::WithTimeout(Context::Background(), seconds(5));
  EXPECT_FALSE((*stream)->Recv(wait).has_value());
  EXPECT_TRUE((*stream)->Closed());
  stop_waiting();
  EXPECT_TRUE(server_.WaitForClientAborts(1));
  // The fixture waits for the reader, the parser and the transfer to end.
}

// The parser can be busy with events or waiting for data when the consumer leaves, and the two
// rows cover one case each.
TEST_F(ProxyProviderTest, ConsumerLeavingStopsTheStream) {
  std::vector<std::string> endless;
  // At 5 ms apiece these last about 10 seconds, longer than the 5-second wait below, so a stream
  // that merely ran to its end would not pass.
  for (int i = 0; i < 2000; ++i) endless.push_back(sse::TextDelta(0, "tick " + std::to_string(i)));
  const struct {
    const char* name;
    ScriptedReply reply;
  } cases[] = {
      {"server keeps streaming", ScriptedReply::Sse(endless, milliseconds(5))},
      {"server goes quiet",
       [] {
         ScriptedReply r = ScriptedReply::Hang();
         r.chunks = {{sse::TextDelta(0, "only"), {}}};
         return r;
       }()},
  };
  ProxyProvider provider(server_.Url(), kToken);
  // The server counts aborts over the whole test, so the first row waits for 1 and the second for
  // 2.
  size_t aborts = 0;
  for (const auto& c : cases) {
    server_.Enqueue(c.reply);
    auto stream = provider.StreamChat(Context::Background(), Conversation(), {}, "");
    ASSERT_TRUE(stream.ok()) << c.name << ": " << stream.error().text();
    // One event is read first, so the close hits a stream that is already running.
    ASSERT_TRUE((*stream)->Recv()) << c.name;
    (*stream)->Close();
    EXPECT_TRUE(server_.WaitForClientAborts(++aborts)) << c.name << ": the transfer was not aborted";
    EXPECT_TRUE(Within(seconds(5), [] { return RunningStreamTasks() == 0 && ActiveHttpTransfers() == 0; })) << c.name;
  }
}

TEST_F(ProxyProviderTest, TimeOutEndsASilentStreamWithoutMessageEnd) {
  ScriptedReply reply = ScriptedReply::Hang();
  // Both events come in one chunk ahead of the time-out, so message_delta is already held back
  // when the transfer is cut.
  reply.chunks = {{sse::TextDelta(0, "partial") + sse::MessageDelta(), {}}};
  server_.Enqueue(reply);
  const milliseconds timeout(400);
  auto start = Clock::now();
  auto stream =
      ProxyProvider(server_.Url(), kToken, "", timeout).StreamChat(Context::Background(), Conversation(), {}, "");
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  // The message_delta was pending when the time-out struck; its end is still delivered.
  EXPECT_EQ(Collect(*stream), (std::vector<std::string>{"text:partial", "done:end_turn model= intent= gateway=false"}));
  // An earlier end would mean the stream stopped for some reason other than the time-out.
  EXPECT_GE(Clock::now() - start, timeout);
  EXPECT_TRUE(server_.WaitForClientAborts(1));
}

TEST_F(ProxyProviderTest, HelpersReadLeniently) {
  // Fractions are cut towards zero, so -1.5 gives -1 and not -2. The string "4" is not converted:
  // it counts as a wrong type and gives 0.
  const struct {
    const char* json;
    int64_t want;
  } ints[] = {{R"({"index":3})", 3},   {R"({"index":2.9})", 2},  {R"({"index":-1.5})", -1},
              {R"({"index":"4"})", 0}, {R"({"index":null})", 0}, {R"({})", 0}};
  for (const auto& c : ints) EXPECT_EQ(JsonInt(Json::parse(c.json), "index"), c.want) << c.json;

  // Only a non-empty message inside "error" is taken. An empty one and a top-level "message" both
  // give back the whole body, and 600 bytes that are not JSON are cut to 500.
  const struct {
    std::string body, want;
  } texts[] = {
      {R"({"error":{"message":"denied"}})", "denied"},
      {R"({"error":{"message":""}})", R"({"error":{"message":""}})"},
      {R"({"message":"top level"})", R"({"message":"top level"})"},
      {std::string(600, 'x'), std::string(500, 'x')},
  };
  for (const auto& c : texts) EXPECT_EQ(ExtractHTTPErrorMessage(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace proxy_provider_test
}  // namespace velarion::providers
