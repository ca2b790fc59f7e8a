#pragma once
// Which ports are the A end of the loopback pair that carries the FL Studio controller
// script's link. The engine and the desktop application both look ports up here, so a
// port the application checks is a port the engine will use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velarion::midi {

// The end the engine and the application use; the user picks "Velarion (B)" in FL Studio.
inline constexpr const char* kLoopbackEndpoint = "Velarion (A)";

// True when `name` is a port whose own name begins with `endpoint` (case-sensitive), in
// either form a port list shows it:
//  - plain, as the loopback system and the operating system's own lists give it:
//    "Velarion (A)", "Velarion (A) 2";
//  - qualified as ALSA's sequencer lists it through RtMidi, "<client>:<port> <c>:<p>":
//    "Velarion:Velarion (A) 128:0".
bool IsLoopbackPortName(std::string_view name, std::string_view endpoint = kLoopbackEndpoint);

// The index of the first or the last matching port of a list; nullopt when none matches.
enum class Pick { kFirst, kLast };
std::optional<size_t> FindLoopbackPort(const std::vector<std::string>& names, Pick pick,
                                       std::string_view endpoint = kLoopbackEndpoint);

}  // namespace velarion::midi
