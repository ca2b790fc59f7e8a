#pragma once
// The JSON-lines channel: one request per line, {"id":…,"cmd":"…","args":{…}}, answered
// with {"id":…,"ok":…} or {"id":…,"err":"…"}; a line that is not a request gets
// {"id":null,"err":"invalid request: …"}.

#include <functional>
#include <optional>
#include <string>

#include "commands/dispatcher.h"

namespace velarion::desktop {

// Longer lines are refused whole.
inline constexpr size_t kMaxRequestLine = 1 << 20;

// Reads one request line and hands it to the dispatcher; answers go to `write_line`. A
// request that `refusal` names a reason for is answered with that text instead.
void HandleRequestLine(Dispatcher& dispatcher, const std::string& line,
                       const std::function<void(const std::string&)>& write_line,
                       const std::function<std::optional<std::string>()>& refusal = nullptr);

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

// Writes one answer line to standard output whole, from any thread.
void WriteAnswerLine(const std::string& line);

// The one reader of the channel, for the headless shell and the window alike: reads `in_fd`
// until end of input (a last line without its newline is still a request) or until
// `stop_fd`, when not -1, turns readable. Each line goes to `on_line`; an over-long line is
// answered here.
void ReadRequestLines(int in_fd, int stop_fd, const std::function<void(std::string)>& on_line);

// Serves the channel on standard input and output until end of input or until `stop_fd`
// turns readable (SIGINT or SIGTERM), then stops the engine and returns the exit status (0).
class Shell;
int RunHeadless(Shell& shell, int stop_fd);

}  // namespace velarion::desktop
