/*
 * Exercises the server end to end over real pipes, with a fake DAW and a small set of tools.
 * McpHarness runs Server::Run on its own thread, while the test writes request lines into one pipe
 * and reads answers from the other. Gate holds chosen calls inside their handler, so a test can
 * fix how many are running before it sends more. Expected results are built by Text and compared
 * as whole JSON values, so an extra or missing field fails too.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "adapters/unavailable_adapter.h"

namespace velarion::mcp {
namespace {

// A connected DAW that offers scenes and nothing else.
class ScenesAdapter : public adapters::UnavailableAdapter {
 public:
  // Caps is static because it runs as an argument to the base constructor, before this object
  // exists.
  ScenesAdapter() : UnavailableAdapter("Fake", "127.0.0.1", 0, Caps()) {}
  Result<bool> IsConnected(const ContextPtr&) override { return true; }

 private:
  static adapters::DAWCapabilities Caps() {
    adapters::DAWCapabilities c;
    c.has_scenes = true;
    return c;
  }
};

// Answers with the arguments as the handler received them, so a test sees exactly what came
// through the server and the session.
Result<tools::ToolResult> EchoArgs(const ContextPtr&, tools::Session&, const Json& args) {
  return tools::ToolResult::Text(WriteJson(args));
}

// The fifth field is the required capability: ScenesAdapter has has_scenes but not has_vst_bridge,
// so scene_tool is offered and vst_tool is not. The echo and echo_null pair covers both forms of
// absent parameters, {} and null.
void RegisterTestTools(tools::Registry& r) {
  r.Register({"echo", "Echoes its arguments", Json::object(), "view", "", EchoArgs});
  r.Register({"echo_null", "Echoes, schema absent", nullptr, "view", "", EchoArgs});
  r.Register(
      {"needs_x", "Needs x", tools::Schema({{"x", tools::Prop("integer", "an x")}}, {"x"}), "view", "", EchoArgs});
  r.Register({"scene_tool", "Needs scenes", tools::Schema({}), "arrangement", "has_scenes", EchoArgs});
  r.Register({"vst_tool", "Needs the bridge", tools::Schema({}), "vst", "has_vst_bridge", EchoArgs});
  r.Register({"data_only", "", tools::Schema({}), "view", "",
              [](const ContextPtr&, tools::Session&, const Json&) -> Result<tools::ToolResult> {
                // Empty text beside real data shows whether an empty "content" is kept or replaced
                // by a dump of the result.
                return tools::ToolResult{"", Json{{"n", 1}}, false};
              }});
  r.Register({"broken", "", tools::Schema({}), "view", "",
              [](const ContextPtr&, tools::Session&, const Json&) -> Result<tools::ToolResult> {
                // A handler's error comes back as a failed tool result with this bare text,
                // without the "Internal error: " that RunCall puts before a failed CallTool.
                return Error("handler broke");
              }});
}

// Holds the calls of the "hold" tool until opened, or until a call is cancelled.
class Gate {
 public:
  Result<tools::ToolResult> Hold(const ContextPtr& ctx) {
    std::unique_lock lock(mu_);
    // Counted and announced under the lock, so WaitHeld returns only once the call is inside its
    // handler. The decrement further down needs no notification, as WaitHeld waits for a rise.
    ++held_;
    changed_.notify_all();
    // The context's end is seen on the next check; a short wait keeps this a plain loop.
    while (!open_ && !ctx->Done()) changed_.wait_for(lock, std::chrono::milliseconds(5));
    --held_;
    // When the gate is open and the context has ended as well, "released" wins.
    return tools::ToolResult::Text(open_ ? "released" : "cancelled");
  }
  // There is no time limit: asking for more calls than the server can run at once blocks the test,
  // so n must stay below Server::kMaxThreads while the gate is shut.
  void WaitHeld(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return held_ >= n; });
  }
  // The gate stays open for good, so calls that reach it later, such as queued ones, return
  // without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// Runs a server over two pipes, as a host would over the engine's standard streams.
class McpHarness {
 public:
  // The tools have to be registered before the Server is built, because its constructor takes the
  // list once.
  McpHarness() {
    RegisterTestTools(registry_);
    registry_.Register({"hold", "Waits for the gate", tools::Schema({}), "view", "",
                        [this](const ContextPtr& ctx, tools::Session&, const Json&) { return gate_.Hold(ctx); }});
    tools::ToolDef local{"local_echo", "Echoes, computed here", Json::object(), "view", "", EchoArgs};
    // This flag is the one difference in behaviour from "echo": the call is run by the reading
    // thread instead of after a hand-over.
    local.local = true;
    registry_.Register(local);
    session_ = std::make_shared<session::Session>(std::make_shared<ScenesAdapter>(), nullptr, "Fake", &registry_);
    server_ = std::make_unique<Server>(session_, "2.0.0-alpha");
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    // The thread closes the write end itself once Run returns, so ReadLine sees the end of the
    // output instead of waiting out its time limit. served_ is written here and read in Finish
    // after the join, so it needs no lock.
    thread_ = std::thread([this] {
      served_ = server_->Run(ctx_, in_[0], out_[1]);
      ::close(out_[1]);
    });
  }
  // Input is closed and the context cancelled before the join, so a call still waiting at the gate
  // is let go; otherwise Run would wait for it without end. The thread may already have been
  // joined by Finish, hence the check.
  ~McpHarness() {
    CloseInput();
    cancel_();
    if (thread_.joinable()) thread_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  // One write may take just part of the text, and it blocks while the pipe is full. A text larger
  // than the pipe needs the server to be reading at the same time.
  void Send(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(in_[1], text.data() + off, text.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void SendLine(const std::string& line) { Send(line + "\n"); }
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    // The -1 turns a second call into a no-op, which matters because the destructor calls this
    // again after a test has closed the input.
    in_[1] = -1;
  }

  // The next output line; nullopt when the output ends or nothing comes for a while.
  std::optional<std::string> ReadLine() {
    for (;;) {
      // One read can bring several answers or part of one, so the rest stays in buffer_ for the
      // next call.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Every line written before the answer to a ping sent now; the answer itself is dropped.
  std::vector<Json> LinesBeforeSync() {
    // The reading thread takes lines in order, so by the time it answers this ping it has dealt
    // with the lines sent earlier. An empty list therefore shows that a protocol line got no
    // answer; tool calls on other threads may still answer later.
    SendLine(R"({"jsonrpc":"2.0","id":"sync","method":"ping"})");
    std::vector<Json> out;
    while (auto line = ReadLine()) {
      Json j = Json::parse(*line);
      // A message without an id compares as null, so it is collected and not taken for the sync
      // answer.
      if (j.value("id", Json()) == "sync") return out;
      out.push_back(j);
    }
    ADD_FAILURE() << "no answer to the sync ping";
    return out;
  }

  // The answer to request `id`, skipping answers to others.
  Json AnswerTo(const Json& id) {
    // Skipped answers are dropped, not kept, so a test cannot ask afterwards for one that arrived
    // before this.
    while (auto line = ReadLine()) {
      Json j = Json::parse(*line);
      if (j.value("id", Json()) == id) return j;
    }
    ADD_FAILURE() << "no answer to " << id;
    return nullptr;
  }

  // Blocks until Run returns, so the input must be closed or the context cancelled first. It can
  // be called once per harness.
  Status Finish() {
    thread_.join();
    return served_;
  }
  void Cancel() { cancel_(); }
  Server& server() { return *server_; }
  Gate& gate() { return gate_; }

 private:
  Gate gate_;
  // The session receives this registry by address, so it is declared before session_ and server_
  // and is destroyed after them. The same holds for gate_, which the "hold" handler reaches
  // through the harness.
  tools::Registry registry_;
  std::shared_ptr<session::Session> session_;
  std::unique_ptr<Server> server_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::thread thread_;
  Status served_;
  std::string buffer_;
};

// The isError field is left out on success, not set to false, which is what the server must
// produce for the comparison to hold.
Json Text(const std::string& text, bool is_error) {
  Json r = {{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (is_error) r["isError"] = true;
  return r;
}

TEST(McpServer, SessionResultToMcp) {
  struct Case {
    std::string result;
    std::string text;
    bool is_error;
  };
  // The later cases mark the edges: "Error" with a capital is no error, a numeric content yields
  // to the message, and a result with neither is dumped whole, keys in sorted order and angle
  // brackets escaped.
  const std::vector<Case> cases = {
      {R"({"status":"ok","content":"done"})", "done", false},
      {R"({"status":"ok","content":""})", "", false},
      {R"({"status":"error","content":"Tool failed"})", "Tool failed", true},
      {R"({"status":"error","message":"auto-reconnect failed: refused"})", "auto-reconnect failed: refused", true},
      {R"({"status":"partial","content":"Loaded 1 of 2 drum sounds"})", "Loaded 1 of 2 drum sounds", true},
      {R"({"status":"needs_confirmation","content":"confirm?"})", "confirm?", false},
      {R"({"status":"Error","content":"x"})", "x", false},
      {R"({"status":"ok","content":5,"message":"m"})", "m", false},
      {R"({"status":"ok","data":{"a":"<b>"}})",
       "{\n  \"data\": {\n    \"a\": \"\\u003cb\\u003e\"\n  },\n  \"status\": \"ok\"\n}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Server::SessionResultToMCP(Json::parse(c.result)), Text(c.text, c.is_error)) << c.result;
  }
}

// Null and {} must give the same fallback, while a real schema comes back unchanged.
TEST(McpServer, InputSchemaFallsBackToEmptyObject) {
  const Json empty = Json::parse(R"({"type":"object","properties":{}})");
  const Json given = tools::Schema({{"x", tools::Prop("integer", "x")}}, {"x"});
  EXPECT_EQ(Server::InputSchema(Json::object()), empty);
  EXPECT_EQ(Server::InputSchema(nullptr), empty);
  EXPECT_EQ(Server::InputSchema(given), given);
}

TEST(McpServer, InitializeNegotiatesTheProtocolVersion) {
  McpHarness h;
  struct Case {
    Json asked;
    std::string answered;
  };
  // The last two cases ask with a number and, for null, with no version at all; both get the
  // newest revision.
  const std::vector<Case> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"1999-01-01", "2025-11-25"}, {5, "2025-11-25"},
      {nullptr, "2025-11-25"},
  };
  int id = 1;
  for (const auto& c : cases) {
    Json params = {{"capabilities", Json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    // Left out instead of sent as null, so this case covers a missing field.
    if (!c.asked.is_null()) params["protocolVersion"] = c.asked;
    h.SendLine(WriteJson({{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", params}}));
    Json answer = h.AnswerTo(id++);
    EXPECT_EQ(answer["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(answer["result"]["serverInfo"], Json::parse(R"({"name":"velarion","version":"2.0.0-alpha"})"));
    EXPECT_TRUE(answer["result"]["capabilities"].contains("tools"));
    EXPECT_EQ(answer["jsonrpc"], "2.0");
  }
}

TEST(McpServer, ProtocolMessagesAndErrors) {
  McpHarness h;
  struct Case {
    std::string line;
    std::string want;  // the one answer, compared as JSON; empty: no answer at all
  };
  // An expected answer is either the full message or the short form {"code", "id"}, which leaves
  // the error text open. Ids 7 and 3 both lack a method, but 7 carries a "result" and passes as a
  // response, while 3 is refused. An object as id cannot be echoed, so its refusal has a null id.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/unknown","params":{"x":1}})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", ""},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", ""},
      {"", ""},
      {"   ", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"s","method":"ping","params":null})", R"({"jsonrpc":"2.0","id":"s","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", R"({"code":-32601,"id":2})"},
      {R"({"jsonrpc":"2.0","id":3})", R"({"code":-32600,"id":3})"},
      {R"({"id":4,"method":"ping"})", R"({"code":-32600,"id":4})"},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", R"({"code":-32600,"id":5})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", R"({"code":-32600,"id":null})"},
      {R"([1,2])", R"({"code":-32600,"id":null})"},
      {R"(5)", R"({"code":-32600,"id":null})"},
      {R"({"jsonrpc":)", R"({"code":-32700,"id":null})"},
      {"\xff\xfe", R"({"code":-32700,"id":null})"},
  };
  for (const auto& c : cases) {
    h.SendLine(c.line);
    // Waiting for an answer could not prove silence, so the sync ping marks the point by which one
    // would have come.
    auto lines = h.LinesBeforeSync();
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty()) << c.line << " answered " << (lines.empty() ? "" : lines[0].dump());
      continue;
    }
    // Fatal, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u) << c.line;
    Json want = Json::parse(c.want);
    EXPECT_EQ(lines[0]["jsonrpc"], "2.0") << c.line;
    EXPECT_EQ(lines[0]["id"], want["id"]) << c.line;
    if (want.contains("code")) {
      EXPECT_EQ(lines[0]["error"]["code"], want["code"]) << c.line;
      EXPECT_TRUE(lines[0]["error"]["message"].is_string()) << c.line;
    } else {
      EXPECT_EQ(lines[0], want) << c.line;
    }
  }
}

TEST(McpServer, ToolsListOffersWhatTheDawSupports) {
  McpHarness h;
  h.SendLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  Json tools = h.AnswerTo(1)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  // The names are expected in sorted order, although they were registered in another, and vst_tool
  // is absent because the fake DAW lacks its capability.
  EXPECT_EQ(names, (std::vector<std::string>{"broken", "data_only", "echo", "echo_null", "hold", "local_echo",
                                             "needs_x", "scene_tool"}));
  EXPECT_EQ(h.server().ToolCount(), names.size());
  const Json empty = Json::parse(R"({"type":"object","properties":{}})");
  for (const auto& t : tools) {
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    if (t["name"] == "echo" || t["name"] == "echo_null") {
      // Both forms of absent parameters have to reach the host as the same empty object schema.
      EXPECT_EQ(t["inputSchema"], empty);
    }
    if (t["name"] == "needs_x") {
      EXPECT_EQ(t["inputSchema"]["required"], Json::array({"x"}));
      EXPECT_EQ(t["description"], "Needs x");
    }
  }
}

TEST(McpServer, ToolCalls) {
  McpHarness h;
  struct Case {
    std::string params;
    Json want;  // a result, or {"code": n} for a protocol error
  };
  // Absent, null and empty arguments all reach the handler as {}. For needs_x, a missing x and a
  // null x give different messages, since null counts as given but of the wrong type. Failures
  // inside a tool are results with isError; an unknown tool or params that are not an object are
  // protocol errors.
  const std::vector<Case> cases = {
      {R"({"name":"echo"})", Text("{}", false)},
      {R"({"name":"echo","arguments":null})", Text("{}", false)},
      {R"({"name":"echo","arguments":{}})", Text("{}", false)},
      {R"({"name":"echo","arguments":{"a":[1,"<"]}})", Text(R"({"a":[1,"\u003c"]})", false)},
      {R"({"name":"scene_tool","arguments":{}})", Text("{}", false)},
      {R"({"name":"needs_x"})", Text(R"(Tool "needs_x" missing required parameters: x)", true)},
      {R"({"name":"needs_x","arguments":{"x":null}})", Text(R"(Tool "needs_x": x must be an integer, got null)", true)},
      {R"({"name":"needs_x","arguments":{"x":"2"}})",
       Text(R"(Tool "needs_x": x must be an integer, got the string "2")", true)},
      {R"({"name":"needs_x","arguments":{"x":2}})", Text(R"({"x":2})", false)},
      // A tool that ran always has a text "content", even an empty one.
      {R"({"name":"data_only"})", Text("", false)},
      {R"({"name":"broken"})", Text("handler broke", true)},
      {R"({"name":"vst_tool","arguments":{}})", {{"code", -32602}}},
      {R"({"name":"nope"})", {{"code", -32602}}},
      {R"({"arguments":{}})", {{"code", -32602}}},
      {R"([1])", {{"code", -32602}}},
  };
  int id = 100;
  for (const auto& c : cases) {
    h.SendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" + c.params +
               "}");
    Json answer = h.AnswerTo(id++);
    if (c.want.contains("code")) {
      EXPECT_EQ(answer["error"]["code"], c.want["code"]) << c.params;
      // An answer may hold an error or a result, not both.
      EXPECT_FALSE(answer.contains("result")) << c.params;
    } else {
      EXPECT_EQ(answer["result"], c.want) << c.params;
    }
  }

  // The error for a tool not offered here carries the registry's help for the host's model.
  const std::vector<std::pair<std::string, std::string>> unknown = {
      {"vst_tool", R"(Unknown tool: vst_tool. Tool "vst_tool" requires capability "has_vst_bridge" which is not )"
                   "available on the connected DAW."},
      {"echoes", "Unknown tool: echoes. Similar tools: echo, echo_null"},
      {"scene", "Unknown tool: scene. Similar tools: scene_tool"},
      {"zzz", "Unknown tool: zzz"},
  };
  // The registry knows vst_tool, so its message names the missing capability. "echoes" and "scene"
  // are unknown but close to offered tools, and "zzz" resembles none, so nothing is added.
  for (const auto& [name, want] : unknown) {
    h.SendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
               name + R"("}})");
    Json answer = h.AnswerTo(id++);
    EXPECT_EQ(answer["error"]["code"], -32602) << name;
    EXPECT_EQ(answer["error"]["message"], want) << name;
  }

  // Arguments that are not an object are a tool result with the error flag, never a
  // protocol error.
  for (const std::string args : {"[1,2]", "\"text\"", "5", "true"}) {
    h.SendLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":"echo","arguments":)" + args + "}}");
    Json answer = h.AnswerTo(id++);
    ASSERT_TRUE(answer.contains("result")) << args;
    EXPECT_EQ(answer["result"]["isError"], true) << args;
    std::string text = answer["result"]["content"][0]["text"];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The next check wants some text after the prefix.
    EXPECT_EQ(text.rfind("Invalid arguments: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Invalid arguments: ").size()) << text;
  }
}

// Builds the request without its line feed; callers add it through SendLine or by hand when
// batching.
std::string CallLine(const Json& id, const std::string& tool, const Json& args = Json::object()) {
  return WriteJson(
      {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}});
}

// Calls that wait on something run on threads of their own: the reading goes on, pings and
// local calls are answered meanwhile, and a cancellation reaches the waiting call.
TEST(McpServer, ReadingGoesOnWhileCallsWait) {
  McpHarness h;
  h.SendLine(CallLine(1, "hold"));
  // Once the call is inside its handler it occupies its thread, so the answers that follow must
  // come from another one.
  h.gate().WaitHeld(1);
  h.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(h.AnswerTo(2), Json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  // The call is answered while id 1 still waits, which shows that local calls run on the reading
  // thread.
  h.SendLine(CallLine(3, "local_echo", {{"n", 3}}));
  EXPECT_EQ(h.AnswerTo(3)["result"], Text(R"({"n":3})", false));
  // The requestId is the number 1, as in the request; the string "1" would not match the in-flight
  // key.
  h.SendLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  // The gate was never opened, so this text can come only from the cancelled context. The
  // cancelled call still gets an ordinary answer, without isError.
  EXPECT_EQ(h.AnswerTo(1)["result"], Text("cancelled", false));
}

// More waiting calls than threads: the extra ones wait their turn while the reader still
// answers, and every call is answered once the calls can end.
TEST(McpServer, CallsBeyondTheThreadsQueue) {
  McpHarness h;
  // With 9 threads this makes 12 calls, with ids 0 to 11.
  const int calls = static_cast<int>(Server::kMaxThreads) + 3;
  for (int i = 0; i < calls; ++i) h.SendLine(CallLine(i, "hold"));
  // One of the 9 threads stays the reader, so 8 calls can be held at once and the other 4 have to
  // queue.
  h.gate().WaitHeld(static_cast<int>(Server::kMaxThreads) - 1);
  // The ping comes after all 12 calls in the input, so its answer shows that the reader got past
  // them, and the empty list that none ended early.
  EXPECT_TRUE(h.LinesBeforeSync().empty());
  h.gate().Open();
  std::set<int> answered;
  for (int i = 0; i < calls; ++i) {
    auto line = h.ReadLine();
    ASSERT_TRUE(line) << "answers so far: " << answered.size();
    Json j = Json::parse(*line);
    EXPECT_EQ(j["result"], Text("released", false));
    // A set, because the calls finish in no fixed order. Its final size shows that no id was
    // answered twice in place of another.
    answered.insert(j["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(calls));
}

// Calls run where they were read keep the order of their requests, around calls that run
// elsewhere.
TEST(McpServer, LocalCallsAnswerInRequestOrder) {
  McpHarness h;
  std::string batch;
  // Ids 5, 15, 25 and 35 go to "echo" and force the reading to change threads; the other 36 are
  // answered by whichever thread is reading.
  for (int i = 0; i < 40; ++i) batch += CallLine(i, i % 10 == 5 ? "echo" : "local_echo", {{"i", i}}) + "\n";
  // Sent in one piece, so a single read can bring many lines and the buffered rest has to survive
  // each change of reader.
  h.Send(batch);
  std::vector<int> local_order;
  std::set<int> answered;
  while (answered.size() < 40) {
    auto line = h.ReadLine();
    ASSERT_TRUE(line);
    Json j = Json::parse(*line);
    int id = j["id"].get<int>();
    EXPECT_EQ(j["result"], Text(WriteJson({{"i", id}}), false));
    answered.insert(id);
    // Answers to "echo" may land anywhere among the others, so they are kept out of the order
    // check.
    if (id % 10 != 5) local_order.push_back(id);
  }
  // The order holds because the reader finishes a local call before it takes the next line, and a
  // new reader starts where the last one stopped.
  EXPECT_TRUE(std::is_sorted(local_order.begin(), local_order.end()));
}

TEST(McpServer, InputEndsAndCancellation) {
  {
    // A last line without its newline is still served before the session ends.
    McpHarness h;
    h.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    h.CloseInput();
    // If no line comes, the text "null" parses to a JSON null and the comparison fails cleanly
    // instead of throwing.
    EXPECT_EQ(Json::parse(h.ReadLine().value_or("null")), Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
    EXPECT_TRUE(h.Finish().ok());
    // Finish has joined the serving thread, which closed the output, so this sees the end at once.
    EXPECT_FALSE(h.ReadLine());
  }
  {
    McpHarness h;
    // The input stays open here, so it is the regular check of the context between polls that ends
    // the run, and the cancellation comes back as an error.
    h.Cancel();
    Status served = h.Finish();
    ASSERT_FALSE(served.ok());
    EXPECT_EQ(served.error().kind(), Error::Kind::kCanceled);
  }
}

TEST(McpServer, OverlongLineIsRefusedAndServingGoesOn) {
  McpHarness h;
  // The line is far larger than a pipe holds, so it is written from a second thread while this one
  // waits for the refusal.
  std::thread writer([&h] {
    // 16 bytes over the limit and no line feed yet. Whether the server notices before or after the
    // line's end arrives depends on how the reads fall, but both ways give one refusal.
    h.Send(std::string(8 * 1024 * 1024 + 16, 'x'));
    // Continues the same line; its line feed is where the server stops skipping and takes input
    // again.
    h.SendLine(R"(","still part of the long line"})");
    h.SendLine(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  });
  auto first = h.ReadLine();
  // Joined before the fatal check: an early return with the thread still joinable would terminate
  // the program.
  writer.join();
  ASSERT_TRUE(first);
  Json refused = Json::parse(*first);
  EXPECT_EQ(refused["error"]["code"], -32600);
  EXPECT_EQ(h.AnswerTo(2), Json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  EXPECT_TRUE(h.LinesBeforeSync().empty()) << "the rest of the long line is dropped, not parsed";
}

}  // namespace
}  // namespace velarion::mcp
