// numbers.h - the number syntaxes of the command line: reals, 64-bit integers, lists, sizes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace boxreduce_tool {

// A real in strtod syntax, the whole text consumed: "nan", "inf", "-0x1p3" and "1e300"
// are accepted; a value beyond the double range becomes an infinity as strtod gives
// it. Empty text, leading blanks and trailing characters are refused.
std::optional<double> parseReal(const std::string& text);

// A signed 64-bit decimal integer, the whole text consumed; out of range is refused.
std::optional<std::int64_t> parseInteger(const std::string& text);

// Four comma-separated values, as --dest and --source take them.
std::optional<std::array<double, 4>> parseRealQuad(const std::string& text);
std::optional<std::array<std::int64_t, 4>> parseIntegerQuad(const std::string& text);

// "WxH" (or "WXH") with two reals, as --size takes it.
std::optional<std::array<double, 2>> parseRealPair(const std::string& text);

}  // namespace boxreduce_tool
