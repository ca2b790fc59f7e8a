#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace velarion {

// One text line in a ring, tagged with the TCP connection it belongs to. Replies
// carry the tag of the request they answer, so a line meant for a connection that
// has gone can be recognised and dropped instead of reaching the next client.
struct RingEntry {
  std::string text;
  std::uint64_t connection = 0;
};

// Fixed-size ring of text lines between the socket thread and the host's threads.
//
// The reply ring has several producers (tick, MIDI input) and two consumers (host
// flush, server thread), so a lock-free single-producer ring would race; every
// operation takes the ring's own lock instead. The lock is a leaf: nothing is called
// under it, and no caller may hold it across a socket call.
class MessageRing {
 public:
  static constexpr std::size_t kSlots = 256;

  // Stores the entry unless the ring is full (255 entries).
  bool push(RingEntry entry);
  // The oldest entry, or nothing when empty.
  std::optional<RingEntry> pop();
  // Overflow rule of every producer: the newest line wins over the oldest.
  void push_dropping_oldest(RingEntry entry);
  std::size_t size() const;

 private:
  bool push_locked(RingEntry& entry);
  std::optional<RingEntry> pop_locked();

  mutable std::mutex mutex;
  alignas(64) std::uint64_t read_index = 0;
  alignas(64) std::uint64_t write_index = 0;
  std::array<RingEntry, kSlots> slots;
};

}  // namespace velarion
