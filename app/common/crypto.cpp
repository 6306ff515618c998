/*
 * Wraps OpenSSL for SHA-256, strict Base64, random bytes, AES-256-GCM sealing and RSA signing,
 * with failures returned as Result errors. Sealed data is a 12-byte nonce, then the ciphertext,
 * then a 16-byte tag, and aesGcmOpen splits it at those same offsets, so the two must change
 * together. OpenSSL failures become messages through sslError, which also empties OpenSSL's error
 * queue so a later call does not report a stale cause.
 */
#include "common/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace common::crypto {

namespace {

// Takes the oldest queued OpenSSL error, if there is one, and clears the rest; with an empty queue
// the message is just `what`.
std::string sslError(std::string_view what) {
    unsigned long e = ERR_get_error();
    char buf[256] = {0};
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return e ? std::string(what) + ": " + buf : std::string(what);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)>;

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

// Maps a standard-alphabet character to its 6-bit value and anything else, '=' included, to -1;
// used only to validate input before decoding.
int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

std::array<uint8_t, 32> sha256(std::string_view data) {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string sha256Hex(std::string_view data) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    // High nibble first, lowercase: byte 0xAB becomes "ab", so the result is always 64 characters.
    for (uint8_t b : sha256(data)) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// OpenSSL's block coder works on int lengths; longer data goes through in whole chunks.
constexpr size_t kBase64Chunk = 3u << 20; // bytes per encoded chunk (4 MiB of text)

std::string base64Encode(std::string_view data) {
    // Room for the full padded output: 5 input bytes need (5+2)/3*4 = 8 characters plus the NUL.
    // Empty input gives an empty string.
    std::string out((data.size() + 2) / 3 * 4 + 1, '\0'); // EVP_EncodeBlock ends with a NUL
    size_t written = 0;
    // Each chunk is a multiple of 3 bytes, so only the last chunk can carry padding and the pieces
    // join into one valid text. The next chunk overwrites each chunk's trailing NUL.
    for (size_t at = 0; at < data.size(); at += kBase64Chunk) {
        size_t n = std::min(kBase64Chunk, data.size() - at);
        written += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                   reinterpret_cast<const unsigned char*>(data.data() + at),
                                   static_cast<int>(n));
    }
    out.resize(written);
    return out;
}

Result<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return Error("illegal base64 data: length is not a multiple of 4");
    // OpenSSL's decoder skips white space at the ends and reads "=" anywhere as zero bits, so
    // the strict form is checked here first: alphabet only, "=" only as the last one or two.
    size_t pad = 0;
    // A non-empty text here has at least 4 characters, so index size - 2 is in range. A third "="
    // is not counted as padding and fails the alphabet check below.
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    for (size_t i = 0; i + pad < text.size(); ++i)
        if (b64Value(text[i]) < 0) return Error::format("illegal base64 data at input byte {}", i);
    Bytes out(text.size() / 4 * 3, '\0');
    size_t written = 0;
    // 4 MiB of text, a multiple of 4, so chunk boundaries fall between quanta and only the last
    // chunk can hold padding.
    constexpr size_t kChunk = kBase64Chunk / 3 * 4;
    for (size_t at = 0; at < text.size(); at += kChunk) {
        size_t n = std::min(kChunk, text.size() - at);
        int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                  reinterpret_cast<const unsigned char*>(text.data() + at),
                                  static_cast<int>(n));
        if (got < 0) return Error(sslError("illegal base64 data"));
        written += static_cast<size_t>(got);
    }
    // For "QQ==" the decoder writes 3 bytes and pad is 2, which leaves the single decoded byte.
    out.resize(written - pad); // the decoder counts padding as zero bytes
    return out;
}

Result<Bytes> randomBytes(size_t n) {
    Bytes out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return Error(sslError("random source failed"));
    return out;
}

Result<Bytes> aesGcmSeal(const std::array<uint8_t, 32>& key, std::string_view plain) {
    auto nonce = randomBytes(kNonce);
    if (!nonce) return nonce.error();
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out = *nonce;
    // Nonce, then ciphertext as long as the input, then the tag: a 5-byte input gives 33 bytes.
    out.resize(kNonce + plain.size() + kTag);
    auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonce;
    int len = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                   reinterpret_cast<const unsigned char*>(nonce->data())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), dst, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, dst + plain.size()) != 1)
        return Error(sslError("cipher: encryption failed"));
    return out;
}

Result<Bytes> aesGcmOpen(const std::array<uint8_t, 32>& key, std::string_view sealed) {
    const Error authFailed("cipher: message authentication failed");
    // Input too short for a nonce and a tag gets the same error as a bad tag or wrong key.
    if (sealed.size() < kNonce + kTag) return authFailed;
    std::string_view nonce = sealed.substr(0, kNonce);
    std::string_view body = sealed.substr(kNonce, sealed.size() - kNonce - kTag);
    // Copied because the tag-setting control takes a non-const pointer.
    std::string tag(sealed.substr(sealed.size() - kTag));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(body.size(), '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int len = 0, fin = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                   reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1) {
        ERR_clear_error();
        return authFailed;
    }
    return out;
}

Result<Bytes> rsaSignSha256(std::string_view pkcs8Der, std::string_view data) {
    const auto* p = reinterpret_cast<const unsigned char*>(pkcs8Der.data());
    P8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8Der.size())),
            PKCS8_PRIV_KEY_INFO_free);
    if (!info) return Error(sslError("x509: failed to parse private key"));
    PKey key(EVP_PKCS82PKEY(info.get()), EVP_PKEY_free);
    if (!key) return Error(sslError("x509: failed to parse private key"));
    // Keys that parse but are not RSA, such as an EC key in PKCS#8, are refused here.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error("not rsa private key");
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        return Error(sslError("rsa: signing failed"));
    Bytes sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        return Error(sslError("rsa: signing failed"));
    sig.resize(len);
    return sig;
}

} // namespace common::crypto
