/*
 * Tests StreamSplitter, which cuts a byte stream into whole JSON values. feed() appends text,
 * next() returns the next complete value or an empty result while more input is needed, and
 * finish() ends the stream. At finish() a trailing bare value comes out, and once nothing is left
 * finish() reports an "EOF" error. The same stream is fed whole and one byte at a time and must
 * split identically. Malformed text, values over the size limit and nesting past kMaxDepth must
 * all be errors.
 */
#include "common/json_stream.h"

#include "common/json.h"

#include <gtest/gtest.h>

using common::json::StreamSplitter;

namespace {

// Collects every value next() can give right now. It stops either at an error, which also fails
// the test, or when next() reports that more input is needed.
std::vector<std::string> drain(StreamSplitter& s) {
    std::vector<std::string> out;
    for (;;) {
        auto v = s.next();
        EXPECT_TRUE(v) << v.error().message();
        if (!v || !*v) return out;
        out.push_back(**v);
    }
}

} // namespace

TEST(JsonStream, ValuesBackToBackOrSpacedComeOutWholeWhateverThePieces) {
    // The first value's string holds "}{" and an escaped quote, and the later string ends in an
    // escaped quote before a brace, so the splitter must track strings and escapes rather than
    // just count braces.
    const std::string stream = R"({"a":"}{\"x"}{"b":[1,{"c":2}]}  [3] "s\"}" 12 true
{"d":null})";
    const std::vector<std::string> want = {R"({"a":"}{\"x"})", R"({"b":[1,{"c":2}]})", "[3]",
                                           R"("s\"}")", "12", "true", R"({"d":null})"};
    StreamSplitter whole;
    whole.feed(stream);
    EXPECT_EQ(drain(whole), want);

    // Feeding one byte per call checks that state carried between feeds gives the same split; a
    // number like 12 only comes out once the following space shows it has ended.
    StreamSplitter bytes;
    std::vector<std::string> got;
    for (char c : stream) {
        bytes.feed(std::string_view(&c, 1));
        auto part = drain(bytes);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, want);
    // With every value drained, finish() has nothing left and reports "EOF" as an error, not as an
    // empty value.
    auto end = bytes.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "EOF");
}

TEST(JsonStream, ATrailingNumberEndsWithTheStreamAndCutValuesAreErrors) {
    StreamSplitter s;
    // A bare number could still grow with more digits, so next() answers with an empty value
    // instead of "42"; only finish() settles it.
    s.feed("42");
    auto v = s.next();
    ASSERT_TRUE(v);
    EXPECT_FALSE(*v);
    auto end = s.finish();
    ASSERT_TRUE(end && *end);
    EXPECT_EQ(**end, "42");
    auto eof = s.finish();
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().message(), "EOF");

    // An object cut mid-value is reported as "unexpected EOF", distinct from the plain "EOF" of a
    // cleanly ended stream.
    StreamSplitter cut;
    cut.feed(R"({"a":)");
    auto r = cut.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unexpected EOF");
}

TEST(JsonStream, TextThatIsNotJsonAndOversizedValuesAreErrors) {
    for (const char* bad : {"}", "{\"a\" 1}", "nope ", ",1"}) {
        StreamSplitter s;
        s.feed(bad);
        auto r = s.next();
        EXPECT_FALSE(r) << bad;
    }
    // The constructor argument is a size limit: the unfinished value is already over 16 bytes, so
    // next() fails without waiting for it to close.
    StreamSplitter small(16);
    small.feed(R"({"long":"aaaaaaaaaaaaaaaaaaaaaaaa)");
    EXPECT_FALSE(small.next());
}

TEST(JsonStream, NestingDeeperThanTheCodecAcceptsIsAnErrorBeforeTheValueEnds) {
    // A 1 MiB size limit keeps 20000 brackets within size, so the failure must come from depth
    // alone.
    StreamSplitter s(1 << 20);
    s.feed(std::string(20000, '[')); // the closing brackets never need to arrive
    auto r = s.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "json: exceeded max depth");

    StreamSplitter fine;
    // Exactly kMaxDepth levels is accepted, so the depth limit is inclusive.
    fine.feed(std::string(common::json::kMaxDepth, '[') + std::string(common::json::kMaxDepth, ']'));
    auto ok = fine.next();
    ASSERT_TRUE(ok && *ok);
}
