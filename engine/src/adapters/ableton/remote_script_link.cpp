#include "adapters/ableton/remote_script_link.h"

#include <optional>
#include <thread>

#include "adapters/ableton/chunks.h"
#include "adapters/ableton/commands.h"
#include "adapters/ableton/json_numbers.h"
#include "common/text.h"
#include "net/socket_stream.h"

namespace velarion::adapters::ableton {

struct RemoteScriptLink::Attempt {
  Result<Json> result = Json();
  bool maybe_delivered = false;  // some of the request may have reached the peer
  bool peer_error = false;       // the Remote Script answered "status": "error"
  bool stream_in_step = false;   // the reply was read whole: the stream can stay open
  bool out_of_step = false;      // the reply read may have been another request's
  bool unanswered = false;       // the reply said nothing of what became of the command
};

namespace {

// Sleeps unless the context ends first; true when the whole pause passed.
bool Pause(const ContextPtr& ctx, Clock::duration d) {
  if (d <= Clock::duration::zero()) return true;
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return !ctx->WaitFor(d);
}

}  // namespace

RemoteScriptLink::RemoteScriptLink(std::string host, int64_t port, std::shared_ptr<log::Logger> logger,
                                   LinkOptions options)
    : host_(std::move(host)),
      port_(port),
      addr_(net::JoinHostPort(host_, port_)),
      options_(options),
      logger_((logger ? logger : log::Default())->With({{"component", "ableton.tcp"}})) {}

RemoteScriptLink::~RemoteScriptLink() = default;

Status RemoteScriptLink::Connect(const ContextPtr& ctx) {
  std::lock_guard lock(mu_);
  return ConnectLocked(ctx);
}

void RemoteScriptLink::Disconnect() {
  std::lock_guard lock(mu_);
  DisconnectLocked();
}

bool RemoteScriptLink::IsConnected() {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

Status RemoteScriptLink::ConnectLocked(const ContextPtr& ctx) {
  if (conn_) return Status::Ok();
  auto stream = net::SocketStream::Dial(host_, port_, net::Bounded(ctx, options_.connect_timeout), ctx);
  if (!stream.ok()) return stream.error().Wrap("connect to Ableton at " + addr_);
  // The limit counts the line feed too.
  conn_ = std::make_unique<net::LineLink>(std::move(*stream), options_.max_line - 1, net::LineLink::LastLine::kDrop);
  if (Status quiet = AwaitQuietLocked(ctx); !quiet.ok()) {
    conn_.reset();
    return quiet.error().Wrap("connect to Ableton at " + addr_);
  }
  proven_ = false;
  logger_->Info("connected to Ableton", {{"addr", addr_}});
  return Status::Ok();
}

namespace {

// The result map a reply line stands for, as SendOnce makes it; none for a chunk or a
// line that is no JSON.
std::optional<Json> ResultOf(const std::string& line, bool* refused) {
  auto parsed = ParseJson(line);
  if (!parsed.ok()) return std::nullopt;
  Json reply = parsed->is_object() ? std::move(*parsed) : Json{{"result", std::move(*parsed)}};
  if (const Json* status = Find(reply, "status"); status && status->is_string() && *status == "error") {
    *refused = true;
    return Json::object();
  }
  if (reply.contains("_c")) return std::nullopt;
  Json out = Json::object();
  if (auto it = reply.find("result"); it != reply.end()) out = it->is_object() ? *it : Json{{"result", *it}};
  return out;
}

}  // namespace

Result<std::string> RemoteScriptLink::ReadFittingLocked(const ContextPtr& ctx, const net::ReplyShape& shape,
                                                        Clock::time_point deadline, int* dropped) {
  constexpr int kMaxDropped = 16;
  for (;;) {
    auto line = conn_->ReadLine(ctx, deadline);
    if (!line.ok()) return line;
    bool refused = false;
    auto result = ResultOf(*line, &refused);
    if (refused || line->find("\"_c\"") != std::string::npos) return line;
    if (result && shape.Misfit(*result).empty()) return line;
    logger_->Warn("discarding out-of-step line from Ableton", {{"line", line->substr(0, 200)}});
    if (++*dropped > kMaxDropped) return Error("the peer keeps sending lines that are not the reply");
  }
}

bool RemoteScriptLink::ProveLocked(const ContextPtr& ctx, Clock::duration read_timeout, int* dropped) {
  if (!conn_) return false;
  if (Status w = conn_->WriteAll(ctx, "{\"type\":\"get_session_info\"}\n", Clock::now() + options_.write_timeout);
      !w.ok()) {
    DisconnectLocked();
    return false;
  }
  auto line = ReadFittingLocked(ctx, SessionReply(), Clock::now() + read_timeout, dropped);
  bool refused = false;
  if (!line.ok() || (ResultOf(*line, &refused), refused)) {
    logger_->Warn("Ableton link could not be proven in step", {{"err", line.ok() ? "refused" : line.error().text()}});
    DisconnectLocked();
    return false;
  }
  if (*dropped > 0) logger_->Warn("Ableton link was out of step; back in step", {{"dropped", *dropped}});
  proven_ = true;
  return true;
}

std::string RemoteScriptLink::ProofAfterLocked(const ContextPtr& ctx, Clock::duration read_timeout) {
  if (!conn_) return "the stream closed after its reply";
  if (Status w = conn_->WriteAll(ctx, "{\"type\":\"get_session_info\"}\n", Clock::now() + options_.write_timeout);
      !w.ok()) {
    return "the session read after it could not be sent (" + w.error().text() + ")";
  }
  auto line = ReadLine(ctx, Clock::now() + read_timeout);
  if (!line.ok()) return "the session read after it went unanswered (" + line.error().text() + ")";
  bool refused = false;
  auto result = ResultOf(*line, &refused);
  if (refused || !result || !SessionReply().Misfit(*result).empty()) {
    logger_->Warn("discarding out-of-step line from Ableton", {{"line", line->substr(0, 200)}});
    return "a line nobody asked for came around its reply";
  }
  // A duplicated or pushed session line after the proof is a lag too.
  auto more = conn_->TakeWaiting();
  if (!more.ok()) return "the session read after it was followed by a broken stream";
  for (const auto& extra : more->lines) {
    logger_->Warn("discarding unsolicited line from Ableton", {{"line", extra.substr(0, 200)}});
  }
  if (!more->in_step() || !more->lines.empty()) return "a line nobody asked for came around its reply";
  proven_ = true;
  return {};
}

Status RemoteScriptLink::AwaitQuietLocked(const ContextPtr& ctx_in) {
  if (options_.quiet <= Clock::duration::zero()) return Status::Ok();
  ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  constexpr int kMaxUnasked = 64;  // a peer that never stops talking cannot be followed
  for (int dropped = 0; dropped <= kMaxUnasked;) {
    auto line = conn_->ReadLine(ctx, Clock::now() + options_.quiet);
    if (line.ok()) {
      logger_->Warn("discarding unsolicited line from Ableton", {{"line", line->substr(0, 200)}});
      ++dropped;
      continue;
    }
    if (auto err = ctx->Err()) return *err;
    if (line.error().kind() != Error::Kind::kDeadline) return line.error();
    auto rest = conn_->TakeWaiting();
    if (!rest.ok()) return rest.error();
    if (!rest->in_step()) return Error("the peer sent half a line on a fresh connection");
    if (rest->lines.empty()) return Status::Ok();
    for (const auto& l : rest->lines) {
      logger_->Warn("discarding unsolicited line from Ableton", {{"line", l.substr(0, 200)}});
    }
    dropped += static_cast<int>(rest->lines.size());
  }
  return Error("the peer keeps sending lines nobody asked for");
}

void RemoteScriptLink::DisconnectLocked() { conn_.reset(); }

bool RemoteScriptLink::StreamStaleLocked() {
  if (!conn_) return false;
  auto waiting = conn_->TakeWaiting();
  if (!waiting.ok()) return true;
  for (const auto& line : waiting->lines) {
    logger_->Warn("discarding unsolicited line from Ableton", {{"line", line.substr(0, 200)}});
  }
  if (!waiting->in_step()) return true;
  if (!waiting->lines.empty() && options_.prove_step) {
    // Whole lines only: the stream stays, and the next exchange proves it in step.
    proven_ = false;
    return false;
  }
  // The Remote Script's replies carry no ids: a line nobody asked for means the stream
  // cannot be trusted with the next reply either.
  return !waiting->lines.empty();
}

Result<Json> RemoteScriptLink::SendCommand(const ContextPtr& ctx_in, const std::string& command, const Json& params,
                                           Clock::duration read_timeout, const net::ReplyShape& shape) {
  ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  std::lock_guard lock(mu_);
  const Clock::duration timeout = ChooseReadTimeout(command, read_timeout, ctx);
  const bool resendable = SafeToResend(command);
  const bool changes = !OnlyReads(command);
  // A change that went out and got no telling reply may have been carried out.
  auto unknown = [&](const std::string& cause) {
    return Errorf("outcome of {} unknown: {}; check the DAW before repeating it", Quote(command), cause);
  };

  // The unknown outcome of an earlier attempt of a change, which may have been carried out:
  // from then on the call ends in it, whatever else stops it.
  std::string earlier;
  auto ended = [&](const Error& err) { return earlier.empty() ? err : Error(earlier); };

  for (int attempt = 1;; ++attempt) {
    // A finished context sends nothing and opens nothing.
    if (auto err = ctx->Err()) return ended(*err);
    // A caller that gives up while the link connects is told so, as at any other moment.
    if (!conn_) {
      if (Status st = ConnectLocked(ctx); !st.ok()) {
        if (auto err = ctx->Err()) return ended(*err);
        if (!earlier.empty()) return Error(earlier);
        return st.error().Wrap("not connected to Ableton");
      }
    }
    if (StreamStaleLocked()) {
      // Replacing a stream before writing cannot apply anything twice.
      logger_->Debug("stream closed by peer, reconnecting", {{"cmd", command}});
      DisconnectLocked();
      if (Status st = ConnectLocked(ctx); !st.ok()) {
        if (auto err = ctx->Err()) return ended(*err);
        if (!earlier.empty()) return Error(earlier);
        return st.error().Wrap("not connected to Ableton");
      }
    }

    // A reply can vouch for the link only when its shape is its command's alone. A change's
    // reply is proven in step by a session read after it; a read that could be anybody's
    // is preceded by one when the stream is not proven yet.
    const bool vouching = !shape.must_have.empty();
    const bool prove_after = options_.prove_step && changes && !vouching;
    bool lenient = false;
    if (options_.prove_step && !proven_ && !prove_after) {
      if (vouching) {
        lenient = true;
      } else if (int dropped = 0; !ProveLocked(ctx, timeout, &dropped)) {
        if (auto err = ctx->Err()) return ended(*err);
        if (!earlier.empty()) return Error(earlier);
        return Errorf("not connected to Ableton: the link could not be proven in step before {}", Quote(command));
      }
    }

    Attempt a = SendOnce(ctx, command, params, timeout, shape, lenient);
    if (prove_after && (a.result.ok() || a.peer_error) && conn_) {
      if (std::string lag = ProofAfterLocked(ctx, timeout); !lag.empty()) {
        DisconnectLocked();
        logger_->Error("command failed", {{"cmd", command}, {"attempt", attempt}, {"err", lag}});
        // The change went out and was answered: whatever cut the proof short, its outcome
        // cannot be told.
        return unknown(lag + ", so the reply may be another request's; the Ableton link was reset");
      }
    }
    if (a.result.ok()) {
      if (vouching) proven_ = true;
      return std::move(a.result).value();
    }
    logger_->Error("command failed", {{"cmd", command}, {"attempt", attempt}, {"err", a.result.error()}});
    if (!a.stream_in_step) DisconnectLocked();

    // A caller that gave up is told so, rather than about the attempt it cut short; but a
    // change that went out may be carried out all the same, however the wait for its reply
    // ended (Live's slow loads outlast a call's deadline).
    if (auto err = ctx->Err(); err && !a.peer_error) {
      if (changes && !a.out_of_step && (a.maybe_delivered || a.unanswered)) {
        return unknown(a.result.error().text());
      }
      if (a.out_of_step) return std::move(a.result).error();
      return ended(*err);
    }
    // Only a command that can safely be repeated is sent again after its reply went astray.
    bool retry = attempt < 2 && !a.unanswered &&
                 (a.out_of_step ? resendable : !a.peer_error && (!a.maybe_delivered || resendable));
    if (changes && !a.peer_error && (a.maybe_delivered || a.out_of_step)) {
      earlier = a.out_of_step ? a.result.error().text() : unknown(a.result.error().text()).text();
    }
    if (!retry) {
      if (a.out_of_step) return std::move(a.result).error();
      // A repeat refused says nothing of the first sending, which may have been carried out.
      if (a.peer_error && !earlier.empty()) return Error(earlier + " (sent again, it was refused)");
      if (changes && !a.peer_error && (a.maybe_delivered || a.unanswered)) return unknown(a.result.error().text());
      return Errorf("command {} failed after {} attempts", Quote(command), attempt);
    }
    if (!Pause(ctx, options_.retry_backoff)) return ended(*ctx->Err());
    if (!conn_) {
      if (Status st = ConnectLocked(ctx); !st.ok()) {
        if (auto err = ctx->Err()) return ended(*err);
        if (!earlier.empty()) return Error(earlier);
        return st.error().Wrap("reconnect failed");
      }
    }
    logger_->Info("reconnected, retrying command", {{"cmd", command}});
  }
}

RemoteScriptLink::Attempt RemoteScriptLink::SendOnce(const ContextPtr& ctx, const std::string& command,
                                                     const Json& params, Clock::duration read_timeout,
                                                     const net::ReplyShape& shape, bool lenient) {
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
  size_t written = 0;
  Status sent = conn_->WriteAll(ctx, line, Clock::now() + options_.write_timeout, &written);
  a.maybe_delivered = written > 0;
  if (!sent.ok()) {
    a.result = sent.error().Wrap("write");
    return a;
  }

  CommandTiming timing = TimingFor(command);
  if (!Pause(ctx, timing.pre_read)) {
    a.result = ctx->Err()->Wrap("read");
    return a;
  }

  int dropped = 0;
  auto reply_line = lenient ? ReadFittingLocked(ctx, shape, Clock::now() + read_timeout, &dropped)
                            : ReadLine(ctx, Clock::now() + read_timeout);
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
  if (!reply.is_object()) reply = Json{{"result", std::move(reply)}};
  // A success may come without a status, but an empty object says nothing at all.
  if (reply.empty() && !OnlyReads(command)) {
    a.stream_in_step = true;
    a.unanswered = true;
    a.result = Error("Live's reply was empty, without a status");
    return a;
  }

  // One request, one reply: a further line already here means one of the two was not this
  // request's, and the one read first may be the stray. (A chunked reply's first line is
  // followed by its chunks, so it is not judged this way.)
  if (!reply.contains("_c")) {
    auto more = conn_->TakeWaiting();
    if (!more.ok() || !more->lines.empty() || more->partial_bytes > 0) {
      if (more.ok()) {
        for (const auto& extra : more->lines) {
          logger_->Warn("discarding unsolicited line from Ableton", {{"line", extra.substr(0, 200)}});
        }
      }
      logger_->Warn("Ableton link out of step, dropping the connection", {{"cmd", command}});
      a.out_of_step = true;
      a.result = Errorf(
          "outcome of {} unknown: a further line came with its reply, so the reply may be another request's; the "
          "Ableton link was reset",
          Quote(command));
      return a;
    }
  }

  if (const Json* status = Find(reply, "status"); status && status->is_string() && *status == "error") {
    a.peer_error = true;
    a.stream_in_step = true;
    a.result = Error("ableton error: " + GetString(reply, "message"));
    return a;
  }
  if (reply.contains("_c")) {
    a.result = ReassembleChunks(ctx, reply, read_timeout);
    if (a.result.ok()) NumbersToDouble(*a.result);
    return a;
  }
  a.stream_in_step = true;
  Pause(ctx, timing.settle);

  Json out = Json::object();
  if (auto it = reply.find("result"); it != reply.end()) {
    if (it->is_object())
      out = std::move(*it);
    else
      out["result"] = std::move(*it);
  }
  if (std::string why = shape.Misfit(out); !why.empty()) {
    logger_->Warn("Ableton link out of step, dropping the connection", {{"cmd", command}, {"err", why}});
    a.stream_in_step = false;
    a.out_of_step = true;
    a.result = Errorf("outcome of {} unknown: {}, so it may be another request's reply; the Ableton link was reset",
                      Quote(command), why);
    return a;
  }
  NumbersToDouble(out);
  a.result = std::move(out);
  return a;
}

Result<Json> RemoteScriptLink::ReassembleChunks(const ContextPtr& ctx, const Json& first,
                                                Clock::duration read_timeout) {
  ChunkAssembler chunks(options_.max_reply_bytes);
  if (Status st = chunks.Start(first); !st.ok()) return st.error();
  const int64_t n = chunks.total();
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

Result<std::string> RemoteScriptLink::ReadLine(const ContextPtr& ctx, Clock::time_point deadline) {
  return conn_->ReadLine(ctx, deadline);
}

}  // namespace velarion::adapters::ableton
