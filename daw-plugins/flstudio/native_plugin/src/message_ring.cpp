/*
 * Keeps text lines in a circular buffer; the public methods take the lock, and the _locked helpers
 * expect it to be held.
 */
#include "message_ring.h"

#include <utility>

namespace velarion {

namespace {
// Works as a modulo only while kSlots is a power of two.
constexpr std::uint64_t kIndexMask = MessageRing::kSlots - 1;
}

bool MessageRing::push(RingEntry entry) {
  std::lock_guard lock(mutex);
  return push_locked(entry);
}

std::optional<RingEntry> MessageRing::pop() {
  std::lock_guard lock(mutex);
  return pop_locked();
}

void MessageRing::push_dropping_oldest(RingEntry entry) {
  std::lock_guard lock(mutex);
  // A failed push leaves entry unmoved, so it can be stored once the oldest is gone.
  if (!push_locked(entry)) {
    pop_locked();
    push_locked(entry);
  }
}

std::size_t MessageRing::size() const {
  std::lock_guard lock(mutex);
  // Unsigned wrap-around keeps this right: write 3 and read 250 give 9.
  return static_cast<std::size_t>((write_index - read_index) & kIndexMask);
}

bool MessageRing::push_locked(RingEntry& entry) {
  // One slot stays empty so that equal indexes mean empty, never full.
  if (((write_index + 1) & kIndexMask) == read_index) return false;
  slots[write_index] = std::move(entry);
  write_index = (write_index + 1) & kIndexMask;
  return true;
}

std::optional<RingEntry> MessageRing::pop_locked() {
  if (read_index == write_index) return std::nullopt;
  RingEntry entry = std::move(slots[read_index]);
  slots[read_index] = RingEntry{};
  read_index = (read_index + 1) & kIndexMask;
  return entry;
}

}  // namespace velarion
