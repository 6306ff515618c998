// Outside texts in log lines: escaped, shortened, and never able to start a line of their own;
// the size and nesting checks that readers of outside input run first.
#include "common/log.h"
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

// loggable escapes control bytes as \n, \r, \t or \xNN, including DEL. It keeps UTF-8 text. Past
// max bytes, it keeps the first max and appends the original length.
TEST(LogText, OutsideTextsAreEscapedAndShortened) {
    struct Case {
        std::string text;
        size_t max;
        std::string shown;
    };
    const Case cases[] = {
        {"plain name", 256, "plain name"},
        {"two\nlines\r\n", 256, "two\\nlines\\r\\n"},
        {std::string("tab\tnul\0bell\x07" "del\x7f", 17), 256, "tab\\tnul\\x00bell\\x07del\\x7f"},
        {"naïve ✓", 256, "naïve ✓"},
        {std::string(300, 'a'), 10, "aaaaaaaaaa...(300 bytes)"},
        {"0123456789", 10, "0123456789"},
    };
    for (const auto& c : cases) EXPECT_EQ(common::loggable(c.text, c.max), c.shown) << c.text;
}

// Arguments are escaped before formatting, so a newline cannot start a second line with a fake
// timestamp; two calls give exactly two lines.
TEST(LogText, NoMessageCanForgeALogLine) {
    common::LogCapture logs;
    common::logf("name: {}", "x\n2026/01/01 00:00:00 Connected to broker");
    common::printf("body: {}", "a\rb");
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(logs.lines()[0], "name: x\\n2026/01/01 00:00:00 Connected to broker");
    EXPECT_EQ(logs.lines()[1], "body: a\\rb");
}

// 128 bytes passes and 129 fails; the refusal line names the label and size but never echoes the
// text.
TEST(LogText, LimitsAreCheckedAndReportedWithoutTheText) {
    common::LogCapture logs;
    EXPECT_TRUE(common::withinLimit("device name", std::string(128, 'n'), common::kMaxNameBytes));
    EXPECT_FALSE(common::withinLimit("device name", std::string(129, 'n'), common::kMaxNameBytes));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "device name refused: 129 bytes, above the limit of 128");
}

// jsonNestingWithin allows depth 100 and counts brackets only outside strings, honouring escaped
// quotes and backslashes.
TEST(LogText, NestingIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        bool within;
    };
    auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const Case cases[] = {
        {nested(100), true},
        {nested(101), false},
        {"{\"a\":" + nested(99) + "}", true},
        {"{\"a\":" + nested(100) + "}", false},
        {"\"" + std::string(500, '[') + "\"", true},              // brackets inside a text
        {R"(["\"[[[[", {"k":"\\"}])", true},                     // escaped quotes and backslashes
        {std::string(20000, '['), false},                          // unterminated, 20,000 deep
        {nested(60) + nested(60), true},                           // depth, not count, matters
    };
    for (const auto& c : cases) EXPECT_EQ(common::jsonNestingWithin(c.text), c.within) << c.text.substr(0, 60);
}

} // namespace
