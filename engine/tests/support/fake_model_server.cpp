/*
 * Runs an HTTP server on the loopback address for tests: one thread accepts, and each connection
 * gets its own thread, which reads one request, records it, picks a reply and writes it chunk by
 * chunk. Recorded requests, routes, the reply queue and the counters are shared between those
 * threads and the test under mu_, and cv_ wakes a test waiting for a count. A byte left in the
 * wake_ pipe ends the blocking polls at shutdown. The namespaces at the end are stateless builders
 * for the event texts and JSON bodies that go into replies.
 */
#include "support/fake_model_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace velarion::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, so each char goes through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result is a view into the caller's buffer, so ReadRequest copies it into a string before
// keeping it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A status not listed still gets a non-empty phrase, so a test can script any number.
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 418:
      return "I'm a teapot";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// The false argument turns parse exceptions off, so a malformed body shows up as is_discarded() on
// the result.
nlohmann::json RecordedRequest::Json() const { return nlohmann::json::parse(body, nullptr, false); }

ScriptedReply ScriptedReply::Sse(std::vector<std::string> events, std::chrono::milliseconds delay) {
  ScriptedReply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  // The pause also comes before the first event: three events with a 20 ms delay take about 60 ms
  // in all.
  for (auto& e : events) r.chunks.push_back({std::move(e), delay});
  return r;
}

ScriptedReply ScriptedReply::Json(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.chunks.push_back({std::move(body), {}});
  return r;
}

ScriptedReply ScriptedReply::Hang() {
  ScriptedReply r = Sse({});
  r.hang = true;
  return r;
}

FakeModelServer::FakeModelServer() {
  // Close-on-exec keeps the socket out of programs the test process starts, which could otherwise
  // hold the port open.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide;
  // getsockname below reads back which one it chose.
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because Accept uses both listen_fd_ and wake_ from its first poll.
  acceptor_ = std::thread([this] { Accept(); });
}

FakeModelServer::~FakeModelServer() {
  // Set before the pipe is written, so a connection thread woken by the pipe already sees
  // stopping_ and does not count the shutdown as a client abort.
  stopping_ = true;
  (void)!::write(wake_[1], "x", 1);
  // The acceptor is joined first; after that nothing can add to connections_.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out under the lock but joined without it, since each one takes mu_ at
    // its end to count itself finished and would otherwise deadlock with this join.
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeModelServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeModelServer::Enqueue(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeModelServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeModelServer::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

std::vector<RecordedRequest> FakeModelServer::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can inspect it while connections go on recording.
  return requests_;
}

bool FakeModelServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count runs from the server's construction, not from this call: with two requests already
  // recorded, waiting for 2 returns at once and waiting for 3 waits for the next one. The result
  // is false on timeout.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

size_t FakeModelServer::ClientAborts() const {
  std::lock_guard lock(mu_);
  return client_aborts_;
}

bool FakeModelServer::WaitForClientAborts(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return client_aborts_ >= count; });
}

size_t FakeModelServer::FinishedConnections() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool FakeModelServer::WaitForFinishedConnections(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return finished_ >= count; });
}

void FakeModelServer::Accept() {
  while (!stopping_) {
    // Polling the pipe beside the socket is what lets the destructor interrupt an otherwise
    // endless wait.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held while the thread is stored, so the destructor and this loop never touch connections_
    // together. The new thread takes the same lock only after serving.
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
      std::lock_guard l(mu_);
      // Counted after the close, so once WaitForFinishedConnections returns true, the counted
      // sockets are closed and their requests and aborts are already recorded.
      ++finished_;
      cv_.notify_all();
    });
  }
}

// Collects bytes until the head and the whole body are in the buffer. Returns nullopt when the
// client closes early, the read fails or the server stops; Serve then records no request and
// counts no abort.
std::optional<RecordedRequest> FakeModelServer::ReadRequest(int fd) {
  std::string buffer;
  char chunk[65536];
  size_t head_end = std::string::npos;
  size_t body_length = 0;
  RecordedRequest request;
  for (;;) {
    if (head_end == std::string::npos) {
      // Searches the whole buffer again after each read, so a blank line split across two reads is
      // still found.
      head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string_view head(buffer.data(), head_end);
        size_t line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        size_t sp1 = request_line.find(' ');
        size_t sp2 = request_line.find(' ', sp1 + 1);
        request.method = std::string(request_line.substr(0, sp1));
        // For "GET /api/tags HTTP/1.1" the spaces are at 3 and 13, so the path is the 9 characters
        // from index 4.
        request.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        // line_end is the line break before the header being read and next the one after it. The
        // head stops short of the blank line, so the last header has no break after it and next
        // becomes npos, which ends the loop.
        while (line_end != std::string_view::npos && line_end < head.size()) {
          size_t next = head.find("\r\n", line_end + 2);
          std::string_view line =
              head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
          size_t colon = line.find(':');
          if (colon != std::string_view::npos) {
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
          }
          line_end = next;
        }
        if (auto length = request.Header("Content-Length")) body_length = std::stoul(*length);
      }
    }
    // The 4 is the blank line's "\r\n\r\n": a 40-byte head with Content-Length 5 needs 49 bytes.
    // Without that header the body is empty.
    if (head_end != std::string::npos && buffer.size() >= head_end + 4 + body_length) {
      request.body = buffer.substr(head_end + 4, body_length);
      return request;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0) continue;
    // The wake byte is never read, so the pipe stays readable and the one write ends every
    // thread's poll.
    if (fds[1].revents) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Tries the routes, then the queue, then the general handler, then a 500. Handlers are copied out
// and called without mu_, so they may call the server's own locking methods, and a slow one does
// not block other connections.
ScriptedReply FakeModelServer::NextReply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    for (const auto& route : routes_) {
      if (route.method == request.method && route.path == request.path) {
        handler = route.handler;
        // The first route registered for a method and path wins over later ones.
        break;
      }
    }
  }
  if (handler) return handler(request);
  {
    std::lock_guard lock(mu_);
    // Replies stay in queue_ and next_ moves past them, so one enqueued after the queue ran dry is
    // still served next.
    if (next_ < queue_.size()) return queue_[next_++];
    handler = handler_;
  }
  if (handler) return handler(request);
  return ScriptedReply::Json(500, R"({"error":{"message":"no reply scripted"}})");
}

// A negative delay means no time limit: only the client leaving or the server stopping ends the
// wait, and the result is then false.
bool FakeModelServer::StayConnected(int fd, std::chrono::milliseconds delay) {
  auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 && delay.count() >= 0) return true;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, delay.count() < 0 ? -1 : static_cast<int>(left.count()));
    if (rc < 0) continue;
    if (rc == 0) return true;
    if (fds[1].revents) return false;
    if (fds[0].revents & (POLLHUP | POLLERR)) return false;
    // Readable can mean either more bytes or a closed connection. Bytes are read and thrown away,
    // or poll would return at once each time round; a read of 0 means the client closed its side.
    if (fds[0].revents & POLLIN) {
      char c[512];
      ssize_t n = ::recv(fd, c, sizeof c, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    }
  }
}

bool FakeModelServer::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a departed client into an error return, where SIGPIPE would by
    // default end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the data, so the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void FakeModelServer::Serve(int fd) {
  auto request = ReadRequest(fd);
  if (!request) return;
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply is chosen, so a test can wait for a request and act while its
    // reply is still held back.
    requests_.push_back(*request);
  }
  cv_.notify_all();
  ScriptedReply reply = NextReply(*request);
  if (reply.head_delay.count() > 0 && !StayConnected(fd, reply.head_delay)) {
    if (!stopping_) {
      std::lock_guard lock(mu_);
      ++client_aborts_;
      cv_.notify_all();
    }
    return;
  }

  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  // complete turns false at the first failed write or interrupted pause; the remaining chunks are
  // then skipped and the connection counts as aborted below.
  bool complete = WriteAll(fd, head);
  for (const auto& chunk : reply.chunks) {
    if (!complete) break;
    if (chunk.delay.count() > 0 && !StayConnected(fd, chunk.delay)) complete = false;
    if (complete && !chunk.data.empty()) complete = WriteAll(fd, chunk.data);
  }
  if (complete && reply.hang) {
    // This wait ends only by the client leaving or the server stopping, so a hanging reply is
    // never complete.
    StayConnected(fd, std::chrono::milliseconds(-1));
    complete = false;
  }
  // A reply cut short by the server's own shutdown is not the client's doing and is left out of
  // the count.
  if (!complete && !stopping_) {
    std::lock_guard lock(mu_);
    ++client_aborts_;
    cv_.notify_all();
  }
}

namespace anthropic_sse {

std::string Event(std::string_view name, const nlohmann::json& data) {
  // dump() without an indent escapes line breaks inside strings, so the JSON stays on one data
  // line and the blank line after it ends the event.
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

std::string MessageStart(std::string_view model) {
  return Event("message_start", {{"type", "message_start"},
                                 {"message",
                                  {{"id", "msg_test"},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"model", model},
                                   {"content", nlohmann::json::array()}}}});
}

std::string TextBlockStart(int index) {
  return Event(
      "content_block_start",
      {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
}

// The block opens with an empty input object; a test sends the arguments afterwards through
// InputJsonDelta with the same index.
std::string ToolUseStart(int index, std::string_view id, std::string_view name) {
  return Event(
      "content_block_start",
      {{"type", "content_block_start"},
       {"index", index},
       {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", nlohmann::json::object()}}}});
}

std::string TextDelta(int index, std::string_view text) {
  return Event(
      "content_block_delta",
      {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

// The fragment travels as a JSON string, so it need not be valid JSON alone: {"a": can go in one
// event and 1} in the next.
std::string InputJsonDelta(int index, std::string_view partial_json) {
  return Event("content_block_delta", {{"type", "content_block_delta"},
                                       {"index", index},
                                       {"delta", {{"type", "input_json_delta"}, {"partial_json", partial_json}}}});
}

std::string BlockStop(int index) {
  return Event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
}

std::string MessageDelta(std::string_view stop_reason) {
  return Event("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", 1}}}});
}

std::string MessageStop() { return Event("message_stop", {{"type", "message_stop"}}); }

// Unlike the other events here, the data has no "type" member; only the event line names it.
std::string VelarionMeta(std::string_view model, std::string_view intent, bool gateway) {
  return Event("velarion_meta", {{"model", model}, {"intent", intent}, {"gateway", gateway}});
}

std::string Done() { return "data: [DONE]\n\n"; }

}  // namespace anthropic_sse

namespace openai_sse {

std::string Data(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

std::string Event(std::string_view name, const nlohmann::json& data) {
  return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

namespace {
// finish_reason is a json value so that callers can pass null while the reply goes on and a string
// in the last chunk. The fixed id and time keep the text the same from run to run.
nlohmann::json ChunkWith(const nlohmann::json& delta, const nlohmann::json& finish_reason, std::string_view model) {
  return {{"id", "chatcmpl-test"},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000},
          {"model", model},
          {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
}
}  // namespace

std::string TextDelta(std::string_view text, std::string_view model) {
  return Data(ChunkWith({{"role", "assistant"}, {"content", text}}, nullptr, model));
}

// A call's first fragment passes id and name; later ones pass only the same index and more
// arguments. With index 0, empty id and name and arguments "{}", the call holds just index 0 and
// function.arguments.
std::string ToolCallDelta(int index, std::string_view id, std::string_view name, std::string_view arguments) {
  nlohmann::json call = {{"index", index}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  // Starts as an explicit object, so "function" is {} and not null when both name and arguments
  // are empty.
  nlohmann::json function = nlohmann::json::object();
  if (!name.empty()) function["name"] = name;
  if (!arguments.empty()) function["arguments"] = arguments;
  call["function"] = function;
  return Data(ChunkWith({{"tool_calls", nlohmann::json::array({call})}}, nullptr, "gpt-test"));
}

std::string Finish(std::string_view reason, std::string_view model) {
  nlohmann::json chunk = ChunkWith(nlohmann::json::object(), reason, model);
  // Fixed token counts that a test can compare against; the total is 10 + 5.
  chunk["usage"] = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  return Data(chunk);
}

// The chunk carries an error member and no choices, and it is sent as ordinary stream data, so the
// HTTP status is whatever the reply holding it says.
std::string ErrorChunk(std::string_view message) { return Data({{"error", {{"message", message}}}}); }

std::string VelarionMeta(std::string_view model, std::string_view intent, bool gateway) {
  return Event("velarion_meta", {{"model", model}, {"intent", intent}, {"gateway", gateway}});
}

std::string Done() { return "data: [DONE]\n\n"; }

}  // namespace openai_sse

namespace ollama_api {

// The one name fills both "name" and "model"; the digest and details are the same for every entry,
// so tests can vary only name, size and time.
nlohmann::json Model(std::string_view name, int64_t size, std::string_view modified_at) {
  return {{"name", name},
          {"model", name},
          {"modified_at", modified_at},
          {"size", size},
          {"digest", "sha256:0123456789abcdef"},
          {"details", {{"format", "gguf"}, {"family", "qwen3"}, {"parameter_size", "14.8B"}}}};
}

ScriptedReply Tags(nlohmann::json models) {
  return ScriptedReply::Json(200, nlohmann::json({{"models", std::move(models)}}).dump());
}

}  // namespace ollama_api

}  // namespace velarion::testing
