#include "adapters/reaper/reaper_link.h"

#include <exception>

#include "common/text.h"
#include "net/socket_stream.h"

namespace velarion::adapters::reaper {
namespace {

// A wait that ends at whichever comes first: the link's own time-out or the caller's
// deadline.
Clock::time_point DeadlineFor(const ContextPtr& ctx, std::chrono::milliseconds timeout) {
  Clock::time_point own = Clock::now() + timeout;
  if (auto theirs = ctx->Deadline(); theirs && *theirs < own) return *theirs;
  return own;
}

// A time-out that was the caller's deadline rather than the link's own says so.
Error Attributed(const ContextPtr& ctx, Error err, Clock::time_point deadline) {
  if (err.kind() != Error::Kind::kDeadline) return err;
  if (auto theirs = ctx->Deadline(); theirs && *theirs <= deadline) {
    return Error("context deadline exceeded", Error::Kind::kDeadline);
  }
  return err;
}

// How much of an unasked line the log keeps.
std::string Excerpt(const std::string& line) {
  constexpr size_t kMax = 200;
  return line.size() <= kMax ? line : line.substr(0, kMax) + "...";
}

}  // namespace

ReaperLink::ReaperLink(std::string host, int64_t port, LinkTimeouts timeouts, std::shared_ptr<log::Logger> logger)
    : host_(std::move(host)),
      port_(port),
      address_(net::JoinHostPort(host_, port_)),
      timeouts_(timeouts),
      logger_(logger ? std::move(logger) : log::Component("reaper.tcp")) {
  dialer_ = [this](const ContextPtr& ctx, Clock::time_point deadline) -> Result<std::unique_ptr<net::Stream>> {
    auto s = net::SocketStream::Dial(host_, port_, deadline, ctx, net::ErrnoStyle::kAsIs);
    if (!s.ok()) return s.error();
    return std::unique_ptr<net::Stream>(std::move(*s));
  };
}

ReaperLink::~ReaperLink() = default;

void ReaperLink::SetDialer(Dialer dialer) {
  std::lock_guard lock(mu_);
  dialer_ = std::move(dialer);
}

std::unique_lock<std::timed_mutex> ReaperLink::Lock(const ContextPtr& ctx, Status* st) {
  std::unique_lock<std::timed_mutex> lock(mu_, std::defer_lock);
  // A Connect may hold the link for its whole retry loop; a caller with a deadline does
  // not wait past it.
  if (auto deadline = ctx->Deadline()) {
    // The wait is put on the system clock: libstdc++ waits for a steady-clock time with
    // pthread_mutex_clocklock, which ThreadSanitizer does not see, so it would report the
    // later unlock as one of an unlocked mutex. A wall-clock jump only moves this wait.
    auto until = std::chrono::system_clock::now() +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Clock::now());
    if (!lock.try_lock_until(until)) *st = Error("REAPER link busy: context deadline exceeded", Error::Kind::kDeadline);
  } else {
    lock.lock();
  }
  return lock;
}

bool ReaperLink::IsConnected() const { return connected_; }

Result<std::unique_ptr<net::Stream>> ReaperLink::Dial(const ContextPtr& ctx) {
  if (auto err = ctx->Err()) return *err;
  Clock::time_point deadline = DeadlineFor(ctx, timeouts_.dial);
  auto s = dialer_(ctx, deadline);
  if (!s.ok()) {
    const Error& err = s.error();
    auto theirs = ctx->Deadline();
    if (err.kind() == Error::Kind::kDeadline && theirs && *theirs <= deadline) {
      return Error("dial tcp " + address_ + ": context deadline exceeded", Error::Kind::kDeadline);
    }
    // The socket dial names the address already; a scripted one may not.
    if (err.text().rfind("dial tcp", 0) != 0) return err.Wrap("dial tcp " + address_);
    return err;
  }
  return s;
}

Status ReaperLink::Connect(const ContextPtr& ctx) {
  Status st;
  auto lock = Lock(ctx, &st);
  if (!st.ok()) return st;
  if (stream_) {
    logger_->Debug("closing the previous REAPER connection", {{"addr", address_}});
    CloseStream();
    connected_ = false;
  }
  redial_ = false;
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    auto s = Dial(ctx);
    if (s.ok()) {
      stream_ = std::make_unique<net::LineLink>(std::move(*s), kMaxLine);
      Status quiet = AwaitQuiet(ctx);
      if (quiet.ok()) {
        connected_ = true;
        proven_ = false;
        logger_->Info("connected to REAPER", {{"addr", address_}});
        return Status::Ok();
      }
      CloseStream();
      s = quiet.error();
    }
    logger_->Warn("REAPER connect attempt failed",
                  {{"attempt", attempt}, {"max", kConnectAttempts}, {"err", s.error()}});
    if (attempt == kConnectAttempts) break;
    ctx->WaitFor(timeouts_.retry_wait);
    if (auto err = ctx->Err()) return Errorf("failed to connect to REAPER at {}:{}: {}", host_, port_, err->text());
  }
  return Errorf("failed to connect to REAPER at {}:{} after {} attempts", host_, port_, kConnectAttempts);
}

Status ReaperLink::AwaitQuiet(const ContextPtr& ctx) {
  if (timeouts_.quiet.count() <= 0) return Status::Ok();
  // A peer that never stops talking is not one whose replies can be told apart.
  constexpr int kMaxUnasked = 64;
  int dropped = 0;
  for (;;) {
    auto line = stream_->ReadLine(ctx, DeadlineFor(ctx, timeouts_.quiet));
    if (!line.ok()) {
      if (auto err = ctx->Err()) return *err;
      if (line.error().kind() != Error::Kind::kDeadline) return line.error();
      // Silent for a whole window. Lines that came in the last instant are read too; half
      // a line leaves the stream in doubt.
      auto rest = stream_->TakeWaiting();
      if (!rest.ok()) return rest.error();
      if (!rest->in_step()) return Error("the peer sent half a line on a fresh connection");
      if (rest->lines.empty()) return Status::Ok();
      for (const auto& l : rest->lines) {
        logger_->Warn("discarding unsolicited line from REAPER", {{"line", Excerpt(l)}});
      }
      dropped += static_cast<int>(rest->lines.size());
    } else {
      logger_->Warn("discarding unsolicited line from REAPER", {{"line", Excerpt(*line)}});
      ++dropped;
    }
    if (dropped > kMaxUnasked) return Error("the peer keeps sending lines nobody asked for");
  }
}

void ReaperLink::Disconnect() {
  std::lock_guard lock(mu_);
  CloseStream();
  connected_ = false;
  redial_ = false;
  logger_->Info("disconnected from REAPER");
}

void ReaperLink::CloseStream() { stream_.reset(); }

void ReaperLink::MarkDown() {
  if (connected_) {
    logger_->Warn("REAPER connection failed, marking disconnected");
    connected_ = false;
  }
  CloseStream();
}

Status ReaperLink::Resynchronise(const ContextPtr& ctx) {
  auto waiting = stream_->TakeWaiting();
  if (waiting.ok()) {
    for (const auto& line : waiting->lines) {
      // A late duplicate reply or an event the extension pushed: read as the answer to the
      // next request, it would shift every reply after it by one. More of them may still
      // be on their way, so the connection is not trusted with the next reply either.
      logger_->Warn("discarding unsolicited line from REAPER", {{"line", Excerpt(line)}});
    }
    if (waiting->lines.empty() && waiting->in_step()) return Status::Ok();
    // Whole lines only: the connection stays, and the next exchange proves it in step.
    if (timeouts_.prove_step && waiting->in_step()) {
      proven_ = false;
      return Status::Ok();
    }
  }
  std::string why = !waiting.ok()            ? waiting.error().text()
                    : waiting->closed        ? "peer closed"
                    : waiting->partial_bytes ? "partial line"
                                             : "unsolicited line";
  logger_->Warn("REAPER link out of step, reconnecting", {{"addr", address_}, {"err", why}});
  return Redial(ctx);
}

Status ReaperLink::Redial(const ContextPtr& ctx) {
  CloseStream();
  connected_ = false;
  redial_ = false;
  auto s = Dial(ctx);
  if (s.ok()) {
    stream_ = std::make_unique<net::LineLink>(std::move(*s), kMaxLine);
    Status quiet = AwaitQuiet(ctx);
    if (quiet.ok()) {
      connected_ = true;
      proven_ = false;
      logger_->Info("connected to REAPER", {{"addr", address_}});
      return Status::Ok();
    }
    CloseStream();
    s = quiet.error();
  }
  logger_->Warn("REAPER connection failed, marking disconnected", {{"err", s.error()}});
  return s.error().Wrap("reconnect");
}

void ReaperLink::DropOutOfStep(const std::string& why) {
  logger_->Warn("REAPER link out of step, dropping the connection", {{"addr", address_}, {"err", why}});
  CloseStream();
  connected_ = false;
  redial_ = true;
}

Result<std::string> ReaperLink::ReadFitting(const ContextPtr& ctx, const net::ReplyShape& shape,
                                            Clock::time_point deadline, int* dropped) {
  // Lines that came out of step are at most the replies of the few commands since the link
  // was last proven, and a stray or two.
  constexpr int kMaxDropped = 16;
  for (;;) {
    auto line = stream_->ReadLine(ctx, deadline);
    if (!line.ok()) return line;
    auto reply = ParseJson(*line);
    if (reply.ok() && reply->is_object()) {
      const Json* status = Find(*reply, "status");
      bool refused = status && status->is_string() && *status == "error";
      if (refused || shape.Misfit(*reply).empty()) return line;
    }
    logger_->Warn("discarding out-of-step line from REAPER", {{"line", Excerpt(*line)}});
    if (++*dropped > kMaxDropped) return Error("the peer keeps sending lines that are not the reply");
  }
}

std::string ReaperLink::ProofAfter(const ContextPtr& ctx) {
  Clock::time_point write_deadline = DeadlineFor(ctx, timeouts_.write);
  if (auto w = stream_->WriteAll(ctx, "{\"type\":\"get_session_info\"}\n", write_deadline); !w.ok()) {
    MarkDown();
    return "the session read after it could not be sent (" + w.error().text() + ")";
  }
  Clock::time_point read_deadline = DeadlineFor(ctx, timeouts_.read);
  auto got = stream_->ReadLine(ctx, read_deadline);
  if (!got.ok()) {
    MarkDown();
    return "the session read sent after it went unanswered (" + got.error().text() + ")";
  }
  auto reply = ParseJson(*got);
  bool fits = reply.ok() && reply->is_object() && GetString(*reply, "status") != "error" &&
              SessionReply().Misfit(*reply).empty();
  if (!fits) {
    logger_->Warn("discarding out-of-step line from REAPER", {{"line", Excerpt(*got)}});
    return "a line nobody asked for came around its reply";
  }
  // A duplicated or pushed session line after the proof is a lag too.
  auto more = stream_->TakeWaiting();
  if (!more.ok()) return "the session read sent after it was followed by a broken stream";
  for (const auto& extra : more->lines) {
    logger_->Warn("discarding unsolicited line from REAPER", {{"line", Excerpt(extra)}});
  }
  if (!more->lines.empty() || more->partial_bytes > 0) return "a line nobody asked for came around its reply";
  if (more->closed) MarkDown();
  proven_ = true;
  return {};
}

Result<Json> ReaperLink::SendCommand(const ContextPtr& ctx, const std::string& name, const Json& params,
                                     const net::ReplyShape& shape) {
  Status st;
  auto lock = Lock(ctx, &st);
  if (!st.ok()) return st.error();
  if (!stream_ && !redial_) return Error("not connected to REAPER");

  std::string line;
  try {
    Json request = {{"type", name}};
    if (!params.is_null()) request["params"] = params;
    line = WriteJson(request);
  } catch (const std::exception& e) {
    return Errorf("marshal command: {}", e.what());
  }
  line += '\n';
  // Nothing has gone out yet, so a caller that already gave up leaves the link in step.
  if (auto err = ctx->Err()) return *err;
  // A connection dropped out of step is replaced before anything else is written.
  Status synced = stream_ ? Resynchronise(ctx) : Redial(ctx);
  if (!synced.ok()) return synced.error();

  // A reply can vouch for the link only when its shape is its command's alone; any other
  // is proven in step by a session read sent once it came. (Sent with the command, its
  // reply would wait on the peer's side for the acknowledgement of the first.)
  const bool vouching = !shape.must_have.empty();
  const bool lenient = timeouts_.prove_step && !proven_ && vouching;
  const bool prove_after = timeouts_.prove_step && !vouching;
  // A changing command that went out and got no telling reply may have been carried out.
  auto unknown = [&](const std::string& cause) {
    if (!shape.changes) return Errorf("outcome of {} unknown: {}", Quote(name), cause);
    return Errorf("outcome of {} unknown: {}; check the DAW before repeating it", Quote(name), cause);
  };

  Clock::time_point write_deadline = DeadlineFor(ctx, timeouts_.write);
  if (auto w = stream_->WriteAll(ctx, line, write_deadline); !w.ok()) {
    MarkDown();
    return Attributed(ctx, w.error(), write_deadline).Wrap("write");
  }
  Clock::time_point read_deadline = DeadlineFor(ctx, timeouts_.read);
  int dropped = 0;
  auto got = lenient ? ReadFitting(ctx, shape, read_deadline, &dropped) : stream_->ReadLine(ctx, read_deadline);
  if (!got.ok()) {
    MarkDown();
    Error err = got.error().kind() == Error::Kind::kClosed ? Error("connection closed", Error::Kind::kClosed)
                : got.error().text() == "line too long"    ? Errorf("read: reply line longer than {} bytes", kMaxLine)
                                                           : Attributed(ctx, got.error(), read_deadline).Wrap("read");
    if (shape.changes) return unknown(err.text());
    return err;
  }
  // A reply that ended with the connection: use it, but the link is gone.
  if (stream_->peer_closed()) MarkDown();

  auto reply = ParseJson(*got);
  if (!reply.ok() || !reply->is_object()) {
    if (prove_after && stream_) DropOutOfStep("the reply was not a JSON object");
    Error err = !reply.ok() ? reply.error().Wrap("invalid JSON response")
                            : Error("invalid JSON response: reply is not a JSON object");
    if (shape.changes) return unknown(err.text());
    return err;
  }

  if (prove_after && stream_) {
    if (std::string lag = ProofAfter(ctx); !lag.empty()) {
      if (stream_) DropOutOfStep(lag);
      return unknown(lag + ", so the reply may be another request's; the REAPER link was reset");
    }
  } else if (stream_) {
    // One request, one line: a second line already here means one of the two was not this
    // request's reply, and the one read first may be the stray.
    auto more = stream_->TakeWaiting();
    if (more.ok() && (!more->lines.empty() || more->partial_bytes > 0)) {
      for (const auto& extra : more->lines) {
        logger_->Warn("discarding unsolicited line from REAPER", {{"line", Excerpt(extra)}});
      }
      DropOutOfStep("a further line came with the reply");
      return unknown(
          "a further line came with its reply, so the reply may be another request's; the REAPER link was reset");
    }
    if (!more.ok() || more->closed) MarkDown();
  }
  const Json* status = Find(*reply, "status");
  bool refused = status && status->is_string() && *status == "error";
  if (!refused) {
    if (std::string why = shape.Misfit(*reply); !why.empty()) {
      DropOutOfStep(why);
      return unknown(why + ", so it may be another request's reply; the REAPER link was reset");
    }
  }
  if (refused) return Errorf("REAPER error: {}", GetString(*reply, "message"));
  // A success may come without a status, but an empty object says nothing at all.
  if (shape.changes && reply->empty()) return unknown("REAPER's reply was empty, without a status");
  if (vouching) proven_ = true;
  return std::move(*reply);
}

}  // namespace velarion::adapters::reaper
