/*
 * Answers the plug-in's SysEx frames from a worker thread, in place of a real controller script.
 * The hook runs on whichever thread called the dispatcher and just queues the frame with a due
 * time; run() takes frames in order, builds a reply with answer() and feeds it byte by byte to the
 * plug-in's MIDI input. One mutex guards the queue, counters and flags, and one condition variable
 * announces their changes.
 */
#include "controller_script.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace velarion::test_host {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The script's own 7-bit codec, written apart from the plug-in's so the two check
// each other.
Bytes encode7(const std::string& text) {
  // Each group of up to seven bytes is led by a byte holding their top bits, the first byte's at
  // bit 6. The bytes C3 A9 become 60 43 29.
  Bytes out;
  for (std::size_t at = 0; at < text.size(); at += 7) {
    std::uint8_t high = 0;
    Bytes group;
    for (std::size_t k = 0; k < 7 && at + k < text.size(); ++k) {
      const auto byte = static_cast<std::uint8_t>(text[at + k]);
      high |= static_cast<std::uint8_t>((byte >> 7) << (6 - k));
      group.push_back(byte & 0x7F);
    }
    out.push_back(high);
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

std::string decode7(const std::uint8_t* data, std::size_t n) {
  std::string out;
  for (std::size_t at = 0; at < n; at += 8) {
    const std::uint8_t high = data[at];
    for (std::size_t k = 1; k < 8 && at + k < n; ++k) {
      out.push_back(static_cast<char>(data[at + k] | (((high >> (7 - k)) & 1) << 7)));
    }
  }
  return out;
}

}  // namespace

ControllerScript::ControllerScript(TestHost& test_host, Mode script_mode, std::chrono::milliseconds answer_delay)
    : host(test_host), mode(script_mode), delay(answer_delay) {
  host.host().set_hook(FHD_SendSysEx, [this](const DispatchCall& call) -> std::intptr_t {
    if (call.payload.size() < 4) return 0;
    std::lock_guard lock(mutex);
    ++received;
    if (mode != Mode::silent) {
      const auto wait = mode == Mode::slow ? delay : std::chrono::milliseconds(0);
      // The payload starts with the 4-byte length prefix, so the frame begins at offset 4.
      queue.push_back(
          Work{std::chrono::steady_clock::now() + wait, Bytes(call.payload.begin() + 4, call.payload.end())});
      changed.notify_all();
    }
    return 0;
  });
  thread = std::thread([this] { run(); });
}

ControllerScript::~ControllerScript() {
  // A tick may be inside the hook right now; pause the host's threads so none can
  // reach this object once it is gone.
  const bool was_driving = host.driving();
  host.stop_driving();
  // This drops the hooks of other ids as well, such as an installed fault.
  host.host().clear_hooks();
  if (was_driving) host.start_driving();
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so run() cannot miss it between its check and its wait.
    stopping = true;
  }
  changed.notify_all();
  thread.join();
}

std::optional<ControllerScript::Mode> ControllerScript::parse_mode(const std::string& name) {
  if (name == "echo") return Mode::echo;
  if (name == "silent") return Mode::silent;
  if (name == "garbage") return Mode::garbage;
  if (name == "slow") return Mode::slow;
  return std::nullopt;
}

void ControllerScript::release() {
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
}

std::size_t ControllerScript::frames_received() const {
  std::lock_guard lock(mutex);
  return received;
}

bool ControllerScript::wait_answers_fed(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return fed >= count; });
}

Bytes ControllerScript::answer(const Bytes& frame) const {
  Bytes reply(frame.begin(), frame.begin() + 7);  // header and the request's id
  std::string text;
  if (mode == Mode::garbage) {
    text = "not json{";
  } else {
    // Byte 7 is the command code, the packed parameters start at byte 8 and the last byte closes
    // the frame, so a 9-byte frame has no parameters and the answer shows them as null. run()
    // drops shorter frames first.
    const std::uint8_t code = frame[7];
    if (code == 0xFF) {
      text = R"({"pong":true})";
    } else {
      const std::string params = frame.size() > 9 ? decode7(frame.data() + 8, frame.size() - 9) : "";
      nlohmann::json result{{"code", code},
                            {"params", params.empty() ? nlohmann::json() : nlohmann::json::parse(params)}};
      text = result.dump();
    }
  }
  reply.push_back(1);  // success
  const Bytes packed = encode7(text);
  reply.insert(reply.end(), packed.begin(), packed.end());
  reply.push_back(0xF7);
  return reply;
}

void ControllerScript::run() {
  std::unique_lock lock(mutex);
  for (;;) {
    if (stopping) return;
    if (queue.empty() || (mode == Mode::held && !released)) {
      changed.wait(lock);
      continue;
    }
    const auto due = queue.front().due;
    if (std::chrono::steady_clock::now() < due) {
      changed.wait_until(lock, due);
      continue;
    }
    Bytes frame = std::move(queue.front().frame);
    queue.pop_front();
    // The hook takes this mutex too, so a frame sent while the answer is being fed would block if
    // it were still held.
    lock.unlock();
    if (frame.size() >= 9) {
      // One byte per MIDI message, so zero bytes always travel in the first position.
      for (const std::uint8_t byte : answer(frame)) host.midi_in(byte);
    }
    lock.lock();
    // Frames too short to answer count here too.
    ++fed;
    changed.notify_all();
  }
}

}  // namespace velarion::test_host
