/*
 * Checks the base64 coder: standard vectors for every padding case and for bytes outside ASCII,
 * strict rejection of malformed input with the byte position of the fault, and a round trip of a
 * large input.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

namespace crypto = common::crypto;

TEST(Base64, KnownVectorsRoundTrip) {
    struct Case {
        std::string plain, encoded;
    };
    const std::vector<Case> cases = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                     {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                     {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"}};
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::base64Encode(c.plain), c.encoded);
        auto back = crypto::base64Decode(c.encoded);
        ASSERT_TRUE(back) << c.encoded << ": " << back.error().message();
        EXPECT_EQ(*back, c.plain);
    }
}

TEST(Base64, DecodingIsStrict) {
    struct Case {
        std::string text, error;
    };
    // Each error names the first offending byte: in "Zm9v    " it is index 4, the first space; in
    // "Zm9vY===" the last group has three pads, so index 5, the first one, fails.
    const std::vector<Case> cases = {
        {"Zm9", "illegal base64 data: length is not a multiple of 4"},
        {"Zm9v\n", "illegal base64 data: length is not a multiple of 4"},
        {"    Zm9v", "illegal base64 data at input byte 0"},   // white space is not skipped
        {"Zm9v    ", "illegal base64 data at input byte 4"},
        {"Z=9v", "illegal base64 data at input byte 1"},       // "=" only at the end
        {"Zm9vY===", "illegal base64 data at input byte 5"},
        {"====", "illegal base64 data at input byte 0"},
        {"Zm-v", "illegal base64 data at input byte 2"},       // not the URL alphabet
    };
    for (const auto& c : cases) {
        auto r = crypto::base64Decode(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(Base64, DataLongerThanOneCoderChunkRoundTrips) {
    std::string data;
    // The size is 7 × 2^20 + 1 = 7340033 bytes, which leaves 2 over a multiple of 3, so the last
    // group is padded.
    for (size_t i = 0; i < (7u << 20) + 1; ++i) data.push_back(static_cast<char>(i * 131 % 251));
    auto text = crypto::base64Encode(data);
    // Encoded length is whole groups of four: (7340033 + 2) / 3 × 4 = 9786712.
    EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    auto back = crypto::base64Decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
}
