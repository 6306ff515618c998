// Sealed strings and the sealed "content" of forward requests and responses.
#include "sealed.h"
#include "sablo_errors.h"
#include "sablo_log.h"
#include "yotra_crypto.h"
#include "yotra_platform.h"

#include <atomic>
#include <cstring>
#include <memory>

namespace {

// Deleter for buffers from yotra_platform_malloc, so each Bytes is released through the matching
// free on every return path.
struct Freer {
    void operator()(void* p) const { yotra_platform_free(p); }
};
using Bytes = std::unique_ptr<unsigned char, Freer>;

// The last salt value handed out by SabloMakeSalt, shared by all threads that seal.
std::atomic<uint32_t> lastSalt{0};

// Decodes Base64 and decrypts; *out holds the plain bytes.
int decryptText(const char* text, const char* key_text, Bytes& out, int& outLen) {
    unsigned char key[32], iv[16];
    if (SabloDeriveKey(key_text, key, iv) != 0) return SABLO_ER_RESOURCE_ERROR;
    size_t textLen = std::strlen(text);
    Bytes cipher(static_cast<unsigned char*>(yotra_platform_malloc(YOTRA_BASE64_DEC_LEN(textLen))));
    // The output buffer has one byte more than the decrypt may fill, so a terminating zero can
    // always follow the plain bytes.
    out.reset(static_cast<unsigned char*>(yotra_platform_malloc(YOTRA_BASE64_DEC_LEN(textLen) + 1)));
    if (!cipher || !out) return SABLO_ER_MEM_INSUFFICIENT;
    int n = YOTRA3rdBase64Decode(text, static_cast<int>(textLen), cipher.get(),
                                 static_cast<int>(YOTRA_BASE64_DEC_LEN(textLen)));
    if (n == YOTRA_ER_MEM_INSUFFICIENT) return SABLO_ER_MEM_INSUFFICIENT;
    if (n == YOTRA_ER_INVALID_ARG) return SABLO_ER_INVALID_ARG;
    // Other negative decoder codes pass through unchanged.
    if (n < 0) return n;
    outLen = YOTRA3rdAESDecrypt(YOTRA_AES_MODE_CBC, cipher.get(), n, key, iv, out.get(),
                                static_cast<int>(YOTRA_BASE64_DEC_LEN(textLen)));
    // A result of zero or less, as from a wrong key, is reported as SABLO_ER_INVALID_ARG.
    if (outLen <= 0) return SABLO_ER_INVALID_ARG;
    out.get()[outLen] = '\0';
    return 0;
}

// Compresses when it saves at least 10 %: 1 compressed into *out, 0 not worth it, negative error.
int tryCompress(const char* text, size_t len, Bytes& out, size_t& outLen) {
    // The output buffer is as long as the input, with one byte for empty input so malloc never
    // gets zero. outLen carries that capacity into the compressor and comes back as the compressed
    // size.
    out.reset(static_cast<unsigned char*>(yotra_platform_malloc(len ? len : 1)));
    if (!out) return SABLO_ER_MEM_INSUFFICIENT;
    outLen = len;
    int rc = YOTRA3rd_Compress(reinterpret_cast<const unsigned char*>(text), len, out.get(), &outLen);
    if (rc == YOTRA_ER_NOT_COMPRESSIBLE) {
        SABLO_LOG(SABLO_NOTICE,
                  "[%s] Compression: [%d], Data could not be efficiently compressed: Z_MEM_ERROR, "
                  "let's skip! @%d",
                  __func__, rc, __LINE__);
        return 0;
    }
    if (rc < 0) return SABLO_ER_RESOURCE_ERROR;
    // Compression is kept only when the result is 90 % of the input or less: for 1000 input bytes,
    // 900 compressed bytes return 1 while 901 return 0.
    if (outLen > static_cast<size_t>(static_cast<double>(len) * 0.9)) {
        SABLO_LOG(SABLO_NOTICE,
                  "Compression: Compressed data = [%d] is larger than original data = [%d], let's skip!",
                  static_cast<int>(outLen), static_cast<int>(len));
        return 0;
    }
    return 1;
}

}  // namespace

// The key is the SHA-256 of the key text, and the vector is a copy of the key's last 16 bytes.
int SabloDeriveKey(const char* key_text, unsigned char key[32], unsigned char iv[16]) {
    if (!key_text) return SABLO_ER_INVALID_ARG;
    if (YOTRA3rdSHA256(reinterpret_cast<const unsigned char*>(key_text), std::strlen(key_text), key) != 0)
        return SABLO_ER_RESOURCE_ERROR;
    std::memcpy(iv, key + 16, 16);
    return 0;
}

void SabloMakeSalt(unsigned char salt[SABLO_SALT_LEN]) {
    uint32_t now = yotra_platform_GetTimeMs();
    uint32_t last = lastSalt.load();
    while (true) {
        // A clock reading equal to the last salt is bumped by one, so two seals in the same
        // millisecond differ: last 5000 and clock 5000 give 5001. A failed exchange reloads last
        // and retries with the same clock reading.
        uint32_t next = now == last ? last + 1 : now;
        if (lastSalt.compare_exchange_weak(last, next)) {
            now = next;
            break;
        }
    }
    // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < SABLO_SALT_LEN; ++i) salt[i] = static_cast<unsigned char>(now >> (8 * i));
}

int SabloSealBytes(const void* data, size_t len, const char* key_text, char** out) {
    // The 1 GiB cap keeps the salted length within the int the encryptor takes. Empty data with a
    // null pointer is allowed and seals just the salt.
    if ((!data && len > 0) || !key_text || !out || len > (1u << 30)) return SABLO_ER_INVALID_ARG;
    *out = nullptr;
    unsigned char key[32], iv[16];
    if (SabloDeriveKey(key_text, key, iv) != 0) return SABLO_ER_RESOURCE_ERROR;
    // Plain layout: SABLO_SALT_LEN salt bytes, then the data.
    const size_t inner = SABLO_SALT_LEN + len;
    const size_t cipherCap = YOTRA_AES_OUT_LEN(inner);
    Bytes plain(static_cast<unsigned char*>(yotra_platform_malloc(inner)));
    Bytes cipher(static_cast<unsigned char*>(yotra_platform_malloc(cipherCap)));
    if (!plain || !cipher) return SABLO_ER_MEM_INSUFFICIENT;
    SabloMakeSalt(plain.get());
    if (len > 0) std::memcpy(plain.get() + SABLO_SALT_LEN, data, len);
    int n = YOTRA3rdAESEncrypt(YOTRA_AES_MODE_CBC, plain.get(), static_cast<int>(inner), key, iv,
                               cipher.get(), static_cast<int>(cipherCap));
    if (n == YOTRA_ER_MEM_INSUFFICIENT) return SABLO_ER_MEM_INSUFFICIENT;
    if (n <= 0) return SABLO_ER_RESOURCE_ERROR;  // the content cannot be sealed
    // The Base64 buffer passes to the caller only on success and is freed here when encoding
    // fails, so *out stays null on every failure.
    auto* text = static_cast<char*>(yotra_platform_malloc(YOTRA_BASE64_ENC_LEN(n)));
    if (!text) return SABLO_ER_MEM_INSUFFICIENT;
    if (YOTRA3rdBase64Encode(cipher.get(), n, text, YOTRA_BASE64_ENC_LEN(n)) < 0) {
        yotra_platform_free(text);
        return SABLO_ER_RESOURCE_ERROR;
    }
    *out = text;
    return 0;
}

int SabloSealJson(YOTRA_Json_Obj* obj, const char* key_text, char** out) {
    const char* text = YOTRA_Json_Obj_To_String(obj);
    // A null serialization is reported as SABLO_ER_INVALID_ARG before any sealing.
    if (!text) return SABLO_ER_INVALID_ARG;
    return SabloSealBytes(text, std::strlen(text), key_text, out);
}

int SabloOpenSealedJson(const char* text, const char* key_text, YOTRA_Json_Obj** out) {
    if (!text || !key_text || !out) return SABLO_ER_INVALID_ARG;
    Bytes plain;
    int n = 0;
    int rc = decryptText(text, key_text, plain, n);
    if (rc != 0) return rc;
    // Fewer plain bytes than a salt cannot be a sealed text. The parser then gets the bytes after
    // the salt with their exact length.
    if (n < SABLO_SALT_LEN) return SABLO_ER_INVALID_ARG;
    return YOTRA_Json_Obj_Create_From_Buffer(reinterpret_cast<char*>(plain.get()) + SABLO_SALT_LEN,
                                             static_cast<size_t>(n - SABLO_SALT_LEN), out);
}

int GenContentJson(const char* psk, const char* json_text, YOTRA_Json_Obj** content, int seal,
                   int* compressed, uint32_t peer_version) {
    // A psk is needed only when sealing. The outputs are reset first, so a failure leaves *content
    // null and *compressed 0.
    if (!json_text || !content || !compressed || (seal && !psk)) return SABLO_ER_INVALID_ARG;
    *content = nullptr;
    *compressed = 0;
    // With seal 0 the text is parsed, not sealed, and never compressed.
    if (!seal) return YOTRA_Json_Obj_Create_From_String(json_text, content);
    const size_t len = std::strlen(json_text);
    Bytes packed;
    size_t packedLen = 0;
    // Only peers above version 2 get compression. The 1 or 0 from tryCompress becomes *compressed
    // and picks which bytes are sealed.
    if (peer_version > 2) {
        int rc = tryCompress(json_text, len, packed, packedLen);
        if (rc < 0) return rc;
        *compressed = rc;
    }
    char* text = nullptr;
    int rc = *compressed ? SabloSealBytes(packed.get(), packedLen, psk, &text)
                         : SabloSealBytes(json_text, len, psk, &text);
    if (rc != 0) return rc;
    size_t textLen = std::strlen(text);
    // Peers at version 2 or below never get compression, so only an uncompressed seal meets this
    // limit: 64000 Base64 characters or more are refused for them.
    if (textLen >= SABLO_OLD_PEER_MAX_CONTENT && peer_version <= 2) {
        SABLO_LOG(SABLO_ERROR,
                  "[%s] The Device or Client does not support large sized messages. This message:[%d] @%d",
                  __func__, static_cast<int>(textLen), __LINE__);
        yotra_platform_free(text);
        *compressed = 0;
        return SABLO_ER_MESSAGE_TOO_LARGE;
    }
    *content = YOTRA_Json_Obj_Create_String(text);
    yotra_platform_free(text);
    return *content ? 0 : SABLO_ER_MEM_INSUFFICIENT;
}

int SabloOpenContent(const char* psk, const char* content, int compressed, uint32_t original_len,
                     char** json_text) {
    if (!psk || !content || !json_text) return SABLO_ER_INVALID_ARG;
    *json_text = nullptr;
    Bytes plain;
    int n = 0;
    int rc = decryptText(content, psk, plain, n);
    if (rc != 0) return rc;
    // Uncompressed content carries the salt before the JSON text, and its length must match what
    // was decrypted.
    if (!compressed) {
        if (n < SABLO_SALT_LEN) return SABLO_ER_INVALID_ARG;
        const char* text = reinterpret_cast<char*>(plain.get()) + SABLO_SALT_LEN;
        // The text must fill what was decrypted: a zero byte inside would cut it short.
        if (std::strlen(text) != static_cast<size_t>(n - SABLO_SALT_LEN)) return SABLO_ER_INVALID_ARG;
        *json_text = yotra_platform_strdup(text);
        return *json_text ? 0 : SABLO_ER_MEM_INSUFFICIENT;
    }
    // The declared length is capped at 64 MiB before it sizes the buffer. The extra byte holds the
    // terminator written after a good expansion.
    if (original_len > (64u << 20)) return SABLO_ER_EXCEED_BUFFER_SIZE;
    auto* text = static_cast<char*>(yotra_platform_malloc(original_len + 1u));
    if (!text) return SABLO_ER_MEM_INSUFFICIENT;
    // outLen enters as the buffer's capacity and returns as the expanded size.
    size_t outLen = original_len;
    rc = YOTRA3rd_Uncompress(plain.get(), static_cast<size_t>(n), reinterpret_cast<unsigned char*>(text),
                             &outLen);
    // The stream must expand to exactly the declared length, with no zero byte inside.
    if (rc == 0 && (outLen != original_len || std::memchr(text, '\0', outLen))) rc = SABLO_ER_INVALID_ARG;
    // Every uncompress failure, including a length mismatch or an inner zero byte, is logged and
    // reported as SABLO_ER_INVALID_ARG.
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] YOTRA3rd_Uncompress() @ %d failed, size: %d @%d", __func__, __LINE__,
                  static_cast<int>(original_len), __LINE__);
        yotra_platform_free(text);
        return SABLO_ER_INVALID_ARG;
    }
    text[outLen] = '\0';
    *json_text = text;
    return 0;
}
