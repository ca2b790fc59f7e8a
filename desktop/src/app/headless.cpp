/*
 * Serves commands as lines of JSON: bytes are polled and split into lines, each line is checked
 * and turned into a call for the dispatcher, and its result goes out as a line with the request's
 * id. Answers can come from another thread than the reader's, so writes share one lock. The shell
 * must be started before the first line is read, since the dispatcher does not exist until then.
 */
#include "app/headless.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "app/shell.h"

namespace velarion::desktop {
namespace {

// The id is null even where one could be read: {"id":5} without a cmd is answered with a null id.
std::string InvalidRequest(const std::string& reason) {
  return AnswerLine(Json(nullptr), Fail("invalid request: " + reason));
}

}  // namespace

void WriteAnswerLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  // The newline is joined on and the lock held until the last byte is out, because write may take
  // only part of the line and another answer could land in between.
  std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(1, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A reader that went away loses its answers; the shell goes on.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string AnswerLine(const Json& id, const Result<Json>& result) {
  Json line = Json::object();
  line["id"] = id;
  if (result) {
    line["ok"] = *result;
  } else {
    line["err"] = result.error();
  }
  // Without indentation the answer stays on one line, and bytes that are not UTF-8 are replaced
  // where dump would otherwise throw.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void HandleRequestLine(Dispatcher& dispatcher, const std::string& raw,
                       const std::function<void(const std::string&)>& write_line,
                       const std::function<std::optional<std::string>()>& refusal) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!IsValidUtf8(line)) return write_line(InvalidRequest("stream did not contain valid UTF-8"));
  auto doc = ReadJson(line, ReadOptions{.reject_duplicate_keys = true});
  if (!doc) return write_line(InvalidRequest(doc.error()));
  const Json& request = doc->value;
  if (!request.is_object()) return write_line(InvalidRequest(InvalidType(request, "struct Request")));
  if (!request.contains("id")) return write_line(InvalidRequest("missing field `id`"));
  if (!request.contains("cmd")) return write_line(InvalidRequest("missing field `cmd`"));
  if (!request["cmd"].is_string()) return write_line(InvalidRequest(InvalidType(request["cmd"], "a string")));
  // Asked only once the request is known to be well formed, so the refusal can carry its id.
  if (refusal) {
    if (auto why = refusal()) return write_line(AnswerLine(request["id"], Fail(*why)));
  }
  Invocation call;
  call.name = request["cmd"].get<std::string>();
  if (request.contains("args")) {
    call.args = request["args"];
    // Anything but an object stands for a call whose arguments aren't named values.
    call.bytes_payload = !call.args.is_object();
  }
  // Copied into the callback, which may run after this function and its parsed document are gone.
  Json id = request["id"];
  dispatcher.Invoke(std::move(call), [id, write_line](Result<Json> result) { write_line(AnswerLine(id, result)); });
}

void LineSplitter::Feed(const char* data, size_t size, const std::function<void(std::string)>& on_line,
                        const std::function<void()>& on_too_long) {
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\n') {
      if (discarding_) {
        discarding_ = false;
      } else {
        on_line(std::move(buf_));
      }
      // A moved-from string has no promised content, so it is emptied before the next line.
      buf_.clear();
      continue;
    }
    if (discarding_) continue;
    buf_ += c;
    // A line of 1048576 bytes still passes; the next byte drops it, reports it at once and skips
    // the rest up to the newline.
    if (buf_.size() > kMaxRequestLine) {
      buf_.clear();
      discarding_ = true;
      on_too_long();
    }
  }
}

void LineSplitter::Finish(const std::function<void(std::string)>& on_line) {
  if (!discarding_ && !buf_.empty()) on_line(std::move(buf_));
  buf_.clear();
  discarding_ = false;
}

void ReadRequestLines(int in_fd, int stop_fd, const std::function<void(std::string)>& on_line) {
  LineSplitter splitter;
  auto on_too_long = [] { WriteAnswerLine(InvalidRequest("line longer than 1048576 bytes")); };
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the input, so a stop wins over waiting requests, and a half-read line is
    // dropped.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN)) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = read(in_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        splitter.Finish(on_line);
        break;
      }
      splitter.Feed(buf, static_cast<size_t>(n), on_line, on_too_long);
    }
  }
}

int RunHeadless(Shell& shell, int stop_fd) {
  shell.Start();
  Dispatcher& dispatcher = shell.dispatcher();
  ReadRequestLines(0, stop_fd, [&](std::string line) { HandleRequestLine(dispatcher, line, WriteAnswerLine); });
  shell.Shutdown();
  return 0;
}

}  // namespace velarion::desktop
