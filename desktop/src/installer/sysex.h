#pragma once
// The controller-script link's framing, which the application's MIDI ping reuses: F0 7D,
// the compact JSON text of the message with every byte of 0x80 or more left out (SysEx
// data is 7-bit), then F7.

#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "midi/midi_system.h"

namespace velarion::desktop::installer {

midi::Bytes EncodeSysEx(const nlohmann::json& message);
// A leading F0 7D and a trailing F7 are removed when present; the rest must read as JSON.
std::optional<nlohmann::json> DecodeSysEx(std::span<const uint8_t> frame);

}  // namespace velarion::desktop::installer
