#pragma once
// Loopback TCP probes with a deadline.

#include <chrono>

namespace velarion::desktop {

// A connected socket to 127.0.0.1:`port` within `timeout`, or -1.
int ConnectLoopback(int port, std::chrono::milliseconds timeout);

// True when a TCP connect to 127.0.0.1:`port` succeeds within `timeout` (closed at once).
bool TcpAnswers(int port, std::chrono::milliseconds timeout);

}  // namespace velarion::desktop

namespace velarion::desktop {

// True when a listener could bind 127.0.0.1:`port` now (address reuse on, as servers set it).
// A connect is no test: a listener that never accepts stops answering once its backlog fills.
bool LoopbackPortFree(int port);

}  // namespace velarion::desktop
