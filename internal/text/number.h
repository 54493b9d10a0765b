// Reading and writing numbers without locale or exceptions.
//
// Contract: the parsers accept the whole text or nothing: no blanks, no
// trailing characters, no empty text; a value that does not fit gives nullopt.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvantile::text {

// Whether s is one or more ASCII decimal digits.
bool IsDigits(std::string_view s);

// The shortest decimal writing without exponent that reads back as the same
// double: 50 -> "50", 12.5 -> "12.5", 0.1 -> "0.1", 1e21 ->
// "1000000000000000000000". Infinities and NaN give "inf", "-inf", "nan".
std::string FormatShortest(double value);

// An optional "+" or "-", then one or more decimal digits.
std::optional<int64_t> ParseInt(std::string_view s);

// One or more decimal digits (no sign).
std::optional<uint64_t> ParseUint(std::string_view s);

// A decimal or exponent form as std::from_chars reads it ("1.5", "-2",
// "1e3", ".5"; also "inf" and "nan"); a leading "+" is not accepted.
// A value out of the double range gives nullopt.
std::optional<double> ParseDouble(std::string_view s);

}  // namespace korvantile::text
