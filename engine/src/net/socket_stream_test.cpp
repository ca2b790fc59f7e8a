#include "net/socket_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace velarion::net {
namespace {

using namespace std::chrono_literals;

// A connected pair of non-blocking sockets, as the links dial them; the peer never writes.
struct SilentPeer {
  SilentPeer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    stream = std::make_unique<SocketStream>(Fd(fds[0]));
    peer = Fd(fds[1]);
  }
  std::unique_ptr<SocketStream> stream;
  Fd peer;
};

// A read that waits on a silent peer until the call's deadline is ended by the call's
// context, whichever of the poll's time-out and the context's timer comes first: the
// caller reads "context deadline exceeded", never an "i/o timeout" of its own read.
TEST(SocketStream, AWaitEndedAtTheContextsDeadlineSaysSo) {
  SilentPeer link;
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2ms);
    char byte;
    auto n = link.stream->Read(ctx, &byte, 1, Bounded(ctx, 10s));
    cancel();
    ASSERT_FALSE(n.ok());
    ASSERT_EQ(n.error().text(), "context deadline exceeded") << "round " << round;
  }
}

// A read's own time-out, shorter than the context's, is the read's.
TEST(SocketStream, AReadsOwnTimeOutIsAnIoTimeout) {
  SilentPeer link;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  char byte;
  auto n = link.stream->Read(ctx, &byte, 1, Bounded(ctx, 5ms));
  cancel();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "i/o timeout");
}

}  // namespace
}  // namespace velarion::net
