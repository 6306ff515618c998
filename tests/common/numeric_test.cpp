/*
 * Checks common::toInt64, which truncates a double toward zero and gives nothing for non-finite
 * values or values outside int64_t.
 */
#include "common/numeric.h"

#include <gtest/gtest.h>

#include <limits>

TEST(Numeric, OnlyFiniteNumbersThatFitBecomeIntegers) {
    struct Case {
        double in;
        std::optional<int64_t> want;
    };
    const std::vector<Case> cases = {
        {2.7, 2},
        {-2.7, -2},
        {0.0, 0},
        {1e300, std::nullopt},
        {-1e300, std::nullopt},
        {9223372036854775808.0, std::nullopt}, // 2^63
        {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
        {9223372036854774784.0, 9223372036854774784}, // the largest double below 2^63
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(common::toInt64(c.in), c.want) << c.in;
}
