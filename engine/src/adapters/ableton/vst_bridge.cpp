#include "adapters/ableton/vst_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "adapters/ableton/chunks.h"
#include "adapters/ableton/json_numbers.h"
#include "adapters/ableton/osc.h"
#include "common/base64.h"
#include "common/text.h"

namespace velarion::adapters::ableton {
namespace {

constexpr auto kDrainWait = std::chrono::milliseconds(5);
constexpr std::string_view kPing = "/vst/ping";
// How the device's own refusal reads.
constexpr std::string_view kDeviceError = "VST bridge error: ";

Result<sockaddr_in> LoopbackAddr(int port) {
  if (port < 0 || port > 65535) return Errorf("invalid port {}", port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The datagram's text: its bytes up to the first zero byte.
std::string TextOf(const char* data, size_t n) {
  const void* zero = std::memchr(data, 0, n);
  return zero ? std::string(data, static_cast<const char*>(zero) - data) : std::string(data, n);
}

// A reply with words every acknowledgement carries and nothing else: no read's data.
bool CarriesOnlyStatus(const Json& reply) {
  if (!reply.is_object() || reply.empty()) return false;
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (it.key() != "status" && it.key() != "success" && it.key() != "ok" && it.key() != "message") return false;
  }
  return true;
}

}  // namespace

bool IsLoopbackSource(const void* sockaddr_ptr) {
  const auto* sa = static_cast<const sockaddr*>(sockaddr_ptr);
  if (sa->sa_family == AF_INET) {
    uint32_t addr = ntohl(static_cast<const sockaddr_in*>(sockaddr_ptr)->sin_addr.s_addr);
    return (addr >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = static_cast<const sockaddr_in6*>(sockaddr_ptr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
  }
  return false;
}

VSTBridge::VSTBridge(std::shared_ptr<log::Logger> logger, BridgePorts ports)
    : ports_(ports),
      logger_((logger ? logger : log::Default())->With({{"component", "ableton.vst_bridge"}})),
      waker_(net::Waker::Make()) {}

VSTBridge::~VSTBridge() = default;

Status VSTBridge::Connect() {
  std::lock_guard lock(mu_);
  if (conn_.valid()) return Status::Ok();
  auto addr = LoopbackAddr(ports_.recv);
  if (!addr.ok()) return addr.error().Wrap("resolve VST bridge recv addr");
  net::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Errorf("bind VST bridge recv port {}: socket: {}", ports_.recv, net::ErrnoText(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_in)) != 0) {
    return Errorf("bind VST bridge recv port {}: bind: {}", ports_.recv, net::ErrnoText(errno));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  conn_ = std::move(fd);
  buf_.resize(kMaxDatagram);
  bound_port_ = ntohs(bound.sin_port);
  logger_->Info("VST bridge UDP listener ready", {{"recv_port", bound_port_.load()}, {"send_port", ports_.send}});
  return Status::Ok();
}

void VSTBridge::Disconnect() {
  std::lock_guard lock(mu_);
  conn_.Reset();
  bound_port_ = 0;
}

bool VSTBridge::IsBound() {
  std::lock_guard lock(mu_);
  return conn_.valid();
}

Result<Json> VSTBridge::SendCommand(const ContextPtr& ctx_in, const std::string& address, const Json& params,
                                    Clock::duration timeout) {
  ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  std::lock_guard lock(mu_);
  if (!conn_.valid()) return Error("VST bridge not connected");
  const bool changes = !BridgeAddressOnlyReads(address);
  if (late_address_.empty()) {
    // Nothing is owed: whatever came since the last reply is not an answer to anything.
    DrainLocked();
  } else if (Status st = AwaitLateReplyLocked(ctx); !st.ok()) {
    return Errorf("{} was not sent: the reply to {} had not come when the call ended: {}", Quote(address),
                  Quote(late_address_), st.text());
  }
  const std::string doubted = doubtful_ ? late_address_ : std::string();
  doubtful_ = false;
  auto message = BuildOSCCommand(address, params);
  if (!message.ok()) return message.error().Wrap("build OSC command");
  auto to = LoopbackAddr(ports_.send);
  if (!to.ok()) return to.error().Wrap("resolve VST bridge send addr");
  ssize_t n = ::sendto(conn_.get(), message->data(), message->size(), 0, reinterpret_cast<const sockaddr*>(&*to),
                       sizeof(sockaddr_in));
  if (n < 0) return Errorf("send VST command: {}", net::ErrnoText(errno));
  logger_->Debug("VST bridge command sent", {{"cmd", address}, {"size", message->size()}});
  const Clock::duration wait = timeout == Clock::duration::zero() ? kDefaultTimeout : timeout;
  auto result = ReadResponseLocked(ctx, wait);
  if (!decoded_) {
    // Nothing that reads as a reply came (its wait ran out, or what came did not decode):
    // the request's reply may still come, and would be read as the next request's.
    if (doubted.empty() || wait_ended_) late_address_ = address;
    late_wait_ = wait;
  } else if (!doubted.empty()) {
    // One reply came, and one of the two is still owed: the earlier request's or this one's.
    // This request waits for it too, so that the request after it starts in step.
    switch (AwaitSecondReplyLocked(ctx, wait)) {
      case Await::kCame:
        logger_->Debug("VST bridge late reply discarded", {{"cmd", doubted}});
        late_address_.clear();
        break;
      case Await::kRanOut:
        // Within two waits for it, the late reply is taken as lost, as a ping takes it.
        late_address_.clear();
        break;
      case Await::kCallEnded:
        late_address_ = address;
        late_wait_ = wait;
        break;
    }
  }
  if (!doubted.empty() && address == kPing && result.ok()) {
    // A ping only asks whether the device answers, which any reply shows.
  } else if (!doubted.empty() && !wait_ended_) {
    // What came may be the reply to the earlier request, which never came in its time.
    const std::string cause = "the reply that came cannot be told from the late reply to " + Quote(doubted);
    logger_->Warn("VST bridge reply may be a late one", {{"cmd", address}, {"late", doubted}});
    if (changes) return Errorf("outcome of {} unknown: {}; check the DAW before repeating it", Quote(address), cause);
    return Errorf("the bridge device's reply to {} is not trusted: {}", Quote(address), cause);
  }
  if (!result.ok()) {
    // The device's own refusal says what became of the request; any other end of the wait
    // (its time-out, the call's deadline, a reply that does not decode) does not.
    if (changes && !result.error().text().starts_with(kDeviceError)) {
      return Errorf("outcome of {} unknown: {}; check the DAW before repeating it", Quote(address),
                    result.error().text());
    }
    return result;
  }
  if (!changes && address != kPing && CarriesOnlyStatus(*result)) {
    return Errorf("the bridge device's reply to {} carried no data, only {}", Quote(address), WriteJson(*result));
  }
  if (result->is_null() || (result->is_object() && result->empty())) {
    if (changes) {
      return Errorf("outcome of {} unknown: the bridge device's reply was empty; check the DAW before repeating it",
                    Quote(address));
    }
    return Errorf("the bridge device's reply to {} was empty", Quote(address));
  }
  NumbersToDouble(*result);
  return result;
}

bool BridgeAddressOnlyReads(std::string_view address) {
  static constexpr std::string_view kReads[] = {"/vst/ping", "/vst/scan", "/vst/params",    "/vst/presets",
                                                "/vst/info", "/vst/get",  "/vst/save_state"};
  for (auto r : kReads) {
    if (address == r) return true;
  }
  return false;
}

VSTBridge::Await VSTBridge::AwaitReplyLocked(const ContextPtr& ctx, Clock::duration wait) {
  const Clock::time_point deadline = net::Bounded(nullptr, wait);
  for (;;) {
    (void)ReadResponseLocked(ctx, wait, deadline);
    if (decoded_) {
      // Copies that came close behind it go too.
      DrainLocked();
      return Await::kCame;
    }
    if (wait_ended_) return ctx->Err() ? Await::kCallEnded : Await::kRanOut;
    // A datagram that does not decode is no reply anyone can match: wait on for the reply.
  }
}

Status VSTBridge::AwaitLateReplyLocked(const ContextPtr& ctx) {
  switch (AwaitReplyLocked(ctx, late_wait_)) {
    case Await::kCame:
      logger_->Debug("VST bridge late reply discarded", {{"cmd", late_address_}});
      late_address_.clear();
      return Status::Ok();
    case Await::kRanOut:
      doubtful_ = true;
      return Status::Ok();
    case Await::kCallEnded:
      break;
  }
  return *ctx->Err();
}

VSTBridge::Await VSTBridge::AwaitSecondReplyLocked(const ContextPtr& ctx, Clock::duration wait) {
  const bool ended = wait_ended_;
  const bool decoded = decoded_;
  Await got = AwaitReplyLocked(ctx, wait);
  // The request's own read is what its caller is told about.
  wait_ended_ = ended;
  decoded_ = decoded;
  return got;
}

int VSTBridge::DrainLocked() {
  for (int drained = 0;; ++drained) {
    pollfd p{conn_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(kDrainWait.count()));
    if (rc <= 0) return drained;
    ssize_t n = ::recv(conn_.get(), buf_.data(), buf_.size(), 0);
    if (n <= 0) return drained;
  }
}

Result<std::string> VSTBridge::ReceiveLocked(const ContextPtr& ctx, Clock::time_point deadline) {
  for (;;) {
    if (Status st = net::WaitReady(conn_.get(), POLLIN, deadline, ctx, waker_); !st.ok()) {
      wait_ended_ = true;
      return st.error();
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(conn_.get(), buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Error(net::ErrnoText(errno));
    }
    if (!IsLoopbackSource(&from)) {
      logger_->Debug("VST bridge reply from a non-loopback address ignored");
      continue;
    }
    return TextOf(buf_.data(), static_cast<size_t>(n));
  }
}

Result<Json> VSTBridge::ReadResponseLocked(const ContextPtr& ctx, Clock::duration timeout, Clock::time_point deadline) {
  wait_ended_ = false;
  decoded_ = false;
  auto text = ReceiveLocked(ctx, std::min(net::Bounded(nullptr, timeout), deadline));
  if (!text.ok()) return text.error().Wrap("read VST response");
  if (text->empty()) return Error("empty OSC response");
  auto bytes = UrlSafeBase64Decode(*text);
  if (!bytes.ok()) return bytes.error().Wrap("decode VST response base64");
  auto parsed = ParseJson(*bytes);
  if (!parsed.ok()) return parsed.error().Wrap("parse VST response JSON");
  // JSON null is a reply with no result and no error.
  if (parsed->is_null()) {
    decoded_ = true;
    return Json();
  }
  if (!parsed->is_object()) return Error("parse VST response JSON: not a JSON object");
  if (const Json* err = Find(*parsed, "error"); err && err->is_string() && !err->get<std::string>().empty()) {
    decoded_ = true;
    return Error(std::string(kDeviceError) + err->get<std::string>());
  }
  if (parsed->contains("_c")) return ReassembleChunksLocked(ctx, *parsed, timeout, deadline);
  decoded_ = true;
  return std::move(*parsed);
}

Result<Json> VSTBridge::ReassembleChunksLocked(const ContextPtr& ctx, const Json& first, Clock::duration timeout,
                                               Clock::time_point deadline) {
  ChunkAssembler chunks;
  if (Status st = chunks.Start(first); !st.ok()) return st.error();
  const int64_t n = chunks.total();
  int64_t held = 1;
  while (held < n) {
    auto text = ReceiveLocked(ctx, std::min(net::Bounded(nullptr, timeout), deadline));
    if (!text.ok()) return Wrapf(text.error(), "read chunk {}/{}", held, n);
    if (text->empty()) continue;
    auto bytes = UrlSafeBase64Decode(*text);
    if (!bytes.ok()) return Wrapf(bytes.error(), "decode chunk {} base64", held);
    auto chunk = ParseJson(*bytes);
    if (!chunk.ok()) return Wrapf(chunk.error(), "parse chunk {} JSON", held);
    if (!chunk->is_object()) return Errorf("parse chunk {} JSON: not a JSON object", held);
    if (Status st = chunks.Store(*chunk); !st.ok()) return st.error();
    ++held;
  }
  auto joined = chunks.Join();
  if (auto* bad = std::get_if<ChunkAssembler::SlotError>(&joined)) {
    return Wrapf(bad->cause, "decode chunk {} data", bad->slot);
  }
  auto parsed = ParseJson(std::get<std::string>(joined));
  if (!parsed.ok()) return parsed.error().Wrap("parse reassembled VST response");
  if (!parsed->is_object()) return Error("parse reassembled VST response: not a JSON object");
  decoded_ = true;
  return std::move(*parsed);
}

}  // namespace velarion::adapters::ableton
