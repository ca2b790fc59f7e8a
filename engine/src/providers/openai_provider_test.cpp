/*
 * Runs the Gemini, Groq and Ollama providers over HTTP against a scripted server and checks the
 * requests they send, the events they stream and the errors they return. A typical test scripts a
 * reply, calls StreamChat, drains the returned channel into strings and compares them with a table
 * of expected lines. The fixture swaps the process-wide logger for one that captures lines, so a
 * test can also look for log output. Its teardown waits for background work to end before it scans
 * the captured lines for the token. Replies have to be scripted before the call that consumes
 * them.
 */
#include "providers/openai_provider.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "providers/sse.h"
#include "support/fake_model_server.h"

namespace velarion::providers {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeModelServer;
using testing::RecordedRequest;
using testing::ScriptedReply;
namespace sse = testing::openai_sse;

// kTokenPart is a substring of this token, so searching for the part also catches a token that was
// cut short around it.
constexpr char kToken[] = "tok-SECRET-77e1b0";
constexpr char kTokenPart[] = "SECRET";

// Polls done about every 5 ms until it holds or the limit passes. The call after the loop decides
// the result, so a condition that turns true during the last sleep still counts. done runs at
// least twice and has to be repeatable.
template <typename F>
bool Within(seconds limit, F done) {
  auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  return done();
}

// Message::content stores shared pointers, so this helper and the next two wrap the ContentBlock
// factories to let tables spell out messages inline.
std::shared_ptr<ContentBlock> Text(std::string t) {
  return std::make_shared<ContentBlock>(ContentBlock::Text(std::move(t)));
}
std::shared_ptr<ContentBlock> Use(std::string id, std::string name, Json input) {
  return std::make_shared<ContentBlock>(ContentBlock::ToolUse(std::move(id), std::move(name), std::move(input)));
}
std::shared_ptr<ContentBlock> Result_(std::string id, std::string content, bool is_error = false) {
  return std::make_shared<ContentBlock>(ContentBlock::ToolResult(std::move(id), std::move(content), is_error));
}

// Flattens an event to one line so a whole stream compares as a list of strings. Only the fields
// that matter for the type are shown: a tool_use_end for set_bpm with id tc_a and input {"bpm":90}
// becomes end:set_bpm/tc_a {"bpm":90}. An unknown type gives "?" and its name, so it breaks a
// comparison instead of vanishing.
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

std::vector<std::string> Collect(const std::shared_ptr<EventChannel>& ch) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(10));
  std::vector<std::string> out;
  while (auto ev = ch->Recv(ctx)) out.push_back(Describe(*ev));
  // Recv comes back empty both when the stream has ended and when the ten-second limit runs out.
  // Only this check tells a finished stream from a hung one.
  EXPECT_TRUE(ch->Closed()) << "the stream did not end";
  cancel();
  return out;
}

// A loopback URL where nothing listens; the port stays bound (not listening) while the
// holder lives, so no one else takes it.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port stays 0 and bind lets the system pick a free port. getsockname
    // below reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The port is in network byte order, hence ntohs.
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // Closing the socket gives the port back, so the object has to outlive the calls made to its
  // URL.
  ~DeadPort() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// Every test captures the process log at debug level and ends by checking that no line
// carries the token or a piece of it, and that every stream task and transfer has ended.
class OpenAIProviderTest : public ::testing::Test {
 protected:
  // The mutex is needed because stream tasks may log from their own threads while the test reads
  // the lines.
  struct Captured {
    std::mutex mu;
    std::vector<std::string> lines;
  };

  void SetUp() override {
    previous_ = log::Default();
    // The sink holds its own reference to the buffer instead of capturing this, so a logger kept
    // alive past the fixture still writes to valid memory.
    auto captured = captured_;
    log::SetDefault(std::make_shared<log::Logger>(log::Level::kDebug, [captured](std::string_view line) {
      std::lock_guard lock(captured->mu);
      captured->lines.emplace_back(line);
    }));
  }

  // The order matters. Tasks and transfers can still log, so they are waited for first, and the
  // old logger goes back before the lines are scanned, so the scan covers what was written during
  // shutdown as well.
  void TearDown() override {
    EXPECT_TRUE(Within(seconds(5), [] { return RunningStreamTasks() == 0; })) << "stream tasks left running";
    EXPECT_TRUE(Within(seconds(5), [] { return ActiveHttpTransfers() == 0; })) << "transfers left running";
    log::SetDefault(previous_);
    for (const auto& line : Lines()) EXPECT_EQ(line.find(kTokenPart), std::string::npos) << line;
  }

  // Returns a copy made under the lock, so callers can loop over it while other threads go on
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(captured_->mu);
    return captured_->lines;
  }
  void ClearLines() {
    std::lock_guard lock(captured_->mu);
    captured_->lines.clear();
  }
  // Plain substring search over the lines captured since the last ClearLines. A needle that spans
  // several log fields therefore also fixes their order and spacing.
  bool Logged(const std::string& needle) {
    for (const auto& line : Lines()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  static std::vector<Message> Hello() { return {Message{"user", {Text("hello")}}}; }

  FakeModelServer server_;
  std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
  // The logger in force before the test. Without putting it back, later code would go on writing
  // into this test's buffer.
  std::shared_ptr<log::Logger> previous_;
};

// The cloud providers use the URL they are given unchanged as the endpoint. Ollama takes a base
// URL and adds the path itself.
TEST_F(OpenAIProviderTest, IdentityAndEndpoints) {
  GeminiProvider gemini("https://cloud.example/api/v1/chat/gemini/stream", kToken, "gemini-x");
  GroqProvider groq("https://cloud.example/api/v1/chat/groq/stream", kToken, "");
  // Two trailing slashes, to show that all of them are stripped before /v1/chat/completions is
  // appended, not just one.
  OllamaProvider ollama("http://127.0.0.1:11434//", "qwen3:14b");
  const struct {
    const OpenAIFormatProvider& p;
    const char *name, *short_name, *model, *endpoint;
  } cases[] = {
      {gemini, "Gemini", "gemini", "gemini-x", "https://cloud.example/api/v1/chat/gemini/stream"},
      {groq, "Groq", "groq", "", "https://cloud.example/api/v1/chat/groq/stream"},
      {ollama, "Ollama", "ollama", "qwen3:14b", "http://127.0.0.1:11434/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.Name(), c.name);
    EXPECT_EQ(c.p.ShortName(), c.short_name);
    EXPECT_EQ(c.p.ModelID(), c.model) << c.name;
    EXPECT_EQ(c.p.endpoint(), c.endpoint);
  }
  EXPECT_EQ(ollama.base_url(), "http://127.0.0.1:11434");
}

TEST_F(OpenAIProviderTest, RequestsCarryEachProvidersHeadersAndTheSharedBody) {
  // One finish chunk is enough to end a stream, as this test looks only at the requests.
  server_.SetHandler([](const RecordedRequest&) { return ScriptedReply::Sse({sse::Finish()}); });
  std::vector<ToolSchema> tools = {{"set_tempo", "Sets the tempo", {{"type", "object"}, {"required", {"bpm"}}}}};
  std::vector<Message> messages = {Message{"user", {Text("make it <faster>")}}};
  // The same body is expected from every provider. The system prompt becomes the first message,
  // and the tool's input schema appears under "parameters" inside a "function" wrapper.
  Json want = Json::parse(R"({
    "model": "m1", "max_tokens": 8192, "stream": true,
    "messages": [{"role": "system", "content": "SYS"}, {"role": "user", "content": "make it <faster>"}],
    "tools": [{"type": "function", "function": {"name": "set_tempo", "description": "Sets the tempo",
               "parameters": {"type": "object", "required": ["bpm"]}}}]
  })");

  GeminiProvider gemini(server_.Url("/api/v1/chat/gemini/stream"), kToken, "m1");
  GroqProvider groq(server_.Url("/api/v1/chat/groq/stream"), kToken, "m1");
  // With an empty token the Authorization header has to be absent, not sent as a bare "Bearer ".
  GroqProvider signed_out(server_.Url("/api/v1/chat/groq/stream"), "", "m1");
  OllamaProvider ollama(server_.Url("/"), "m1");
  const struct {
    OpenAIFormatProvider& p;
    const char* path;
    // nullopt means the request must not carry the header at all.
    std::optional<std::string> authorization, accept;
  } cases[] = {
      {gemini, "/api/v1/chat/gemini/stream", std::string("Bearer ") + kToken, "text/event-stream"},
      {groq, "/api/v1/chat/groq/stream", std::string("Bearer ") + kToken, "text/event-stream"},
      {signed_out, "/api/v1/chat/groq/stream", std::nullopt, "text/event-stream"},
      {ollama, "/v1/chat/completions", std::nullopt, std::nullopt},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.Name() + " " + c.path);
    auto stream = c.p.StreamChat(Context::Background(), messages, tools, "SYS");
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    Collect(*stream);
    auto requests = server_.Requests();
    // The server keeps requests from earlier cases, so the count has to rise by exactly one each
    // time. That also proves back() below is this case's request and that nothing was sent twice.
    ASSERT_EQ(requests.size(), ++n);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.Header("Authorization"), c.authorization);
    EXPECT_EQ(r.Header("Accept"), c.accept);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Json(), want);
  }
  // No tools: no "tools" key at all.
  EXPECT_FALSE(ollama.RequestBody(messages, {}, "").contains("tools"));
}

// A user message that mixes a tool result with a text turns into one tool message per block, so
// "note" leaves a tool message with empty id and content. The is_error flag leaves no trace in the
// output.
TEST_F(OpenAIProviderTest, ConvertMessages) {
  // Filled in by hand so that tool_input stays unset, which makes it null and has to be sent as
  // the arguments string "null".
  auto no_input = std::make_shared<ContentBlock>();
  no_input->type = "tool_use";
  no_input->tool_id = "c9";
  no_input->tool_name = "get_state";
  const struct {
    const char* name;
    std::vector<Message> messages;
    const char* want;  // the messages after the system object
  } cases[] = {
      {"user texts are joined, other blocks dropped",
       {Message{"user", {Text("a"), Use("x", "y", Json::object()), Text("b")}}},
       R"([{"role":"user","content":"a b"}])"},
      {"user without text blocks has empty content",
       {Message{"user", {Use("x", "y", Json::object())}}},
       R"([{"role":"user","content":""}])"},
      {"messages without blocks are skipped", {Message{"user", {}}, Message{"assistant", {}}}, "[]"},
      {"tool results become tool messages, every block of the message",
       {Message{"user", {Result_("c1", R"({"ok":true})", true), Text("note")}}},
       R"([{"role":"tool","tool_call_id":"c1","content":"{\"ok\":true}"},
           {"role":"tool","tool_call_id":"","content":""}])"},
      {"assistant text is trimmed and joined; calls follow",
       {Message{"assistant", {Text("  Sure"), Text("thing \n"), Use("c2", "set_tempo", {{"bpm", 120}})}}},
       R"([{"role":"assistant","content":"Sure thing","tool_calls":[
            {"id":"c2","type":"function","function":{"name":"set_tempo","arguments":"{\"bpm\":120}"}}]}])"},
      {"assistant with only calls has null content; a call without input sends null",
       {Message{"assistant", {no_input}}},
       R"([{"role":"assistant","content":null,"tool_calls":[
            {"id":"c9","type":"function","function":{"name":"get_state","arguments":"null"}}]}])"},
      {"assistant with blank text and no calls",
       {Message{"assistant", {Text("  ")}}},
       R"([{"role":"assistant","content":null}])"},
      {"other roles pass only as a single text block",
       {Message{"developer", {Text("d")}}, Message{"developer", {Text("a"), Text("b")}},
        Message{"developer", {Use("x", "y", Json::object())}}},
       R"([{"role":"developer","content":"d"}])"},
  };
  for (const auto& c : cases) {
    // The system object leads the list even when the system prompt is empty, so it is added here
    // once instead of in each case.
    Json want = Json::array({{{"role", "system"}, {"content", ""}}});
    for (const auto& m : Json::parse(c.want)) want.push_back(m);
    EXPECT_EQ(ConvertMessagesToOpenAI(c.messages, ""), want) << c.name;
  }
}

// Tool call fragments are gathered by index. In the second case index 1 receives "", {"bpm": and
// 90}, which join to {"bpm":90}, while index 2 joins to {"track":1}. Starts come in order of
// arrival, 2 then 1; ends come in index order, 1 then 2. The finish reasons stop and tool_calls
// turn into end_turn and tool_use.
TEST_F(OpenAIProviderTest, StreamEvents) {
  // The intent is empty and gateway is false because no readable velarion_meta event came. The
  // case with unreadable meta expects this same line.
  const std::string end_stop = "done:end_turn model=gpt-test intent= gateway=false";
  const struct {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> want;
    // Text that has to appear in the log. Null means the log is not checked for a warning, not
    // that it has to be silent.
    const char* log = nullptr;
  } cases[] = {
      {"text then stop",
       {sse::TextDelta("Hel"), sse::TextDelta(""), sse::TextDelta("lo"), sse::Finish("stop"), sse::Done()},
       {"text:Hel", "text:lo", end_stop}},
      {"fragments joined by index; later name replaces, ends in index order",
       {sse::ToolCallDelta(2, "tc_b", "mute", R"({"track")"), sse::ToolCallDelta(1, "tc_a", "set_tempo", ""),
        sse::ToolCallDelta(1, "", "", R"({"bpm":)"), sse::ToolCallDelta(2, "", "", R"(:1})"),
        sse::ToolCallDelta(1, "", "set_bpm", "90}"), sse::Finish("tool_calls")},
       {"start:mute/tc_b", "start:set_tempo/tc_a", R"(end:set_bpm/tc_a {"bpm":90})", R"(end:mute/tc_b {"track":1})",
        "done:tool_use model=gpt-test intent= gateway=false"}},
      {"a first fragment without a name starts nothing; the end has the later name",
       {sse::ToolCallDelta(0, "tc_c", "", "{}"), sse::ToolCallDelta(0, "", "hush", ""), sse::Finish("tool_calls")},
       {"end:hush/tc_c {}", "done:tool_use model=gpt-test intent= gateway=false"}},
      {"bad arguments give an empty map and a warning",
       {sse::ToolCallDelta(0, "tc_d", "play", R"({"x":)"), sse::Finish("tool_calls")},
       {"start:play/tc_d", "end:play/tc_d {}", "done:tool_use model=gpt-test intent= gateway=false"},
       "Malformed tool args"},
      {"calls without a finish reason get no end", {sse::ToolCallDelta(0, "tc_e", "stop", "{}")}, {"start:stop/tc_e"}},
      {"other finish reasons pass unchanged; chunk model wins",
       {sse::Finish("length", "served-model")},
       {"done:length model=served-model intent= gateway=false"}},
      {"chunks after [DONE] add nothing; meta and errors still count",
       {sse::Finish("stop"), sse::Done(), sse::TextDelta("late"), sse::Finish("length"),
        sse::VelarionMeta("meta-model", "chat", true), sse::ErrorChunk("late failure")},
       {"error:Ollama proxy error: late failure", "done:end_turn model=meta-model intent=chat gateway=true"}},
      {"error chunks: rate limit only for 429 or rate_limit",
       {sse::ErrorChunk("Rate_Limit exceeded"), sse::ErrorChunk("upstream 429"), sse::ErrorChunk("quota used up"),
        sse::Data({{"error", {{"code", 7}}}}), sse::TextDelta("after")},
       {"error:Ollama rate limit: Rate_Limit exceeded", "error:Ollama rate limit: upstream 429",
        "error:Ollama proxy error: quota used up", R"(error:Ollama proxy error: {"code":7})", "text:after"}},
      {"error events: rate limit for 429 or quota; unreadable ones vanish",
       {sse::Event("error", {{"message", "Daily QUOTA reached"}}),
        sse::Event("error", {{"error", {{"message", "boom"}}}}), "event: error\ndata: not json\n\n"},
       {"error:Ollama rate limit: Daily QUOTA reached", "error:Ollama proxy error: boom"}},
      {"malformed data is logged and skipped",
       {"data: {nope\n\n", sse::Data({{"choices", "x"}}), sse::TextDelta("ok")},
       {"text:ok"},
       "Malformed SSE data"},
      {"unreadable meta is logged",
       {"event: velarion_meta\ndata: [1]\n\n", sse::Finish()},
       {end_stop},
       "Failed to parse velarion_meta"},
      {"no choices and a plain body give nothing", {sse::Data({{"choices", Json::array()}}), R"({"a":1})"}, {}},
  };
  // message_end is held back until the stream is over. In the [DONE] case the late error therefore
  // comes before it, and it carries the model and intent from the late meta event, while the first
  // finish reason, stop, wins over the later length.
  OllamaProvider provider(server_.Url("/"), "gpt-test");
  for (const auto& c : cases) {
    // Without this a warning from an earlier case could satisfy the check for the current one.
    ClearLines();
    server_.Enqueue(ScriptedReply::Sse(c.events));
    auto stream = provider.StreamChat(Context::Background(), Hello(), {}, "");
    ASSERT_TRUE(stream.ok()) << c.name << ": " << stream.error().text();
    EXPECT_EQ(Collect(*stream), c.want) << c.name;
    if (c.log) {
      EXPECT_TRUE(Logged(c.log)) << c.name;
    }
    // Expected after every stream, also one that gave no events or had no finish reason.
    EXPECT_TRUE(Logged("msg=\"SSE stream complete\" provider=Ollama")) << c.name;
  }
}

TEST_F(OpenAIProviderTest, CallsWithoutIdsGetOneFreshIdEach) {
  server_.Enqueue(ScriptedReply::Sse({sse::ToolCallDelta(0, "", "play", ""), sse::ToolCallDelta(0, "", "", "{}"),
                                      sse::ToolCallDelta(1, "", "stop", ""), sse::Finish("tool_calls")}));
  // The provider is a temporary that is destroyed at the end of this statement, while the events
  // are read afterwards. The running stream must not depend on the provider object.
  auto stream = OllamaProvider(server_.Url(), "m").StreamChat(Context::Background(), Hello(), {}, "");
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  // Kept as raw events because the ids are random and cannot be written into a list of expected
  // strings.
  std::vector<StreamEvent> events;
  while (auto ev = (*stream)->Recv()) events.push_back(*ev);
  // Two starts, two ends and the message_end.
  ASSERT_EQ(events.size(), 5u);
  const std::regex id("call_[0-9a-f]{8}");
  // regex_match has to cover the whole id, so a longer one fails as well. The loop stops at 4 to
  // leave out the message_end, which belongs to no call.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::regex_match(events[i].tool_id, id)) << events[i].tool_id;
  EXPECT_EQ(events[0].tool_id, events[2].tool_id);  // start and end of call 0
  EXPECT_EQ(events[1].tool_id, events[3].tool_id);
  EXPECT_NE(events[0].tool_id, events[1].tool_id);
}

// Status decides the error kind, but the providers differ. 401 and 429 get their own messages only
// on the cloud routes, and 429 is a rate limit only there; for Ollama both are plain chat errors.
// Every status of 500 and above is transient.
TEST_F(OpenAIProviderTest, HttpFailures) {
  // Longer than the 300 characters at which error texts are cut. Groq passes a message found in a
  // JSON error on whole and cuts only a raw body, while Ollama cuts the JSON message too.
  const std::string long_text(700, 'w');
  GeminiProvider gemini(server_.Url(), kToken, "g");
  GroqProvider groq(server_.Url(), kToken, "q");
  OllamaProvider ollama(server_.Url(), "qwen3:14b");
  const struct {
    OpenAIFormatProvider& p;
    int status;
    std::string body;
    Error::Kind kind;
    std::string text;
    const char* log;  // logged at error level; nullptr: nothing at error level
  } cases[] = {
      {gemini, 401, "", Error::Kind::kChat, "Authentication failed. Please sign in again.", nullptr},
      {groq, 401, "", Error::Kind::kChat, "Authentication failed. Please sign in again.", nullptr},
      {ollama, 401, R"({"error":{"message":"nope"}})", Error::Kind::kChat, "Ollama error (401): nope", "Ollama error"},
      {gemini, 429, "", Error::Kind::kRateLimit, "Gemini rate limit reached. Please wait a moment and try again.",
       nullptr},
      {groq, 429, "", Error::Kind::kRateLimit, "Groq rate limit reached. Please wait a moment and try again.", nullptr},
      {ollama, 429, "busy", Error::Kind::kChat, "Ollama error (429): busy", "Ollama error"},
      {ollama, 404, "", Error::Kind::kChat,
       "Model 'qwen3:14b' not found in Ollama. Pull it with: ollama pull qwen3:14b", nullptr},
      {gemini, 404, R"({"message":"no route"})", Error::Kind::kChat, "Gemini error (404): no route",
       "Gemini proxy error"},
      {gemini, 502, "down", Error::Kind::kTransient, "Gemini server error (502)", "Gemini proxy server error"},
      {groq, 500, "", Error::Kind::kTransient, "Groq server error (500)", "Groq proxy server error"},
      {ollama, 503, "", Error::Kind::kTransient, "Ollama server error (503)", "Ollama server error"},
      {groq, 400, R"({"error":{"message":")" + long_text + R"("}})", Error::Kind::kChat,
       "Groq error (400): " + long_text, "Groq proxy error"},
      {groq, 400, long_text, Error::Kind::kChat, "Groq error (400): " + long_text.substr(0, 300), "Groq proxy error"},
      {ollama, 400, R"({"error":{"message":")" + long_text + R"("}})", Error::Kind::kChat,
       "Ollama error (400): " + long_text.substr(0, 300), "Ollama error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.Name() + " " + std::to_string(c.status));
    ClearLines();
    server_.Enqueue(ScriptedReply::Json(c.status, c.body));
    auto stream = c.p.StreamChat(Context::Background(), Hello(), {}, "");
    // A refusal comes back as the result of StreamChat itself, not as an error event in a channel.
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().kind(), c.kind);
    EXPECT_EQ(stream.error().text(), c.text);
    if (c.log) {
      EXPECT_TRUE(Logged(std::string("level=ERROR msg=\"") + c.log + "\" status=" + std::to_string(c.status)));
    } else {
      EXPECT_FALSE(Logged("level=ERROR"));
    }
    // Compared with the provider's identity so that it works both ways: Gemini has to log this
    // warning for every failed status, and the other two must not.
    EXPECT_EQ(Logged("level=WARN msg=\"Gemini proxy HTTP error\" status=" + std::to_string(c.status) +
                     " url=" + server_.Url()),
              c.p.ShortName() == "gemini");
  }
}

TEST_F(OpenAIProviderTest, NoResponse) {
  // The port is bound but not listening, so a connection attempt gets no HTTP response.
  DeadPort dead;
  GeminiProvider gemini(dead.url() + "/g", kToken, "g");
  GroqProvider groq(dead.url() + "/q", kToken, "q");
  OllamaProvider ollama(dead.url(), "m");
  // A scheme the client cannot use fails before any connection. It is generic instead of
  // transient, so IsRetryableError is false for it.
  GroqProvider unusable("ftp://example.com/q", kToken, "q");
  const struct {
    OpenAIFormatProvider& p;
    Error::Kind kind;
    std::string text;
  } cases[] = {
      {gemini, Error::Kind::kTransient,
       "Cannot connect to Velarion cloud. Check your internet connection and try again, or use Ollama for offline AI."},
      {groq, Error::Kind::kTransient,
       "Cannot connect to Velarion cloud (Groq fallback). Check your internet connection."},
      {ollama, Error::Kind::kTransient,
       "Cannot connect to Ollama. Make sure Ollama is running (expected at " + dead.url() + ")."},
      {unusable, Error::Kind::kGeneric, R"(create request: unsupported protocol scheme "ftp")"},
  };
  for (const auto& c : cases) {
    auto r = c.p.StreamChat(Context::Background(), Hello(), {}, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// The server sends the token back in each place where its text could reach an error, an event or
// the log.
TEST_F(OpenAIProviderTest, TokenEchoedByTheServerIsStruck) {
  std::string echo = std::string("bad token ") + kToken;
  GroqProvider groq(server_.Url(), kToken, "q");
  // A 400 puts the server's text into the error, whereas a 500 reports only the status. Both are
  // checked, and teardown covers what either one logged.
  for (int status : {400, 500}) {
    server_.Enqueue(ScriptedReply::Json(status, echo));
    auto r = groq.StreamChat(Context::Background(), Hello(), {}, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().find(kTokenPart), std::string::npos) << r.error().text();
  }
  // Carries the token by three routes: an error chunk's message, a data line that is not JSON, and
  // tool arguments that are not JSON.
  server_.Enqueue(ScriptedReply::Sse({sse::ErrorChunk(echo), "data: {" + echo + "\n\n",
                                      sse::ToolCallDelta(0, "t", "play", echo), sse::Finish("tool_calls")}));
  auto stream = groq.StreamChat(Context::Background(), Hello(), {}, "");
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  auto events = Collect(*stream);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "error:Groq proxy error: bad token [redacted]");
  // These three checks show that the lines which could have carried the token were really written.
  // Without them the scan at teardown could pass just because nothing was logged.
  EXPECT_TRUE(Logged("Malformed SSE data"));
  EXPECT_TRUE(Logged("Malformed tool args"));
  EXPECT_TRUE(Logged("msg=\"SSE event\""));
  // The fixture checks every captured line for the token.
}

TEST_F(OpenAIProviderTest, CancellingOrLeavingEndsTheStream) {
  const struct {
    const char* name;
    bool cancel;  // else the consumer closes the channel
  } cases[] = {{"context cancelled", true}, {"consumer leaves", false}};
  OllamaProvider provider(server_.Url(), "m");
  // The server's count of aborted clients runs on across the cases, so the expected total grows
  // with each one.
  size_t aborts = 0;
  for (const auto& c : cases) {
    // The reply sends one chunk and then leaves the connection open, so only the client's side can
    // end this stream.
    ScriptedReply reply = ScriptedReply::Hang();
    reply.chunks = {{sse::TextDelta("Hi"), {}}};
    server_.Enqueue(reply);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto stream = provider.StreamChat(ctx, Hello(), {}, "");
    ASSERT_TRUE(stream.ok()) << c.name;
    // Waiting for the first event makes sure the transfer is under way, so that the abort hits a
    // live connection.
    auto first = (*stream)->Recv();
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(Describe(*first), "text:Hi");
    if (c.cancel) {
      cancel();
    } else {
      (*stream)->Close();
    }
    EXPECT_TRUE(server_.WaitForClientAborts(++aborts)) << c.name;
    // The server seeing the connection drop is not enough; the stream tasks and the transfer have
    // to be gone on the client's side too.
    EXPECT_TRUE(Within(seconds(5), [] { return RunningStreamTasks() == 0 && ActiveHttpTransfers() == 0; })) << c.name;
    // When the consumer left, the context is still live and is released here. In the other case
    // this is a second call.
    cancel();
  }
}

// An unreachable server or a 500 means "not available" and an empty list, without an error. Only
// an address that cannot be used fails the check itself, while the list also fails when a 200
// reply holds something unreadable.
TEST_F(OpenAIProviderTest, OllamaAvailabilityAndModels) {
  DeadPort dead;
  // Kept apart from server_, which other cases script again and again, so that its requests can be
  // counted exactly at the end.
  FakeModelServer other;
  other.Route("GET", "/api/tags", [](const RecordedRequest&) {
    // The first size does not fit in 32 bits, and the second time has a fraction and an offset.
    // Both have to come through unchanged.
    return testing::ollama_api::Tags(
        Json::array({testing::ollama_api::Model("qwen3:14b", 9276198565, "2025-05-01T10:00:00Z"),
                     testing::ollama_api::Model("llama3.2:3b", 2019393189, "2025-04-02T09:30:00.5+02:00")}));
  });
  const struct {
    const char* name;
    std::string base_url;
    // Runs just before the provider is built and replaces the handler left by an earlier case. It
    // is empty where server_ plays no part.
    std::function<void()> script;
    bool available;
    bool check_error;
    std::vector<std::string> models;  // "name size modified_at"
    bool list_error;
  } cases[] = {
      {"models in the server's order",
       other.Url("/"),
       [] {},
       true,
       false,
       {"qwen3:14b 9276198565 2025-05-01T10:00:00Z", "llama3.2:3b 2019393189 2025-04-02T09:30:00.5+02:00"},
       false},
      {"nothing listening", dead.url(), [] {}, false, false, {}, false},
      {"server error",
       server_.Url(""),
       [this] { server_.SetHandler([](const RecordedRequest&) { return ScriptedReply::Json(500, "{}"); }); },
       false,
       false,
       {},
       false},
      {"no models member",
       server_.Url(""),
       [this] { server_.SetHandler([](const RecordedRequest&) { return ScriptedReply::Json(200, "{}"); }); },
       true,
       false,
       {},
       false},
      {"not a model list",
       server_.Url(""),
       [this] {
         // A 200 with valid JSON, but the size is a string. The availability check is content with
         // the status, while reading the list fails.
         server_.SetHandler(
             [](const RecordedRequest&) { return ScriptedReply::Json(200, R"({"models":[{"size":"big"}]})"); });
       },
       true,
       false,
       {},
       true},
      {"unusable address", "ftp://127.0.0.1", [] {}, false, true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    OllamaProvider provider(c.base_url, "");
    auto available = provider.CheckAvailable(Context::Background());
    EXPECT_EQ(!available.ok(), c.check_error);
    // The value may be read only when the result is ok; the unusable address leaves none.
    if (available.ok()) {
      EXPECT_EQ(*available, c.available);
    }
    auto models = provider.ListModels(Context::Background());
    EXPECT_EQ(!models.ok(), c.list_error);
    if (models.ok()) {
      std::vector<std::string> got;
      for (const auto& m : *models) got.push_back(m.name + " " + std::to_string(m.size) + " " + m.modified_at);
      EXPECT_EQ(got, c.models);
    }
  }
  auto requests = other.Requests();
  // One request from CheckAvailable and one from ListModels, both made by the first case. The
  // trailing slash of its base URL must not show up as a doubled one in the path.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/tags");
  }

  // A server that answers the head and then stalls: the check needs only the status.
  ScriptedReply stall = ScriptedReply::Hang();
  stall.headers = {{"Content-Type", "application/json"}};
  server_.SetHandler([stall](const RecordedRequest&) { return stall; });
  // The limit is there only to stop a check that waits for the body. If the context is still live
  // after the call, the answer came from the status alone.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(3));
  auto available = OllamaProvider(server_.Url(""), "").CheckAvailable(ctx);
  EXPECT_FALSE(ctx->Done()) << "the check waited for a body it does not read";
  cancel();
  ASSERT_TRUE(available.ok());
  EXPECT_TRUE(*available);
}

}  // namespace
}  // namespace velarion::providers
