/*
 * Checks the crypto wrappers against known outputs and error codes: SHA-256, AES in mode 0 with
 * PKCS#7 padding, Base64 in both directions, compression, and an injected cipher failure. Each
 * test fills fixed-size output buffers and passes their capacity, so size errors can be provoked
 * by passing a smaller capacity. Byte results are turned into lowercase hex by hex() so they can
 * be compared with literal strings. The tests share no state, except that YOTRA_Test_Fail_Crypto
 * arms a failure that the next encryption call reports.
 */
#include "yotra_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes each byte as two lowercase hex digits, high nibble first: 0xf5 becomes d[15] then d[5],
// giving "f5".
std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST(YotraCrypto, Sha256MatchesKnownDigest) {
    unsigned char d[32];
    ASSERT_EQ(0, YOTRA3rdSHA256(reinterpret_cast<const unsigned char*>("abc"), 3, d));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex(d, 32));
}

// AES-256-CBC test vector (NIST SP 800-38A F.2.5), first block, plus the PKCS#7 padding block.
TEST(YotraCrypto, AesMode0IsAes256CbcWithPkcs7) {
    std::vector<unsigned char> key = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                      0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                      0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
    std::vector<unsigned char> iv(16);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
    std::vector<unsigned char> plain = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                                        0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
    unsigned char out[32], back[32];
    // 16 bytes of input with PKCS#7 padding gain a whole padding block, so the output is 32 bytes.
    // Only the first block is compared with the expected cipher text.
    ASSERT_EQ(32, YOTRA3rdAESEncrypt(0, plain.data(), 16, key.data(), iv.data(), out, sizeof out));
    EXPECT_EQ("f58c4c04d6e5f1ba779eabfb5f7bfbd6", hex(out, 16));
    // Decrypting all 32 bytes strips the padding block and returns the 16 original bytes.
    ASSERT_EQ(16, YOTRA3rdAESDecrypt(0, out, 32, key.data(), iv.data(), back, sizeof back));
    EXPECT_EQ(hex(plain.data(), 16), hex(back, 16));
}

TEST(YotraCrypto, AesRefusesBadArgumentsAndWrongKeys) {
    // The two keys differ only in their first byte.
    unsigned char key[32] = {1}, other[32] = {2}, out[64], back[64];
    const unsigned char msg[] = "seventeen bytes!!";
    // Mode 1 is refused as an invalid argument. A null IV is accepted in mode 0, as the call at
    // 166 shows.
    EXPECT_EQ(YOTRA_ER_INVALID_ARG, YOTRA3rdAESEncrypt(1, msg, 17, key, nullptr, out, 64));
    // 17 bytes pad up to the next multiple of 16, which is 32, so a capacity of 31 is too small.
    EXPECT_EQ(YOTRA_ER_BUFFER_TOO_SMALL, YOTRA3rdAESEncrypt(0, msg, 17, key, nullptr, out, 31));
    int n = YOTRA3rdAESEncrypt(0, msg, 17, key, nullptr, out, 64);
    ASSERT_EQ(32, n);
    // 31 is not a whole number of 16-byte blocks, so decryption refuses it as an invalid argument.
    EXPECT_EQ(YOTRA_ER_INVALID_ARG, YOTRA3rdAESDecrypt(0, out, 31, key, nullptr, back, 64));
    int m = YOTRA3rdAESDecrypt(0, out, n, other, nullptr, back, 64);
    // With the wrong key, decryption may fail on the padding or return other bytes. Either outcome
    // passes, but the original text must not come back.
    EXPECT_TRUE(m < 0 || std::string(reinterpret_cast<char*>(back), m) != "seventeen bytes!!");
}

TEST(YotraCrypto, Base64RoundTripsAndRejectsGarbage) {
    struct Case {
        std::string in, b64;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"\xff\xfe", "//4="}};
    for (const Case& c : cases) {
        char enc[32];
        unsigned char dec[32];
        int n = YOTRA3rdBase64Encode(reinterpret_cast<const unsigned char*>(c.in.data()),
                                     static_cast<int>(c.in.size()), enc, sizeof enc);
        // The encoder's return value is the length used, so the result does not depend on a
        // terminator in enc.
        EXPECT_EQ(c.b64, std::string(enc, n));
        int m = YOTRA3rdBase64Decode(enc, n, dec, sizeof dec);
        EXPECT_EQ(c.in, std::string(reinterpret_cast<char*>(dec), m));
    }
    unsigned char dec[16];
    // The bad inputs are a length that is not a multiple of 4, an illegal character, padding at
    // the start, and padding in the middle.
    for (const char* bad : {"Zm9", "Zm9v!A==", "=Zm9", "Z=9v"})
        EXPECT_EQ(YOTRA_ER_INVALID_ARG, YOTRA3rdBase64Decode(bad, static_cast<int>(strlen(bad)), dec, 16))
            << bad;
}

TEST(YotraCrypto, CompressionRoundTripsAndReportsIncompressibleData) {
    std::string text(5000, 'a');
    std::vector<unsigned char> out(text.size());
    // n enters as the output capacity and comes back as the compressed size. m at 201 works the
    // same way for decompression.
    size_t n = out.size();
    ASSERT_EQ(0, YOTRA3rd_Compress(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                   out.data(), &n));
    EXPECT_LT(n, 100u);
    std::vector<unsigned char> back(text.size());
    size_t m = back.size();
    ASSERT_EQ(0, YOTRA3rd_Uncompress(out.data(), n, back.data(), &m));
    EXPECT_EQ(text, std::string(back.begin(), back.begin() + m));
    size_t small = 10;
    // A capacity of 10 cannot hold the 5000 decompressed bytes.
    EXPECT_EQ(YOTRA_ER_BUFFER_TOO_SMALL, YOTRA3rd_Uncompress(out.data(), n, back.data(), &small));

    std::vector<unsigned char> noise(2000);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<unsigned char>(i * 7919 >> 3);
    unsigned seed = 12345;
    // Pseudo-random bytes from a fixed seed, so every run compresses the same data.
    for (auto& b : noise) b = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
    size_t cap = noise.size();
    // The capacity equals the input size, and noise that cannot be shrunk into that room is
    // reported as -4.
    EXPECT_EQ(-4, YOTRA3rd_Compress(noise.data(), noise.size(), out.data(), &cap));
}

TEST(YotraCrypto, Base64DecodeIsStrictAndWritesNoMoreThanTheDecodedLength) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {{"QUJD", 3},       {"QUI=", 2},        {"QQ==", 1},          {" QUJD", YOTRA_ER_INVALID_ARG},
                 {"QUJD ", YOTRA_ER_INVALID_ARG},     {"QU=DQUJD", YOTRA_ER_INVALID_ARG},
                 {"QUJ=QUJD", YOTRA_ER_INVALID_ARG}, {"Q===", YOTRA_ER_INVALID_ARG},
                 {"QU=D", YOTRA_ER_INVALID_ARG},     {"QUJDQUJD", 6},     {"", 0}};
    for (const Case& c : cases) {
        unsigned char out[8];
        memset(out, 0xEE, sizeof out);
        // For a valid text the capacity is exactly the decoded size, so the decoder has to fit
        // without spare room. Failing cases get all 8 bytes.
        const int cap = c.expected > 0 ? c.expected : 8;
        int n = YOTRA3rdBase64Decode(c.text, static_cast<int>(strlen(c.text)), out, cap);
        EXPECT_EQ(c.expected, n) << c.text;
        if (n > 0) {
            // out is pre-filled with 0xEE, so this byte stays 0xEE only if nothing was written
            // past the n decoded bytes. E.g. "QUI=" gives n = 2, and out[2] must still be 0xEE.
            EXPECT_EQ(0xEE, out[n]) << c.text;
        }
    }
}

TEST(YotraCrypto, AFailingCipherIsReportedAsInternal) {
    unsigned char key[32] = {}, out[32];
    const unsigned char in[4] = {1, 2, 3, 4};
    // Arms a failure of the cipher, which the next encryption reports as YOTRA_ER_INTERNAL.
    YOTRA_Test_Fail_Crypto(1);
    EXPECT_EQ(YOTRA_ER_INTERNAL, YOTRA3rdAESEncrypt(0, in, 4, key, nullptr, out, sizeof out));
    // The same call then succeeds and returns 16, the 4 input bytes padded to one block.
    EXPECT_EQ(16, YOTRA3rdAESEncrypt(0, in, 4, key, nullptr, out, sizeof out));
}

}  // namespace
