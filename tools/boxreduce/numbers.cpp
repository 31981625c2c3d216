// numbers.cpp - strict whole-text number parsing on top of strtod and strtoll.
#include "numbers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace boxreduce_tool {
namespace {

// strtod and strtoll skip leading blanks; a value on the command line may not have any.
bool startsCleanly(const std::string& text) {
    return !text.empty() && !std::isspace(static_cast<unsigned char>(text.front()));
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    for (;;) {
        const std::string::size_type end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) {
            return parts;
        }
        begin = end + 1;
    }
}

template <typename T, std::size_t N>
std::optional<std::array<T, N>> parseList(const std::vector<std::string>& parts,
                                          std::optional<T> (*parse)(const std::string&)) {
    if (parts.size() != N) {
        return std::nullopt;
    }
    std::array<T, N> values{};
    for (std::size_t i = 0; i < N; ++i) {
        const std::optional<T> value = parse(parts[i]);
        if (!value) {
            return std::nullopt;
        }
        values[i] = *value;
    }
    return values;
}

}  // namespace

std::optional<double> parseReal(const std::string& text) {
    if (!startsCleanly(text)) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;  // ERANGE gives +-HUGE_VAL or a tiny value: both are passed on as they are
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
    if (!startsCleanly(text)) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size() || errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

std::optional<std::array<double, 4>> parseRealQuad(const std::string& text) {
    return parseList<double, 4>(splitAt(text, ','), parseReal);
}

std::optional<std::array<std::int64_t, 4>> parseIntegerQuad(const std::string& text) {
    return parseList<std::int64_t, 4>(splitAt(text, ','), parseInteger);
}

std::optional<std::array<double, 2>> parseRealPair(const std::string& text) {
    // strtod reads "0x10" as a hexadecimal number, so split at the last x, not the first.
    const std::string::size_type at = text.find_last_of("xX");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return parseList<double, 2>({text.substr(0, at), text.substr(at + 1)}, parseReal);
}

}  // namespace boxreduce_tool
