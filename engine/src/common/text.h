#pragma once
// Text helpers shared by every module: UTF-8 repair and cutting, and the quoting forms
// that user-facing messages use ("unknown DAW: \"xyz\"").

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velarion {

// Length of the well-formed UTF-8 sequence that starts `text`, or 0 when it is invalid.
size_t Utf8SequenceLength(std::string_view text);

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// Replaces each invalid byte sequence with U+FFFD.
std::string SanitizeUtf8(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t max_bytes);

// Double-quoted with escapes, printable Unicode kept as is: Quote("a\"b") gives "a\"b"
// with the quote escaped; control characters become \n, \t, \x01 or \u2028 forms.
std::string Quote(std::string_view text);

// A JSON value in its default display form: text as is, numbers in shortest form
// (1e+06 for a million), true/false, <nil>, [a b], map[k:v].
std::string DisplayValue(const nlohmann::json& value);

// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view text);

// The shortest decimal text of a double that reads back to the same value, as JSON
// numbers are written: plain decimals from 1e-6 up to 1e21, exponent form outside
// ("1e+21", "1e-7"), no fraction for whole values. NaN and infinities give "NaN",
// "+Inf" and "-Inf", which are not JSON: WriteJson writes null for them.
std::string FormatDouble(double value);

}  // namespace velarion
