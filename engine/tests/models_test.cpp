// Model selection, the model list and sign-out end to end: the built engine, a fake
// service on loopback playing both the cloud's OpenAI-format routes and a local Ollama
// server, and the WebSocket client the interface would be.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "support/unstamped.h"
#include "support/ws_client.h"
#include "tools/tool_sets.h"

namespace velarion::testing {
namespace models_test {
namespace {

using nlohmann::json;
namespace sse = openai_sse;

// The sign-in token the tests hand to the engine. The checks on the Authorization header expect it
// after "Bearer " when a cloud route should be signed in.
constexpr const char* kToken = "tok-SECRET-4d81c2";
// A piece from the middle of kToken. Searching the log for this piece also catches a token printed
// with its start or end cut off.
constexpr const char* kTokenPart = "SECRET";

// A loopback address where nothing listens: the port is bound but never listened on.
class DeadPort {
 public:
  // Binds to port 0, which the zeroed address asks for, so the kernel picks a free port. The
  // socket never listens, so connecting is refused, and while it stays bound no other process can
  // be handed that port by chance.
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads the buffer size from len and writes the actual size back, so it must be
    // set before the call. The call replaces the zero port in the address with the one the kernel
    // chose.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order, so it must go through ntohs before it is printed.
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // Closing gives the port back. A DeadPort therefore has to live as long as the test expects its
  // address to refuse connections.
  ~DeadPort() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// Googletest builds a new fixture for each test, so no home directory, fake server or engine
// carries over. SetUp does not start the engine, because tests differ in the Ollama address they
// want; each test calls StartEngine first and only then Client, which needs port_.
class ModelsFixture : public ::testing::Test {
 protected:
  // Registers the local model list before any engine can ask for it. The tests expect qwen3:14b
  // when no model is named; it is the first entry, the larger one and the more recently modified
  // one.
  void SetUp() override {
    model_.Route("GET", "/api/tags", [](const RecordedRequest&) {
      return ollama_api::Tags(json::array({ollama_api::Model("qwen3:14b", 9276198565, "2025-05-01T10:00:00Z"),
                                           ollama_api::Model("llama3.2:3b", 2019393189, "2025-04-02T09:30:00+02:00")}));
    });
  }

  // Runs after each test, so each scenario also checks that the token stayed out of stderr.
  // engine_ is null if the test never got as far as launching the process.
  void TearDown() override {
    if (engine_) {
      EXPECT_EQ(engine_->Stderr().find(kTokenPart), std::string::npos) << "the token reached the log";
    }
  }

  // The engine with its local Ollama default at `ollama_url` and the cloud at the fake.
  void StartEngine(const std::string& ollama_url) {
    // The port is chosen here rather than by the engine, so that the command line and every later
    // Client agree on it.
    port_ = FreePort();
    // HOME points at the temporary directory, so the engine does not use the real user's home. The
    // cloud address is the bare base of the fake, to which the engine adds its own route paths.
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY, std::vector<std::string>{"-daw", "strudel", "-port", std::to_string(port_)},
        std::map<std::string, std::string>{
            {"HOME", home_.path()}, {"VELARION_OLLAMA_URL", ollama_url}, {"VELARION_CLOUD_API", model_.Url("")}});
    // Waits for the ready message so that the first Client does not connect before the server
    // accepts connections. A fatal assertion needs a function returning void, which is why this
    // helper returns nothing.
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready")) << engine_->Stderr();
  }

  // Opens a new connection on each call. The chosen provider and the conversation belong to the
  // engine, not the connection: tests pick a model on one client and chat through another.
  std::unique_ptr<WsClient> Client() { return std::make_unique<WsClient>(port_); }

  // Sends `frame` and returns the one reply.
  json Ask(WsClient& c, const json& frame, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The reply is simply the next frame to arrive, so no unread frame from an earlier exchange
    // may be waiting on this connection.
    c.SendJson(frame);
    // With no frame in time the result is a null JSON value, which equals none of the expected
    // replies, so an equality check fails instead of throwing.
    return c.ReadJson(timeout).value_or(json());
  }

  // Collects the frames of a turn up to and including the first one of type last_type. On a
  // timeout or a lost connection it returns what it has so far, possibly nothing, so callers check
  // for empty before they use back().
  std::vector<json> ReadUntil(WsClient& c, const std::string& last_type,
                              std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::vector<json> frames;
    std::string turn;
    // One deadline covers the whole turn, not each frame. With the default 15 seconds, if the
    // first frames take 4, the next read waits 11 at most.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = c.ReadJson(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!m) break;
      // What the Strudel link broadcasts to the page is not part of the turn.
      if ((*m)["type"].get<std::string>().rfind("strudel_", 0) == 0) continue;
      // turn is declared outside the loop, so the same string is handed over for each frame of
      // this call. The end check below reads the type from the original frame.
      frames.push_back(Unstamped(*m, turn));
      if ((*m)["type"] == last_type) break;
    }
    return frames;
  }

  static std::vector<std::string> Types(const std::vector<json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f["type"]);
    return out;
  }

  // The chat requests the fake received, without the model-list queries.
  std::vector<RecordedRequest> ChatRequests() const {
    // Model-list queries are GET and chats are POST, so the method is enough to tell them apart.
    // Tests index the result by position, counting on the order in which the requests came in.
    std::vector<RecordedRequest> out;
    for (auto& r : model_.Requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  // A body without a "tools" key gives an empty set rather than an exception, so callers that need
  // tools must check for that themselves.
  static std::set<std::string> ToolNames(const json& body) {
    std::set<std::string> names;
    for (const auto& t : body.value("tools", json::array())) names.insert(t["function"]["name"].get<std::string>());
    return names;
  }

  // Members are destroyed in reverse order. engine_ is last, so it goes before the fake server it
  // talks to and the home directory it runs in.
  TempDir home_;
  FakeModelServer model_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

// Tests compare whole objects, so an unexpected extra field fails too. Errors from set_model carry
// just these two fields, while the chat errors further down also have "retryable".
json Error(const std::string& message) { return {{"type", "error"}, {"message", message}}; }
json ModelSet(const std::string& provider, const std::string& model) {
  return {{"type", "model_set"}, {"provider", provider}, {"model", model}};
}

// The cases run in order on one connection, with nothing reset between them. The proxy_url cases
// differ in two things, token and scheme: plain http to a remote host is refused only when a token
// would go with it, and passes without one.
TEST_F(ModelsFixture, SetModelPicksDefaultsAndRefusesBadRequests) {
  StartEngine(model_.Url(""));
  DeadPort dead;
  auto c = Client();
  const struct {
    const char* name;
    json frame;
    json want;
  } cases[] = {
      {"ollama at the default address", {{"provider", "ollama"}}, ModelSet("ollama", "qwen3:14b")},
      {"ollama where nothing listens",
       {{"provider", "ollama"}, {"base_url", dead.url()}},
       Error("Ollama is not reachable at " + dead.url() + ". Make sure Ollama is running.")},
      {"ollama with a model", {{"provider", "ollama"}, {"model", "llama3.2:3b"}}, ModelSet("ollama", "llama3.2:3b")},
      {"groq default", {{"provider", "groq"}, {"auth_token", kToken}}, ModelSet("groq", "llama-3.3-70b-versatile")},
      {"gemini default", {{"provider", "gemini"}}, ModelSet("gemini", "gemini-2.5-flash-lite")},
      {"gemini with a model",
       {{"provider", "gemini"}, {"model", "gemini-2.5-pro"}},
       ModelSet("gemini", "gemini-2.5-pro")},
      {"proxy lets the cloud pick", {{"provider", "proxy"}}, ModelSet("proxy", "auto")},
      {"unknown provider", {{"provider", "openai"}}, Error("Unknown provider: openai")},
      {"provider is case-sensitive", {{"provider", "Groq"}}, Error("Unknown provider: Groq")},
      {"missing provider", json::object(), Error("Missing 'provider' field")},
      {"provider of the wrong type", {{"provider", 7}}, Error("Invalid payload")},
      {"token to a plain-http remote route",
       {{"provider", "groq"}, {"auth_token", kToken}, {"proxy_url", "http://example.com/api/v1/chat/groq/stream"}},
       Error("Refusing proxy_url: the sign-in token is sent only over https or to this computer")},
      {"token to https is fine",
       {{"provider", "gemini"}, {"auth_token", kToken}, {"proxy_url", "https://cloud.example/gemini"}},
       ModelSet("gemini", "gemini-2.5-flash-lite")},
      {"no token, any route",
       {{"provider", "groq"}, {"proxy_url", "http://example.com/groq"}},
       ModelSet("groq", "llama-3.3-70b-versatile")},
  };
  for (const auto& c_ : cases) {
    // The table is const, so the frame is copied before its type is added. The empty object of the
    // missing-provider case thus still goes out as a set_model message.
    json frame = c_.frame;
    frame["type"] = "set_model";
    EXPECT_EQ(Ask(*c, frame), c_.want) << c_.name;
  }

  // A failed switch keeps the provider in place.
  ASSERT_EQ(Ask(*c, {{"type", "set_model"}, {"provider", "ollama"}}), ModelSet("ollama", "qwen3:14b"));
  // Two different failures are tried, a known provider that cannot be reached and a name that does
  // not exist. Neither may clear or replace the working choice.
  ASSERT_EQ(Ask(*c, {{"type", "set_model"}, {"provider", "ollama"}, {"base_url", dead.url()}})["type"], "error");
  ASSERT_EQ(Ask(*c, {{"type", "set_model"}, {"provider", "nope"}})["type"], "error");
  // The model must survive along with the provider name, so the whole object is compared.
  EXPECT_EQ(Ask(*c, {{"type", "status"}})["provider"], json({{"name", "ollama"}, {"model", "qwen3:14b"}}));
}

// One chat message takes two requests. The first reply asks for a tool, the engine runs it and
// sends the result back, and the second reply ends the turn.
TEST_F(ModelsFixture, ChatThroughOllama) {
  StartEngine(model_.Url(""));
  auto c = Client();
  ASSERT_EQ(Ask(*c, {{"type", "set_model"}, {"provider", "ollama"}}), ModelSet("ollama", "qwen3:14b"));
  // The tool arguments arrive in two pieces, {"bpm": and 128}, which the engine has to join into
  // {"bpm":128} before it can run the tool.
  model_.Enqueue(
      ScriptedReply::Sse({sse::TextDelta("Sure *(tuning up)* here\n\n\n\nwe go"),
                          sse::ToolCallDelta(0, "", "set_tempo", ""), sse::ToolCallDelta(0, "", "", R"({"bpm":)"),
                          sse::ToolCallDelta(0, "", "", "128}"), sse::Finish("tool_calls"), sse::Done()}));
  // Queued before the chat starts, because the engine sends its second request as soon as the tool
  // has run.
  model_.Enqueue(ScriptedReply::Sse({sse::TextDelta("Done."), sse::Finish("stop"), sse::Done()}));
  c->SendJson({{"type", "chat"}, {"content", "faster please"}});
  auto frames = ReadUntil(*c, "chat_end");
  ASSERT_EQ(Types(frames), (std::vector<std::string>{"chat_start", "chat_chunk", "tool_use_start", "tool_result",
                                                     "chat_start", "chat_chunk", "chat_end"}));
  // Asides and runs of blank lines are cleaned from a local model's text.
  EXPECT_EQ(frames[1]["content"], "Sure  here\n\nwe go");
  // The id differs from run to run, so only its shape is checked: call_ and eight hex digits. The
  // value is kept, because the tool result and the second request must repeat it. The frame
  // indexes are sound since the list of types was asserted above.
  std::string id = frames[2]["tool_use_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("call_[0-9a-f]{8}"))) << id;
  EXPECT_EQ(frames[2]["tool"], "set_tempo");
  EXPECT_EQ(frames[3]["tool_use_id"], id);

  auto requests = ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    // The local server gets no Authorization header at all.
    EXPECT_FALSE(r.Header("Authorization").has_value());
  }
  json first = requests[0].Json();
  EXPECT_EQ(first["model"], "qwen3:14b");
  EXPECT_EQ(first["stream"], true);
  EXPECT_EQ(first["max_tokens"], 8192);
  ASSERT_GE(first["messages"].size(), 2u);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_FALSE(first["messages"][0]["content"].get<std::string>().empty());
  EXPECT_EQ(first["messages"][1], json({{"role", "user"}, {"content", "faster please"}}));
  ASSERT_FALSE(first["tools"].empty());
  for (const auto& t : first["tools"]) {
    EXPECT_EQ(t["type"], "function");
    EXPECT_TRUE(t["function"]["name"].is_string());
    EXPECT_TRUE(t["function"]["description"].is_string());
    EXPECT_TRUE(t["function"]["parameters"].is_object());
  }
  EXPECT_TRUE(ToolNames(first).count("set_tempo"));

  // Round two carries the one call, its joined arguments and its result under that id.
  json second = requests[1].Json();
  // The four messages are the system prompt, the user's text, the assistant's tool call and the
  // tool's result, at indexes 0 to 3.
  const json& history = second["messages"];
  ASSERT_EQ(history.size(), 4u);
  const json& call = history[2];
  EXPECT_EQ(call["role"], "assistant");
  ASSERT_EQ(call["tool_calls"].size(), 1u);
  EXPECT_EQ(call["tool_calls"][0]["id"], id);
  // "arguments" is a string holding JSON, not an object, so the joined text has to match character
  // for character.
  EXPECT_EQ(call["tool_calls"][0]["function"], json({{"name", "set_tempo"}, {"arguments", R"({"bpm":128})"}}));
  EXPECT_EQ(history[3]["role"], "tool");
  EXPECT_EQ(history[3]["tool_call_id"], id);

  // A model the server does not hold.
  model_.Enqueue(ScriptedReply::Json(404, R"({"error":{"message":"model \"qwen3:14b\" not found"}})"));
  auto again = Client();  // a fresh connection, so the chat rate limit does not apply
  again->SendJson({{"type", "chat"}, {"content", "hello"}});
  auto failed = ReadUntil(*again, "error");
  // The 404 text from the server is not passed on. The user gets a message built around the model
  // name with the command that fetches it, and the error is marked as not retryable.
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back(),
            json({{"type", "error"},
                  {"message", "Model 'qwen3:14b' not found in Ollama. Pull it with: ollama pull qwen3:14b"},
                  {"retryable", false}}));
}

// Asides such as *(laughs)* are cut from a local model's prose, but the same characters inside a
// fence or a backtick span are code and must stay. The split deltas make the engine keep track of
// whether it is in code from one delta to the next.
TEST_F(ModelsFixture, LocalRepliesKeepTheirCode) {
  StartEngine(model_.Url(""));
  auto c = Client();
  ASSERT_EQ(Ask(*c, {{"type", "set_model"}, {"provider", "ollama"}}), ModelSet("ollama", "qwen3:14b"));
  // The fence, the code and an aside each arrive in a delta of their own.
  model_.Enqueue(ScriptedReply::Sse({sse::TextDelta("*(laughs)* Sure:\n```"), sse::TextDelta("js\n"),
                                     sse::TextDelta("s(\"bd*8\").every(2, x => x.fast(2))\n"),
                                     sse::TextDelta("*(in code)*\n```\nor `s(\"hh*(3,8)*\")` *(winks)*"),
                                     sse::Finish("stop"), sse::Done()}));
  // *(laughs)* goes and leaves " Sure:", and *(winks)* goes and leaves the space before it. *(in
  // code)* stays because it is inside the fence, and *(3,8)* stays because it is inside backticks,
  // although it has the form of an aside.
  const std::string shown =
      " Sure:\n```js\ns(\"bd*8\").every(2, x => x.fast(2))\n*(in code)*\n```\nor `s(\"hh*(3,8)*\")` ";
  c->SendJson({{"type", "chat"}, {"content", "a beat"}});
  auto frames = ReadUntil(*c, "chat_end");
  // Only the joined text is compared, so the engine may divide it into chunks as it likes.
  std::string streamed;
  for (const auto& f : frames) {
    if (f["type"] == "chat_chunk") streamed += f["content"].get<std::string>();
  }
  EXPECT_EQ(streamed, shown);

  // What the conversation keeps is what was shown.
  model_.Enqueue(ScriptedReply::Sse({sse::TextDelta("ok"), sse::Finish("stop"), sse::Done()}));
  auto again = Client();
  again->SendJson({{"type", "chat"}, {"content", "again"}});
  // Waiting for the end of the turn ensures the second request has been recorded before it is
  // read. The frames themselves do not matter here.
  ReadUntil(*again, "chat_end");
  auto requests = ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  json body = requests[1].Json();
  // This is a reference into body, so body has to be a named variable that outlives it.
  const json& history = body["messages"];
  // Index 0 is the system prompt, 1 is "a beat" and 2 is the reply under test.
  ASSERT_GE(history.size(), 3u);
  // The history carries the reply without its outer white space.
  EXPECT_EQ(history[2], json({{"role", "assistant"}, {"content", shown.substr(1, shown.size() - 2)}}));
}

// Covers both halves of the Groq path: a normal signed-in chat, then a rate limit that outlasts
// the single retry.
TEST_F(ModelsFixture, GroqGetsTheSmallToolSetAndOneRetry) {
  StartEngine(model_.Url(""));
  auto c = Client();
  // The default route on the configured cloud.
  ASSERT_EQ(Ask(*c, {{"type", "set_model"}, {"provider", "groq"}, {"auth_token", kToken}}),
            ModelSet("groq", "llama-3.3-70b-versatile"));
  model_.Enqueue(ScriptedReply::Sse({sse::TextDelta("Hi"), sse::Finish("stop"), sse::Done()}));
  c->SendJson({{"type", "chat"}, {"content", "hi"}});
  ASSERT_EQ(Types(ReadUntil(*c, "chat_end")), (std::vector<std::string>{"chat_start", "chat_chunk", "chat_end"}));

  auto requests = ChatRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/chat/groq/stream");
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[0].Header("Accept"), "text/event-stream");
  auto offered = ToolNames(requests[0].Json());
  // Without this check an empty tool list would pass the loop below, which would have nothing to
  // test.
  EXPECT_FALSE(offered.empty());
  // The engine's own small set: tool_sets_test checks that every name in it is a tool.
  const auto& small = tools::SmallModelTools();
  for (const auto& name : offered) EXPECT_TRUE(small.count(name)) << name << " is not in the small set";

  // The first 429 brings a retry notice and a second attempt; the second 429 ends the turn with an
  // error.
  model_.Enqueue(ScriptedReply::Json(429, R"({"error":{"message":"slow down"}})"));
  model_.Enqueue(ScriptedReply::Json(429, R"({"error":{"message":"slow down"}})"));
  auto again = Client();
  again->SendJson({{"type", "chat"}, {"content", "again"}});
  auto frames = ReadUntil(*again, "error");
  // chat_start appears twice because each attempt opens with its own.
  EXPECT_EQ(Types(frames), (std::vector<std::string>{"chat_start", "retry_notice", "chat_start", "error"}));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), json({{"type", "error"},
                                 {"message", "Groq rate limit reached. Please wait a moment and try again."},
                                 {"retryable", false}}));
  // One request from the first chat and two from the rate-limited one. A fourth would mean a
  // second retry.
  EXPECT_EQ(ChatRequests().size(), 3u);
}

// Groq reads any request that got no answer as a connection failure, and that one is
// retried; a request cut short by Stop is not one.
TEST_F(ModelsFixture, StopBeforeTheReplyIsNoConnectionIssue) {
  StartEngine(model_.Url(""));
  auto c = Client();
  ASSERT_EQ(Ask(*c, {{"type", "set_model"}, {"provider", "groq"}, {"auth_token", kToken}}),
            ModelSet("groq", "llama-3.3-70b-versatile"));
  // A server that never answers: the request is still waiting for its status line.
  ScriptedReply silent = ScriptedReply::Hang();
  // Far longer than the 15 seconds ReadUntil allows, so the turn can end in time only because of
  // the stop, not because the server answered.
  silent.head_delay = std::chrono::minutes(5);
  model_.Enqueue(silent);
  c->SendJson({{"type", "chat"}, {"content", "hi"}});
  // Stop has to arrive while the request is waiting. Sent any earlier, it could end the turn
  // before there was a request to cut short.
  ASSERT_TRUE(model_.WaitForRequests(1));
  c->SendJson({{"type", "stop"}});
  auto frames = ReadUntil(*c, "chat_end");
  // A retry would show up here as a retry_notice and another chat_start.
  EXPECT_EQ(Types(frames), (std::vector<std::string>{"chat_start", "chat_end"}));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), json({{"type", "chat_end"}, {"conversation_id", "default"}, {"stopped", true}}));
  // Confirms on the server's side that the request was not sent again.
  EXPECT_EQ(ChatRequests().size(), 1u);
}

// The same expected object serves twice: after a model is picked, only "active" may differ.
TEST_F(ModelsFixture, GetModelsListsTheLocalServer) {
  StartEngine(model_.Url(""));
  auto c = Client();
  // Sizes and times must come through as the local server gave them. 9276198565 does not fit in 32
  // bits, and the +02:00 offset must not be converted to UTC.
  json want = {{"type", "models"},
               {"ollama",
                {{"available", true},
                 {"requires_setup", false},
                 {"models",
                  {{{"name", "qwen3:14b"}, {"size", 9276198565}, {"modified_at", "2025-05-01T10:00:00Z"}},
                   {{"name", "llama3.2:3b"}, {"size", 2019393189}, {"modified_at", "2025-04-02T09:30:00+02:00"}}}}}},
               {"proxy", {{"available", false}, {"model", ""}}},
               {"gemini", {{"available", false}, {"model", ""}}},
               {"active", nullptr}};
  EXPECT_EQ(Ask(*c, {{"type", "get_models"}}), want);
  ASSERT_EQ(Ask(*c, {{"type", "set_model"}, {"provider", "ollama"}, {"model", "llama3.2:3b"}}),
            ModelSet("ollama", "llama3.2:3b"));
  want["active"] = {{"name", "ollama"}, {"model", "llama3.2:3b"}};
  EXPECT_EQ(Ask(*c, {{"type", "get_models"}}), want);
}

TEST_F(ModelsFixture, GetModelsWithoutOllamaAsksForSetup) {
  // Created before the engine, which needs the address at launch, and kept to the end of the test
  // so that the port stays refused for both requests.
  DeadPort dead;
  StartEngine(dead.url());
  auto c = Client();
  EXPECT_EQ(Ask(*c, {{"type", "get_models"}}),
            json({{"type", "models"},
                  {"ollama", {{"available", false}, {"models", json::array()}, {"requires_setup", true}}},
                  {"proxy", {{"available", false}, {"model", ""}}},
                  {"gemini", {{"available", false}, {"model", ""}}},
                  {"active", nullptr}}));
  // The default address is the one named when Ollama cannot be reached.
  EXPECT_EQ(Ask(*c, {{"type", "set_model"}, {"provider", "ollama"}}),
            Error("Ollama is not reachable at " + dead.url() + ". Make sure Ollama is running."));
}

// Both cases share one engine, so the second also shows that signing in works again after a
// sign-out. The steps after the loop depend on the signed-out state it leaves behind.
TEST_F(ModelsFixture, LogoutSignsOut) {
  StartEngine(model_.Url(""));
  const json ollama_required = {{"type", "ollama_required"},
                                {"message", "Install Ollama for free local AI. Visit https://ollama.com/download"}};
  // The two ways to get a cloud provider: storing a token, which gives "proxy", and picking a
  // cloud model with a token. Both send the token over plain http, which is accepted because the
  // fake is on this computer.
  const struct {
    const char* name;
    json sign_in;          // how the user got a cloud provider
    std::string provider;  // its short name
  } cases[] = {
      {"signed in", {{"type", "set_auth_token"}, {"token", kToken}, {"proxy_url", model_.Url()}}, "proxy"},
      {"cloud model picked",
       {{"type", "set_model"},
        {"provider", "gemini"},
        {"auth_token", kToken},
        {"proxy_url", model_.Url("/api/v1/chat/gemini/stream")}},
       "gemini"},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    auto c = Client();
    // The two sign-in messages have different replies, so this only rules out an error; the status
    // check that follows confirms the provider.
    ASSERT_NE(Ask(*c, c_.sign_in)["type"], "error");
    EXPECT_EQ(Ask(*c, {{"type", "status"}})["provider"]["name"], c_.provider);
    // Counted before the logout, so requests sent by the sign-out itself are checked for the token
    // too. It covers requests of every method, not just chats.
    size_t before = model_.Requests().size();
    EXPECT_EQ(Ask(*c, {{"type", "logout"}}), ollama_required);
    // The key must be absent altogether, not merely null or empty.
    EXPECT_FALSE(Ask(*c, {{"type", "status"}}).contains("provider")) << "the cloud provider survived sign-out";
    // Voice input relays through the cloud with the stored token: after sign-out it must
    // have none to send, whatever it answers.
    EXPECT_TRUE(Ask(*c, {{"type", "voice_audio"}, {"data", {{"audio", "AAAA"}}}}).contains("type"));
    auto after = model_.Requests();
    for (size_t i = before; i < after.size(); ++i) {
      EXPECT_NE(after[i].Header("Authorization"), std::string("Bearer ") + kToken) << after[i].path;
    }

    // Counted afresh, because the voice message may itself have caused a POST.
    before = ChatRequests().size();
    c->SendJson({{"type", "chat"}, {"content", "still there?"}});
    auto reply = ReadUntil(*c, "error");
    ASSERT_FALSE(reply.empty());
    // rfind from position 0 matches only at the start, so the message may go on after this
    // sentence.
    EXPECT_EQ(reply.back()["message"].get<std::string>().rfind("no AI provider configured.", 0), 0u);
    EXPECT_EQ(ChatRequests().size(), before) << "a request left after sign-out";
  }

  // Picking the cloud route again without signing in sends no token.
  auto c = Client();
  ASSERT_EQ(Ask(*c, {{"type", "set_model"}, {"provider", "gemini"}}), ModelSet("gemini", "gemini-2.5-flash-lite"));
  // This stream has a finish reason but no closing Done event, and the turn must still reach
  // chat_end.
  model_.Enqueue(ScriptedReply::Sse({sse::TextDelta("Hi"), sse::Finish("stop")}));
  c->SendJson({{"type", "chat"}, {"content", "hi"}});
  ASSERT_TRUE(c->ReadType("chat_end", std::chrono::seconds(10)));
  auto requests = ChatRequests();
  // Exactly one also proves that no chat got out during the loop above, since this fake has
  // recorded the whole test.
  ASSERT_EQ(requests.size(), 1u) << "a chat reached the service after sign-out";
  EXPECT_EQ(requests[0].path, "/api/v1/chat/gemini/stream");
  EXPECT_FALSE(requests[0].Header("Authorization").has_value());

  // A local model needs no sign-in and stays.
  ASSERT_EQ(Ask(*c, {{"type", "set_model"}, {"provider", "ollama"}}), ModelSet("ollama", "qwen3:14b"));
  // Logout gives the same answer with a local model active, so only the status that follows shows
  // that the provider was kept.
  EXPECT_EQ(Ask(*c, {{"type", "logout"}}), ollama_required);
  EXPECT_EQ(Ask(*c, {{"type", "status"}})["provider"], json({{"name", "ollama"}, {"model", "qwen3:14b"}}));
}

}  // namespace
}  // namespace models_test
}  // namespace velarion::testing
