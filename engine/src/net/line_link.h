#pragma once
// One JSON-lines link over a Stream: whole writes, bounded line reads, and a look at what
// the peer sent unasked. Each DAW's own rules (waits, retries, ids, chunking) stay in its
// adapter; this holds only what every line link shares.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.h"

namespace velarion::net {

class LineLink {
 public:
  // What the end of the stream does to bytes that never got their line feed.
  enum class LastLine { kHandOut, kDrop };
  // `max_line` is the longest line accepted, without its line feed.
  LineLink(std::unique_ptr<Stream> stream, size_t max_line, LastLine last_line = LastLine::kHandOut);

  Stream& stream() { return *stream_; }
  size_t max_line() const { return max_line_; }

  // Writes every byte or fails; `written` (optional) tells how many went out.
  Status WriteAll(const ContextPtr& ctx, std::string_view data, Clock::time_point deadline, size_t* written = nullptr);

  // One line without its line feed (and a carriage return before it). End of stream
  // before any byte is an error of kind kClosed; bytes without a line feed before the end
  // are the last line (or, with LastLine::kDrop, the same kClosed error). A line longer than max_line fails with "line
  // too long".
  Result<std::string> ReadLine(const ContextPtr& ctx, Clock::time_point deadline);

  // True once the peer closed its side.
  bool peer_closed() const { return eof_; }

  // What the peer sent that nobody has read yet, taken without blocking: complete lines,
  // and whether anything leaves the link in doubt (an unfinished line, the peer's close,
  // more than a few lines' worth). A reply to a command written after this can only be
  // a reply to that command when `in_step` holds.
  struct Waiting {
    std::vector<std::string> lines;
    size_t partial_bytes = 0;  // of a line not yet finished
    bool closed = false;       // the peer closed its side
    bool in_step() const { return partial_bytes == 0 && !closed; }
  };
  Result<Waiting> TakeWaiting();

 private:
  // Moves complete lines out of the buffer into `out`.
  void SplitLines(std::vector<std::string>& out);

  std::unique_ptr<Stream> stream_;
  const size_t max_line_;
  const LastLine last_line_;
  std::string buf_;     // bytes received and not yet handed out
  size_t scanned_ = 0;  // prefix of buf_ known to hold no line feed
  bool eof_ = false;
};

}  // namespace velarion::net
