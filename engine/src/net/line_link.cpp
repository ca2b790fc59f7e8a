#include "net/line_link.h"

#include <algorithm>

namespace velarion::net {
namespace {

void TrimCR(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

LineLink::LineLink(std::unique_ptr<Stream> stream, size_t max_line, LastLine last_line)
    : stream_(std::move(stream)), max_line_(max_line), last_line_(last_line) {}

Status LineLink::WriteAll(const ContextPtr& ctx, std::string_view data, Clock::time_point deadline, size_t* written) {
  size_t off = 0;
  if (written) *written = 0;
  while (off < data.size()) {
    auto n = stream_->Write(ctx, data.data() + off, data.size() - off, deadline);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("short write");
    off += *n;
    if (written) *written = off;
  }
  return Status::Ok();
}

Result<std::string> LineLink::ReadLine(const ContextPtr& ctx, Clock::time_point deadline) {
  for (;;) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl > max_line_) break;
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      TrimCR(line);
      return line;
    }
    scanned_ = buf_.size();
    if (buf_.size() > max_line_) break;
    if (eof_) {
      if (buf_.empty() || last_line_ == LastLine::kDrop) return Error("connection closed", Error::Kind::kClosed);
      // The peer closed after a last line without its line feed: hand it out as it is.
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      TrimCR(line);
      return line;
    }
    // Never buffer more than one line's worth: an endless line must not grow memory.
    char chunk[65536];
    size_t room = std::min(sizeof chunk, max_line_ + 1 - buf_.size());
    auto n = stream_->Read(ctx, chunk, room, deadline);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
  return Error("line too long");
}

void LineLink::SplitLines(std::vector<std::string>& out) {
  size_t nl;
  while ((nl = buf_.find('\n')) != std::string::npos) {
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    TrimCR(line);
    out.push_back(std::move(line));
  }
  scanned_ = buf_.size();
}

Result<LineLink::Waiting> LineLink::TakeWaiting() {
  Waiting waiting;
  SplitLines(waiting.lines);
  // A peer that keeps talking unasked is not one to trust with the next reply: stop after
  // a bounded amount and call the link out of step.
  size_t budget = max_line_ + 1;
  char chunk[65536];
  while (!eof_ && budget > 0) {
    auto n = stream_->ReadWaiting(chunk, std::min(sizeof chunk, budget));
    if (!n.ok()) {
      if (n.error().kind() != Error::Kind::kClosed) return n.error();
      eof_ = true;
      break;
    }
    if (*n == 0) break;
    budget -= *n;
    buf_.append(chunk, *n);
    SplitLines(waiting.lines);
    if (budget == 0) waiting.partial_bytes = std::max<size_t>(buf_.size(), 1);
  }
  if (!buf_.empty()) waiting.partial_bytes = buf_.size();
  waiting.closed = eof_;
  // Whatever was waiting is now accounted for; the next read starts on fresh bytes.
  buf_.clear();
  scanned_ = 0;
  return waiting;
}

}  // namespace velarion::net
