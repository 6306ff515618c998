// Small text helpers shared by the agent.
#pragma once

#include "common/error.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

inline std::string_view trimView(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A decimal integer: an optional sign and digits only, nothing around them, 64-bit range.
// The error reads like `strconv.Atoi: parsing "12a": invalid syntax`.
inline Result<int64_t> parseInt(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return Error::format("strconv.Atoi: parsing \"{}\": invalid syntax", text);
    // Parse with the sign so that the most negative value fits.
    std::string withSign = (negative ? "-" : "") + std::string(digits);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(withSign.data(), withSign.data() + withSign.size(), v);
    if (ec != std::errc() || p != withSign.data() + withSign.size())
        return Error::format("strconv.Atoi: parsing \"{}\": value out of range", text);
    return v;
}

} // namespace common
