#pragma once
// The JSON-lines channel: one request per line, {"id":…,"cmd":"…","args":{…}}, answered
// with {"id":…,"ok":…} or {"id":…,"err":"…"}; a line that is not a request gets
// {"id":null,"err":"invalid request: …"}.

#include <functional>
#include <string>

#include "commands/dispatcher.h"

namespace velarion::desktop {

// Longer lines are refused whole.
inline constexpr size_t kMaxRequestLine = 1 << 20;

// Reads one request line and hands it to the dispatcher; answers go to `write_line`.
void HandleRequestLine(Dispatcher& dispatcher, const std::string& line,
                       const std::function<void(const std::string&)>& write_line);

// The answer line for a result.
std::string AnswerLine(const Json& id, const Result<Json>& result);

// Splits a byte stream into lines, refusing over-long ones.
class LineSplitter {
 public:
  // Calls `on_line` for each whole line and `on_too_long` once per over-long line.
  void Feed(const char* data, size_t size, const std::function<void(std::string)>& on_line,
            const std::function<void()>& on_too_long);
  // A last line without a newline, at end of input.
  void Finish(const std::function<void(std::string)>& on_line);

 private:
  std::string buf_;
  bool discarding_ = false;
};

// Serves the channel on standard input and output until end of input or until `stop_fd`
// turns readable (SIGINT or SIGTERM), then stops the engine and returns the exit status (0).
class Shell;
int RunHeadless(Shell& shell, int stop_fd);

}  // namespace velarion::desktop
