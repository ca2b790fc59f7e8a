/*
 * Exchanges newline-terminated JSON with a TCP peer: one request line out, then one reply line or
 * a series of chunk lines back. SendCommand holds mu_ for the whole exchange, so commands cannot
 * interleave on the stream. It opens or replaces the connection, lets SendOnce write and read,
 * then uses the returned Attempt to decide whether the stream survives and whether a second try is
 * allowed. ReadLine keeps unread bytes in buffer_ and its search position in scanned_; both are
 * reset whenever the connection changes.
 */
#include "adapters/ableton/tcp_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "adapters/ableton/chunks.h"
#include "adapters/ableton/commands.h"
#include "adapters/ableton/json_numbers.h"
#include "common/text.h"

namespace velarion::adapters::ableton {

// What one SendOnce call learned, for SendCommand to act on. stream_in_step starts false, so an
// early error return makes SendCommand close the connection.
struct TCPConnection::Attempt {
  Result<Json> result = Json();
  bool maybe_delivered = false;  // some of the request may have reached the peer
  bool peer_error = false;       // the Remote Script answered "status": "error"
  bool stream_in_step = false;   // the reply was read whole: the stream can stay open
};

namespace {

// Sleeps unless the context ends first; true when the whole pause passed.
bool Pause(const ContextPtr& ctx, Clock::duration d) {
  // A zero or negative pause counts as passed even if the context has already ended.
  if (d <= Clock::duration::zero()) return true;
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return !ctx->WaitFor(d);
}

}  // namespace

// addr_ is built from the members because the host argument has been moved from by then. Members
// initialise in declaration order, so host_ and port_ must be declared before addr_.
TCPConnection::TCPConnection(std::string host, int64_t port, std::shared_ptr<log::Logger> logger, LinkOptions options)
    : host_(std::move(host)),
      port_(port),
      addr_(net::JoinHostPort(host_, port_)),
      options_(options),
      logger_((logger ? logger : log::Default())->With({{"component", "ableton.tcp"}})),
      waker_(net::Waker::Make()) {}

TCPConnection::~TCPConnection() = default;

Status TCPConnection::Connect(const ContextPtr& ctx) {
  std::lock_guard lock(mu_);
  return ConnectLocked(ctx);
}

void TCPConnection::Disconnect() {
  std::lock_guard lock(mu_);
  DisconnectLocked();
}

bool TCPConnection::IsConnected() {
  std::lock_guard lock(mu_);
  // Reports only that a descriptor is held; a peer that has hung up goes unnoticed until the next
  // command checks the stream.
  return conn_.valid();
}

// Expects mu_ to be held. Does nothing when a connection is already open.
Status TCPConnection::ConnectLocked(const ContextPtr& ctx) {
  if (conn_.valid()) return Status::Ok();
  auto fd = net::DialTCP(host_, port_, net::Bounded(ctx, options_.connect_timeout), ctx, waker_);
  if (!fd.ok()) return fd.error().Wrap("connect to Ableton at " + addr_);
  conn_ = std::move(*fd);
  buffer_.clear();
  scanned_ = 0;
  logger_->Info("connected to Ableton", {{"addr", addr_}});
  return Status::Ok();
}

void TCPConnection::DisconnectLocked() {
  conn_.Reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  scanned_ = 0;
}

// Between commands nothing should be waiting, so leftover buffered bytes or any readable event
// mean the next reply could not be matched to its request. The zero poll timeout keeps this check
// from blocking.
bool TCPConnection::StreamStaleLocked() {
  if (!conn_.valid()) return false;
  if (!buffer_.empty()) return true;
  pollfd p{conn_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
  if (p.revents & POLLIN) return true;  // end of stream, a reset, or unsolicited bytes
  return false;
}

Result<Json> TCPConnection::SendCommand(const ContextPtr& ctx_in, const std::string& command, const Json& params,
                                        Clock::duration read_timeout) {
  ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  std::lock_guard lock(mu_);
  // Chosen once, so a second attempt gets the same read timeout as the first.
  const Clock::duration timeout = ChooseReadTimeout(command, read_timeout, ctx);
  const bool resendable = SafeToResend(command);

  for (int attempt = 1;; ++attempt) {
    // A finished context sends nothing and opens nothing.
    if (auto err = ctx->Err()) return *err;
    if (!conn_.valid()) {
      if (Status st = ConnectLocked(ctx); !st.ok()) return st.error().Wrap("not connected to Ableton");
    }
    if (StreamStaleLocked()) {
      // Replacing a stream before writing cannot apply anything twice.
      logger_->Debug("stream closed by peer, reconnecting", {{"cmd", command}});
      DisconnectLocked();
      if (Status st = ConnectLocked(ctx); !st.ok()) return st.error().Wrap("not connected to Ableton");
    }

    Attempt a = SendOnce(ctx, command, params, timeout);
    if (a.result.ok()) return std::move(a.result).value();

    logger_->Error("command failed", {{"cmd", command}, {"attempt", attempt}, {"err", a.result.error()}});
    // Unread remains of a failed reply would otherwise be taken as the answer to the next command.
    if (!a.stream_in_step) DisconnectLocked();

    // A caller that gave up is told so, rather than about the attempt it cut short.
    if (auto err = ctx->Err()) return *err;
    // If the first attempt fails before send accepts a byte, any command is retried. If it times
    // out waiting for the reply, only a resendable one is. A second failure, or an error reported
    // by the peer, is final.
    bool retry = attempt < 2 && !a.peer_error && (!a.maybe_delivered || resendable);
    if (!retry) return Errorf("command {} failed after {} attempts", Quote(command), attempt);
    // Pause returns false only when the context has ended, so Err() holds a value here.
    if (!Pause(ctx, options_.retry_backoff)) return *ctx->Err();
    if (!conn_.valid()) {
      if (Status st = ConnectLocked(ctx); !st.ok()) return st.error().Wrap("reconnect failed");
    }
    logger_->Info("reconnected, retrying command", {{"cmd", command}});
  }
}

TCPConnection::Attempt TCPConnection::SendOnce(const ContextPtr& ctx, const std::string& command, const Json& params,
                                               Clock::duration read_timeout) {
  Attempt a;
  Json request = {{"type", command}};
  if (!params.is_null()) request["params"] = params;
  std::string line;
  try {
    line = WriteJson(request);
  } catch (const std::exception& e) {
    a.result = Errorf("marshal command: {}", e.what());
    return a;
  }
  line += '\n';

  // Write the whole line before the write deadline.
  Clock::time_point write_deadline = Clock::now() + options_.write_timeout;
  // Counts bytes the kernel has accepted: if send takes 60 of 100, the next call offers the 40
  // from offset 60. Waits between partial writes share one deadline.
  size_t off = 0;
  while (off < line.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(conn_.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      a.maybe_delivered = true;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Status st = net::WaitReady(conn_.get(), POLLOUT, write_deadline, ctx, waker_); !st.ok()) {
        a.result = st.error().Wrap("write");
        return a;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    a.result = Error("write: " + net::ErrnoText(errno));
    return a;
  }

  CommandTiming timing = TimingFor(command);
  if (!Pause(ctx, timing.pre_read)) {
    a.result = ctx->Err()->Wrap("read");
    return a;
  }

  // The read timeout starts here, so the pre-read pause does not use it up.
  auto reply_line = ReadLine(ctx, Clock::now() + read_timeout);
  if (!reply_line.ok()) {
    if (reply_line.error().kind() == Error::Kind::kClosed)
      a.result = Error("connection closed");
    else
      a.result = reply_line.error().Wrap("read");
    return a;
  }
  auto parsed = ParseJson(*reply_line);
  if (!parsed.ok()) {
    a.result = parsed.error().Wrap("invalid JSON response");
    return a;
  }
  Json reply = std::move(*parsed);
  // A bare reply such as 5 becomes {"result": 5}, so the key lookups below can assume an object.
  if (!reply.is_object()) reply = Json{{"result", std::move(reply)}};

  if (const Json* status = Find(reply, "status"); status && status->is_string() && *status == "error") {
    a.peer_error = true;
    a.stream_in_step = true;
    a.result = Error("ableton error: " + GetString(reply, "message"));
    return a;
  }
  if (reply.contains("_c")) {
    // stream_in_step stays false here: a failed reassembly may leave chunks unread, so the
    // connection is dropped. On success SendCommand returns before looking at the flag.
    a.result = ReassembleChunks(ctx, reply, read_timeout);
    if (a.result.ok()) NumbersToDouble(*a.result);
    return a;
  }
  a.stream_in_step = true;
  // The outcome is ignored because the reply is already in hand, even if the context ends during
  // the pause.
  Pause(ctx, timing.settle);

  // An object result is returned as it is, a result of 3 becomes {"result": 3}, and a missing
  // result gives {}.
  Json out = Json::object();
  if (auto it = reply.find("result"); it != reply.end()) {
    if (it->is_object())
      out = std::move(*it);
    else
      out["result"] = std::move(*it);
  }
  NumbersToDouble(out);
  a.result = std::move(out);
  return a;
}

Result<Json> TCPConnection::ReassembleChunks(const ContextPtr& ctx, const Json& first, Clock::duration read_timeout) {
  ChunkAssembler chunks(options_.max_reply_bytes);
  if (Status st = chunks.Start(first); !st.ok()) return st.error();
  const int64_t n = chunks.total();
  // The first chunk is already stored, so a total of 3 means two more reads. Each read gets a
  // fresh timeout, so the whole reply may take longer than read_timeout.
  for (int64_t got = 1; got < n; ++got) {
    auto line = ReadLine(ctx, Clock::now() + read_timeout);
    if (!line.ok()) {
      if (line.error().kind() == Error::Kind::kClosed) {
        return Errorf("connection closed during chunk reassembly ({}/{})", got, n);
      }
      return Wrapf(line.error(), "read chunk {}/{}", got, n);
    }
    auto chunk = ParseJson(*line);
    if (!chunk.ok()) return chunk.error().Wrap("invalid chunk JSON");
    if (!chunk->is_object()) return Error("invalid chunk JSON: not an object");
    if (Status st = chunks.Store(*chunk); !st.ok()) return st.error();
  }
  auto joined = chunks.Join();
  if (auto* bad = std::get_if<ChunkAssembler::SlotError>(&joined)) {
    return Wrapf(bad->cause, "decode chunk {}", bad->slot);
  }
  auto parsed = ParseJson(std::get<std::string>(joined));
  if (!parsed.ok()) return parsed.error().Wrap("parse reassembled response");
  if (!parsed->is_object()) return Error("parse reassembled response: not a JSON object");
  return std::move(*parsed);
}

Result<std::string> TCPConnection::ReadLine(const ContextPtr& ctx, Clock::time_point deadline) {
  for (;;) {
    size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // Bytes after the newline stay buffered for the next call, since one recv can bring several
      // chunk lines.
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The next search starts where this one ended, so a long line is not rescanned after each
    // recv.
    scanned_ = buffer_.size();
    // This also keeps room above zero below; a zero-length recv returns 0, which would read as end
    // of stream.
    if (buffer_.size() >= options_.max_line) return Error("line too long");
    if (Status st = net::WaitReady(conn_.get(), POLLIN, deadline, ctx, waker_); !st.ok()) return st.error();
    size_t room = options_.max_line - buffer_.size();
    size_t want = room < 65536 ? room : 65536;
    size_t old = buffer_.size();
    buffer_.resize(old + want);
    ssize_t n = ::recv(conn_.get(), buffer_.data() + old, want, 0);
    if (n > 0) {
      buffer_.resize(old + static_cast<size_t>(n));
      continue;
    }
    // Removes the space added for recv, so no padding bytes are mistaken for received data.
    buffer_.resize(old);
    if (n == 0) return Error("EOF", Error::Kind::kClosed);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return Error(net::ErrnoText(errno));
  }
}

}  // namespace velarion::adapters::ableton
