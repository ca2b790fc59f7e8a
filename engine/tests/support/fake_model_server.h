#pragma once
// A stand-in for a model service: a small HTTP/1.1 server on 127.0.0.1 that records every
// request and answers each from a script. It only serves bytes, so the same server plays
// the cloud's Anthropic-format route, the OpenAI chat-completions routes and a local
// Ollama server; the builders below write each format's event text.
//
// Each reply is a status, headers and a body given as chunks with optional pauses before
// them, so a test can stream events slowly; a reply can also hold the connection open
// after its chunks until the client goes away. Bodies are delimited by closing the
// connection ("Connection: close"), as a streamed reply of unknown length is.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velarion::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  // The body parsed as JSON (discarded value on a syntax error).
  nlohmann::json Json() const;
};

struct ScriptedReply {
  struct Chunk {
    std::string data;
    std::chrono::milliseconds delay{0};  // pause before this chunk is written
  };

  int status = 200;
  // Pause before the status line; a long one plays a server that never answers (the wait
  // ends early when the client leaves or the server stops).
  std::chrono::milliseconds head_delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Chunk> chunks;
  // After the chunks, keep the connection open until the client closes it or the server
  // stops, instead of ending the body.
  bool hang = false;

  // An event stream: each event text is one chunk, written `delay` after the previous one.
  static ScriptedReply Sse(std::vector<std::string> events, std::chrono::milliseconds delay = {});
  // A JSON body with the given status.
  static ScriptedReply Json(int status, std::string body);
  // Headers of an event stream, then nothing until the client leaves.
  static ScriptedReply Hang();
};

class FakeModelServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "/api/v1/chat/stream") const;

  // Replies are used in the order queued; with the queue empty the handler answers, and
  // without a handler the server answers 500.
  void Enqueue(ScriptedReply reply);
  void SetHandler(Handler handler);
  // Requests with this method and path (query included) are answered by `handler`
  // before the queue is looked at, so a fixed endpoint such as Ollama's model list does
  // not use up the replies queued for the chat route.
  void Route(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> Requests() const;
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Connections whose client went away before the reply was complete (an aborted stream).
  size_t ClientAborts() const;
  bool WaitForClientAborts(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Connections whose handling has finished, however it ended.
  size_t FinishedConnections() const;
  bool WaitForFinishedConnections(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void Accept();
  void Serve(int fd);
  std::optional<RecordedRequest> ReadRequest(int fd);
  ScriptedReply NextReply(const RecordedRequest& request);
  // Waits up to `delay` for the client to leave or the server to stop; false if either did.
  bool StayConnected(int fd, std::chrono::milliseconds delay);
  bool WriteAll(int fd, std::string_view data);

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<ScriptedReply> queue_;
  size_t next_ = 0;
  Handler handler_;
  struct RouteEntry {
    std::string method, path;
    Handler handler;
  };
  std::vector<RouteEntry> routes_;
  std::vector<RecordedRequest> requests_;
  size_t client_aborts_ = 0;
  size_t finished_ = 0;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Event text in the Anthropic streaming format, each ending with its blank line.
namespace anthropic_sse {
std::string Event(std::string_view name, const nlohmann::json& data);
std::string MessageStart(std::string_view model = "claude-test");
std::string TextBlockStart(int index);
std::string ToolUseStart(int index, std::string_view id, std::string_view name);
std::string TextDelta(int index, std::string_view text);
std::string InputJsonDelta(int index, std::string_view partial_json);
std::string BlockStop(int index);
std::string MessageDelta(std::string_view stop_reason = "end_turn");
std::string MessageStop();
std::string VelarionMeta(std::string_view model, std::string_view intent, bool gateway);
std::string Done();
}  // namespace anthropic_sse

// Event text in the OpenAI chat-completions streaming format, each ending with its blank
// line. Empty ids, names and arguments are left out of a tool-call fragment, as servers
// do after a call's first fragment.
namespace openai_sse {
std::string Data(const nlohmann::json& chunk);
std::string Event(std::string_view name, const nlohmann::json& data);
std::string TextDelta(std::string_view text, std::string_view model = "gpt-test");
std::string ToolCallDelta(int index, std::string_view id, std::string_view name, std::string_view arguments);
// The last chunk of a reply: an empty delta with its finish reason.
std::string Finish(std::string_view reason = "stop", std::string_view model = "gpt-test");
std::string ErrorChunk(std::string_view message);
std::string VelarionMeta(std::string_view model, std::string_view intent, bool gateway);
std::string Done();
}  // namespace openai_sse

// Replies of Ollama's native API.
namespace ollama_api {
// One entry of the /api/tags list, with the members a real server adds.
nlohmann::json Model(std::string_view name, int64_t size, std::string_view modified_at);
// The /api/tags reply holding `models` (a JSON array).
ScriptedReply Tags(nlohmann::json models);
}  // namespace ollama_api

}  // namespace velarion::testing
