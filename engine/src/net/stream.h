#pragma once
// The byte stream under a line link: a TCP socket in the product, a scripted double in
// tests. One reader and one writer at a time; Shutdown may come from any thread.

#include <cstddef>

#include "common/context.h"
#include "common/error.h"

namespace velarion::net {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads up to `size` bytes, waiting until some arrive, the deadline passes ("i/o
  // timeout", kind kDeadline) or `ctx` ends (its own error). 0 means the peer closed.
  virtual Result<size_t> Read(const ContextPtr& ctx, char* data, size_t size, Clock::time_point deadline) = 0;
  // Writes some of the bytes (at least one), waiting as Read does.
  virtual Result<size_t> Write(const ContextPtr& ctx, const char* data, size_t size, Clock::time_point deadline) = 0;
  // Reads what already waits without blocking: 0 when nothing does; an error of kind
  // kClosed when the peer closed its side.
  virtual Result<size_t> ReadWaiting(char* data, size_t size) = 0;
  // Ends both directions; a blocked read or write returns.
  virtual void Shutdown() = 0;
};

}  // namespace velarion::net
