// Conversions of numbers that come from peers: checked before they become integers, since a
// cast of a value out of range (1e300, NaN) is undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace common {

// The whole part of `v` (cut toward zero) when `v` is finite and the result fits in 64 bits.
inline std::optional<int64_t> toInt64(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    double whole = std::trunc(v);
    // -2^63 is exact in a double; 2^63 itself no longer fits.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(whole);
}

} // namespace common
