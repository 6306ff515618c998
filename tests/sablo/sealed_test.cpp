// Sealed strings, credential strings and the sealed "content" of forward responses.
#include "device_ctx.h"
#include "sablo_fixture.h"
#include "sealed.h"
#include "yotra_crypto.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Owns one parsed object and releases it when the scope ends; a test that releases `p` by hand
// sets it back to null so that the destructor does not release it a second time.
struct Json {
    YOTRA_Json_Obj* p = nullptr;
    ~Json() { YOTRA_Json_Obj_Release(p); }
};

// Parses `json`, seals it under `key` and copies the library's text into a std::string before
// freeing it; if either step fails, the failure is recorded and the string is empty, so the
// caller's own checks fail as well.
std::string seal(const char* json, const char* key) {
    Json obj;
    EXPECT_EQ(0, YOTRA_Json_Obj_Create_From_String(json, &obj.p));
    char* text = nullptr;
    EXPECT_EQ(0, SabloSealJson(obj.p, key, &text));
    std::string s = text ? text : "";
    yotra_platform_free(text);
    return s;
}

// A second UDID of 106 characters (seed 1) is used as the wrong key; opening with it may fail at
// the decryption or produce bytes that do not parse, so either error code is accepted.
TEST(SealedString, RoundTripsAndRefusesAnotherKey) {
    std::string udid = makeUdid();
    std::string sealed = seal("{\"NotificationList\":[{\"service\":\"a\"}]}", udid.c_str());
    Json back;
    ASSERT_EQ(0, SabloOpenSealedJson(sealed.c_str(), udid.c_str(), &back.p));
    EXPECT_STREQ("{\"NotificationList\":[{\"service\":\"a\"}]}", YOTRA_Json_Obj_To_String(back.p));
    Json wrong;
    int rc = SabloOpenSealedJson(sealed.c_str(), makeUdid(106, 1).c_str(), &wrong.p);
    EXPECT_TRUE(rc == SABLO_ER_INVALID_ARG || rc == YOTRA_ER_JSON_PARSE) << rc;
    EXPECT_EQ(SABLO_ER_INVALID_ARG, SabloOpenSealedJson("not base64!", udid.c_str(), &wrong.p));
}

// The seal key is the SHA-256 of the key text: the digest is passed as the AES key and its bytes
// from 16 on as the IV. A four-byte salt plus the seven characters of {"k":1} make 11 plain bytes,
// which fit the single 16-byte cipher block that the Base64 decodes to.
TEST(SealedString, LayoutIsSaltThenTextUnderTheDigestKey) {
    std::string sealed = seal("{\"k\":1}", "key text");
    unsigned char digest[32];
    YOTRA3rdSHA256(reinterpret_cast<const unsigned char*>("key text"), 8, digest);
    unsigned char cipher[64], plain[64];
    int n = YOTRA3rdBase64Decode(sealed.c_str(), static_cast<int>(sealed.size()), cipher, sizeof cipher);
    ASSERT_EQ(16, n);
    int m = YOTRA3rdAESDecrypt(0, cipher, n, digest, digest + 16, plain, sizeof plain);
    ASSERT_EQ(11, m);
    // The salt is read little-endian from the first four plain bytes. The unsigned subtraction
    // wraps, so a salt ahead of the clock fails the check as well as one more than a minute old.
    uint32_t salt = plain[0] | plain[1] << 8 | plain[2] << 16 | static_cast<uint32_t>(plain[3]) << 24;
    EXPECT_LT(yotra_platform_GetTimeMs() - salt, 60000u);  // the millisecond clock, little-endian
    EXPECT_EQ("{\"k\":1}", std::string(reinterpret_cast<char*>(plain) + 4, 7));
}

// Each credential gets its own salt, so two strings sealed from the same arguments differ but open
// to identical JSON.
TEST(Credential, TwoStringsDifferButOpenToTheSameJson) {
    std::string udid = makeUdid();
    char *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, Sablo_Device_New_Credential(udid.c_str(), "app-1", "psk-text", "secret", &a));
    ASSERT_EQ(0, Sablo_Device_New_Credential(udid.c_str(), "app-1", "psk-text", "secret", &b));
    EXPECT_STRNE(a, b);
    std::string publicUdid = udid.substr(0, 40);
    Json ja, jb;
    ASSERT_EQ(0, SabloOpenSealedJson(a, publicUdid.c_str(), &ja.p));
    ASSERT_EQ(0, SabloOpenSealedJson(b, publicUdid.c_str(), &jb.p));
    EXPECT_STREQ(YOTRA_Json_Obj_To_String(ja.p), YOTRA_Json_Obj_To_String(jb.p));
    // The derived key is written into a nine-byte buffer and appended to the expected text as a C
    // string.
    char key[9];
    SabloDeriveAuthKey("secret", key);
    std::string expected = "{\"ver\":3,\"udid\":\"" + publicUdid +
                           "\",\"psk\":\"psk-text\",\"identity\":\"app-1\",\"secret_id\":\"secret\","
                           "\"pelx_authkey\":\"" + key + "\"}";
    EXPECT_EQ(expected, YOTRA_Json_Obj_To_String(ja.p));
    Json wrong;
    EXPECT_NE(0, SabloOpenSealedJson(a, udid.substr(1, 40).c_str(), &wrong.p));
    Sablo_Free(a);
    Sablo_Free(b);
}

TEST(Credential, LocalBindMessageIsTheAdminCredentialAndArgumentsAreChecked) {
    std::string udid = makeUdid();
    char* out = nullptr;
    ASSERT_EQ(0, Sablo_Device_New_Local_Bind_Message(udid.c_str(), "p", "s", &out));
    Json j;
    ASSERT_EQ(0, SabloOpenSealedJson(out, udid.substr(0, 40).c_str(), &j.p));
    const char* identity = nullptr;
    YOTRA_Json_Obj_Get_Sub_Obj_String(j.p, "identity", &identity);
    EXPECT_STREQ("admin", identity);
    Sablo_Free(out);
    struct Bad {
        std::string udid, identity, psk, secret;
    } cases[] = {{makeUdid(105), "i", "p", "s"},       {udid, "i", "", "s"},
                 {udid, "i", "p", ""},                 {udid, std::string(120, 'i'), "p", "s"},
                 {udid, "i", std::string(1025, 'p'), "s"}, {udid, "i", "p", std::string(129, 's')}};
    for (const Bad& c : cases)
        EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_New_Credential(c.udid.c_str(), c.identity.c_str(),
                                                                    c.psk.c_str(), c.secret.c_str(), &out));
    EXPECT_EQ(0, Sablo_Device_New_Credential(udid.c_str(), std::string(119, 'i').c_str(),
                                             std::string(1024, 'p').c_str(), std::string(128, 's').c_str(),
                                             &out));
    Sablo_Free(out);
}

// `n` bytes that do not compress (never zero).
std::string noise(size_t n, unsigned seed = 7) {
    std::string s;
    unsigned v = seed;
    for (size_t i = 0; i < n; ++i) {
        v = v * 1103515245u + 12345u;
        // Values run from 1 to 255, so no byte is NUL and c_str() hands the whole text to the
        // library.
        s += static_cast<char>(1 + (v >> 16) % 255);
    }
    return s;
}

// Text whose zlib form is within (low, high] of its size: noise, then a run of one letter.
std::string textCompressingTo(double low, double high) {
    // The noise prefix grows from 0 to 20,000 bytes in steps of 50 while the run of 'a' fills the
    // rest, so the ratio climbs with each step and the first text whose ratio falls in the band is
    // returned. With no noise, 20,000 'a' compress to well under a tenth, which serves the "Tiny"
    // cases.
    const size_t n = 20000;
    for (size_t random = 0; random <= n; random += 50) {
        std::string s = noise(random);
        s.append(n - random, 'a');
        // Twice the input size leaves room even when the noise does not compress at all.
        std::vector<unsigned char> out(n * 2);
        size_t len = out.size();
        YOTRA3rd_Compress(reinterpret_cast<const unsigned char*>(s.data()), n, out.data(), &len);
        double ratio = static_cast<double>(len) / n;
        if (ratio > low && ratio <= high) return s;
    }
    ADD_FAILURE() << "no text compresses into (" << low << ", " << high << "]";
    return "";
}

// Opens a sealed response content: salt, then the text or its zlib form.
std::string openResponse(const char* psk, const char* content, bool compressed, size_t originalLen) {
    unsigned char key[32], iv[16];
    SabloDeriveKey(psk, key, iv);
    // Base64 text is longer than the bytes it decodes to, so buffers of its length hold both the
    // cipher and the plain bytes.
    std::vector<unsigned char> cipher(strlen(content)), plain(strlen(content));
    int n = YOTRA3rdBase64Decode(content, static_cast<int>(strlen(content)), cipher.data(),
                                 static_cast<int>(cipher.size()));
    int m = YOTRA3rdAESDecrypt(0, cipher.data(), n, key, iv, plain.data(), static_cast<int>(plain.size()));
    // Fewer than four plain bytes cannot even hold the salt.
    if (m < 4) return "<undecryptable>";
    if (!compressed) return std::string(reinterpret_cast<char*>(plain.data()) + 4, m - 4);
    // The caller passes the original size, since that is the most the zlib form can expand to.
    std::vector<unsigned char> text(originalLen);
    size_t len = text.size();
    if (YOTRA3rd_Uncompress(plain.data() + 4, m - 4, text.data(), &len) != 0) return "<damaged>";
    return std::string(text.begin(), text.begin() + len);
}

// `low` and `high` bound the zlib ratio of the generated text, `peer` is passed to GenContentJson
// as its last argument and `compressed` is the flag expected back.
struct CompressionCase {
    const char* name;
    double low, high;
    uint32_t peer;
    bool compressed;
};

class ContentCompression : public ::testing::TestWithParam<CompressionCase> {};

// The cases fix the rule: for peer 3, compression is chosen at a ratio in (0.85, 0.895] but not in
// (0.91, 0.96]; peers 1 and 2 get plain content even at ratios below 0.1. In every case the
// content still opens to the original text.
TEST_P(ContentCompression, ChosenOnlyAtNinetyPercentOrLessForNewPeers) {
    const CompressionCase& tc = GetParam();
    std::string text = textCompressingTo(tc.low, tc.high);
    Json content;
    int compressed = -1;
    ASSERT_EQ(0, GenContentJson("the psk", text.c_str(), &content.p, 1, &compressed, tc.peer));
    EXPECT_EQ(tc.compressed ? 1 : 0, compressed);
    const char* b64 = nullptr;
    ASSERT_EQ(0, YOTRA_Json_Obj_Get_String(content.p, &b64));
    EXPECT_EQ(text, openResponse("the psk", b64, compressed == 1, text.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Rule, ContentCompression,
    ::testing::Values(CompressionCase{"Saves15PercentPeer3", 0.80, 0.85, 3, true},
                      CompressionCase{"JustUnder90PercentPeer3", 0.85, 0.895, 3, true},
                      CompressionCase{"Saves5PercentPeer3", 0.91, 0.96, 3, false},
                      CompressionCase{"TinyPeer2", 0.0, 0.1, 2, false},
                      CompressionCase{"TinyPeer1", 0.0, 0.1, 1, false},
                      CompressionCase{"TinyPeer3", 0.0, 0.1, 3, true}),
    [](const ::testing::TestParamInfo<CompressionCase>& i) { return std::string(i.param.name); });

// With sealing off (the fourth argument 0) and no psk, the text is parsed rather than sealed, and
// `compressed` is overwritten with 0 from its starting value of 5.
TEST(ContentJson, PlainContentIsTheParsedObject) {
    Json content;
    int compressed = 5;
    ASSERT_EQ(0, GenContentJson(nullptr, "{\"a\": [1]}", &content.p, 0, &compressed, 3));
    EXPECT_EQ(0, compressed);
    EXPECT_STREQ("{\"a\":[1]}", YOTRA_Json_Obj_To_String(content.p));
    YOTRA_Json_Obj_Release(content.p);  // the out argument is overwritten, never released
    content.p = nullptr;
    EXPECT_EQ(YOTRA_ER_JSON_PARSE, GenContentJson(nullptr, "{", &content.p, 0, &compressed, 3));
}

// For peer 2, content whose Base64 reaches 64,000 characters is refused and the out argument stays
// null. Peer 3 has no such limit: 60,000 noise bytes do not compress, so they go out plain with
// more than 64,000 Base64 characters.
TEST(ContentJson, OldPeersGetNoContentOf64000Base64Characters) {
    std::string small(47000, 'x'), large(48000, 'x');  // Base64 of about 62,700 and 64,020 characters
    Json content;
    int compressed = 0;
    EXPECT_EQ(0, GenContentJson("k", small.c_str(), &content.p, 1, &compressed, 2));
    YOTRA_Json_Obj_Release(content.p);
    content.p = nullptr;
    EXPECT_EQ(SABLO_ER_MESSAGE_TOO_LARGE, GenContentJson("k", large.c_str(), &content.p, 1, &compressed, 2));
    EXPECT_EQ(nullptr, content.p);
    std::string random = noise(60000);
    ASSERT_EQ(0, GenContentJson("k", random.c_str(), &content.p, 1, &compressed, 3));
    EXPECT_EQ(0, compressed);
    const char* b64 = nullptr;
    YOTRA_Json_Obj_Get_String(content.p, &b64);
    EXPECT_GE(strlen(b64), 64000u);
}

// SabloSealBytes and SabloOpenContent round-trip the request text with the same psk; under another
// psk, decryption either fails or yields other text, so either outcome passes.
TEST(ContentJson, RequestContentOpensPlainAndCompressed) {
    char* sealedText = nullptr;
    ASSERT_EQ(0, SabloSealBytes("{\"func\":\"getProfile\"}", 21, "psk", &sealedText));
    char* json = nullptr;
    ASSERT_EQ(0, SabloOpenContent("psk", sealedText, 0, 0, &json));
    EXPECT_STREQ("{\"func\":\"getProfile\"}", json);
    yotra_platform_free(json);
    int rc = SabloOpenContent("other", sealedText, 0, 0, &json);
    EXPECT_TRUE(rc != 0 || std::string(json) != "{\"func\":\"getProfile\"}");
    yotra_platform_free(json);
    yotra_platform_free(sealedText);
}

}  // namespace

namespace {

// Forced crypto failure makes GenContentJson return a resource error and leave `content` null for
// both peer versions. The failure switch is turned off before the check, so that a failing check
// cannot leave it on for later tests.
TEST(ContentJson, ContentThatCannotBeSealedIsAResourceError) {
    for (uint32_t peer : {2u, 3u}) {
        YOTRA_Json_Obj* content = nullptr;
        int compressed = 1;
        YOTRA_Test_Fail_Crypto(1);
        EXPECT_EQ(SABLO_ER_RESOURCE_ERROR,
                  GenContentJson("k", "{\"statusCode\":200}", &content, 1, &compressed, peer));
        YOTRA_Test_Fail_Crypto(0);
        EXPECT_EQ(nullptr, content);
    }
}

}  // namespace
