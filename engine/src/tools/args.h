#pragma once
// Reading a tool's arguments as the model sent them. The registry has already held them
// against the tool's schema (tools/schema_check.h), so a value that is there has the type
// and range the schema names, and a null sent on an optional argument has been dropped
// before the handler runs: a null reads exactly as a key left out, for every tool. The
// readers below still say how they treat a null, for callers that hand them arguments the
// registry has not seen. Where two readers of one kind exist, tools really do read the key
// in those two ways, and the name says which.
//
// Plain numbers and texts are read with common's GetInt, GetNumber and GetString: absent,
// null and values of another type read as 0 (or ""), fractions truncate toward zero and
// integers saturate; numeric text is not a number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velarion::tools {

// The ceilings every number a tool takes is held to, chosen from what a DAW session can
// hold, so that nothing sent to a DAW or counted from an argument is absurd or overflows.
// The registry sets them on each schema by the argument's name (tools/registry.cpp).
inline constexpr double kMaxBeats = 100000;         // positions, lengths, times in beats
inline constexpr double kMaxGeneratedBeats = 4000;  // a generated clip: 1,000 bars of 4/4
inline constexpr double kMaxNoteBeats = 5000;       // a note's start and length in its clip
inline constexpr double kMaxGridBeats = 64;         // a quantize grid: 16 bars of 4/4
inline constexpr int64_t kMaxIndex = 10000;         // track, clip, scene, device and other indices
inline constexpr int64_t kMaxColor = 0xFFFFFF;      // a palette index or a 24-bit RGB value

// Numbers as GetInt and GetNumber read them, but `fallback` only when the key is absent
// (a null or a non-number still reads 0).
int64_t ArgIntOr(const Json& args, std::string_view key, int64_t fallback);
double ArgFloatOr(const Json& args, std::string_view key, double fallback);

// Text with a default for a key that is absent, not a string, or empty.
std::string ArgTextOr(const Json& args, std::string_view key, std::string fallback);

// True only for the JSON boolean true; anything else reads false.
bool ArgTrue(const Json& args, std::string_view key);
// A flag with a default for absent or null. Any other non-boolean gives nullopt, for the
// caller to refuse: reading the text "false" as the default could do what the model meant
// to undo.
std::optional<bool> ArgFlag(const Json& args, std::string_view key, bool fallback);

// Whether the model sent the key at all, null included.
bool ArgGiven(const Json& args, std::string_view key);
// Whether the model sent the key with a value; null reads as not given.
bool ArgSet(const Json& args, std::string_view key);

}  // namespace velarion::tools
