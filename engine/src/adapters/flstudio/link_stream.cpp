/*
 * Carries newline-ended text over one socket, with a deadline on each dial, write and line read.
 * Bytes read past a newline stay in buffer_ for the next ReadLine, and skipping_ remembers between
 * calls that the rest of an over-long line must still be dropped. Unusable belongs in the idle
 * time between exchanges, since it consumes whatever is waiting.
 */
#include "adapters/flstudio/link_stream.h"

namespace velarion::adapters::flstudio {
namespace {

// A socket error ends the stream for good; the links treat it as the peer's close.
Error Closed(Error err) {
  if (err.kind() == Error::Kind::kGeneric) return Error(err.text(), Error::Kind::kClosed);
  return err;
}

}  // namespace

// The earlier limit wins: a 5 s timeout under a context with 2 s left gives 2 s. A null context
// leaves only the timeout.
Clock::time_point DeadlineFor(const ContextPtr& ctx, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  if (ctx) {
    if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;
  }
  return deadline;
}

std::string LinkStream::Address(const std::string& host, int port) { return net::JoinHostPort(host, port); }

LinkStream::LinkStream(std::unique_ptr<net::SocketStream> stream, std::string address)
    : stream_(std::move(stream)), address_(std::move(address)) {}

LinkStream::~LinkStream() = default;

Result<std::unique_ptr<LinkStream>> LinkStream::Dial(const ContextPtr& ctx, const std::string& host, int port,
                                                     Clock::duration timeout) {
  auto stream = net::SocketStream::Dial(host, port, DeadlineFor(ctx, timeout), ctx, net::ErrnoStyle::kAsIs);
  if (!stream.ok()) return stream.error();
  return std::unique_ptr<LinkStream>(new LinkStream(std::move(*stream), Address(host, port)));
}

Status LinkStream::WriteAll(const ContextPtr& ctx, std::string_view data, Clock::duration timeout) {
  // Set once, so partial writes do not extend it. After a failure, part of the data may already
  // have been sent.
  auto deadline = DeadlineFor(ctx, timeout);
  size_t off = 0;
  while (off < data.size()) {
    auto n = stream_->Write(ctx, data.data() + off, data.size() - off, deadline);
    if (!n.ok()) return Closed(n.error());
    off += *n;
  }
  return Status::Ok();
}

Result<std::string> LinkStream::ReadLine(const ContextPtr& ctx, Clock::duration timeout, size_t max_line) {
  auto deadline = DeadlineFor(ctx, timeout);
  for (;;) {
    size_t nl = buffer_.find('\n');
    // Drops the tail of a line already reported as too long. Whatever follows its newline is
    // scanned afresh.
    if (skipping_) {
      if (nl == std::string::npos) {
        buffer_.clear();
      } else {
        buffer_.erase(0, nl + 1);
        skipping_ = false;
        continue;
      }
    } else if (nl != std::string::npos) {
      // The whole line is buffered, so it goes at once and the next call starts on the following
      // one. A trailing '\r' counts towards the limit.
      if (nl > max_line) {
        buffer_.erase(0, nl + 1);
        return Errorf("line longer than {} bytes", max_line);
      }
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    } else if (buffer_.size() > max_line) {
      buffer_.clear();
      skipping_ = true;
      return Errorf("line longer than {} bytes", max_line);
    }
    char chunk[65536];
    auto n = stream_->Read(ctx, chunk, sizeof chunk, deadline);
    if (!n.ok()) return Closed(n.error());
    // A last line that lacks its newline is not returned.
    if (*n == 0) return Error("EOF", Error::Kind::kClosed);
    buffer_.append(chunk, *n);
  }
}

bool LinkStream::Unusable(std::string* unasked) {
  // Bytes left over from an earlier read count as unasked, even if the socket is quiet.
  bool unusable = !buffer_.empty();
  if (unasked) *unasked = buffer_;
  char chunk[4096];
  // Readable while idle: the peer closed, reset, or sent something unasked. Only a little
  // is kept for the log; the stream is replaced either way.
  for (;;) {
    auto n = stream_->ReadWaiting(chunk, sizeof chunk);
    if (!n.ok()) return true;
    if (*n == 0) return unusable;
    unusable = true;
    if (unasked && unasked->size() < 4096) unasked->append(chunk, *n);
  }
}

void LinkStream::Shutdown() { stream_->Shutdown(); }

}  // namespace velarion::adapters::flstudio
