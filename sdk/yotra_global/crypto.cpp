// SHA-256, AES-256-CBC (PKCS#7), Base64 and zlib compression.
#include "yotra_crypto.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <climits>
#include <memory>

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

int aesRun(bool encrypt, int mode, const unsigned char* in, int in_len, const unsigned char* key,
           const unsigned char* iv, unsigned char* out, int out_cap) {
    static const unsigned char zero_iv[YOTRA_AES_IV_LEN] = {};
    if (mode != YOTRA_AES_MODE_CBC || (!in && in_len > 0) || in_len < 0 || !key || !out)
        return YOTRA_ER_INVALID_ARG;
    if (in_len > INT_MAX - 32) return YOTRA_ER_INVALID_ARG;
    int need = encrypt ? YOTRA_AES_OUT_LEN(in_len) : in_len;
    if (out_cap < need) return YOTRA_ER_BUFFER_TOO_SMALL;
    if (!encrypt && (in_len == 0 || in_len % 16 != 0)) return YOTRA_ER_INVALID_ARG;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return YOTRA_ER_MEM_INSUFFICIENT;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv ? iv : zero_iv,
                          encrypt ? 1 : 0) != 1)
        return YOTRA_ER_INTERNAL;
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, in_len) != 1) return YOTRA_ER_INTERNAL;
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) return YOTRA_ER_INTERNAL;
    int total = n + tail;
    return total > 0 ? total : YOTRA_ER_INTERNAL;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

extern "C" {

int YOTRA3rdSHA256(const unsigned char* data, size_t len, unsigned char* digest) {
    if ((!data && len > 0) || !digest) return YOTRA_ER_INVALID_ARG;
    static const unsigned char empty = 0;
    unsigned int n = 0;
    if (EVP_Digest(data ? data : &empty, len, digest, &n, EVP_sha256(), nullptr) != 1)
        return YOTRA_ER_INTERNAL;
    return 0;
}

int YOTRA3rdAESEncrypt(int mode, const unsigned char* in, int in_len, const unsigned char* key,
                       const unsigned char* iv, unsigned char* out, int out_cap) {
    return aesRun(true, mode, in, in_len, key, iv, out, out_cap);
}

int YOTRA3rdAESDecrypt(int mode, const unsigned char* in, int in_len, const unsigned char* key,
                       const unsigned char* iv, unsigned char* out, int out_cap) {
    return aesRun(false, mode, in, in_len, key, iv, out, out_cap);
}

int YOTRA3rdBase64Encode(const unsigned char* in, int in_len, char* out, int out_cap) {
    if ((!in && in_len > 0) || in_len < 0 || !out) return YOTRA_ER_INVALID_ARG;
    if (in_len > (INT_MAX / 4) * 3 - 3) return YOTRA_ER_INVALID_ARG;
    if (out_cap < YOTRA_BASE64_ENC_LEN(in_len)) return YOTRA_ER_BUFFER_TOO_SMALL;
    int o = 0;
    for (int i = 0; i < in_len; i += 3) {
        unsigned v = static_cast<unsigned>(in[i]) << 16;
        int rest = in_len - i;
        if (rest > 1) v |= static_cast<unsigned>(in[i + 1]) << 8;
        if (rest > 2) v |= in[i + 2];
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = rest > 1 ? kB64[(v >> 6) & 63] : '=';
        out[o++] = rest > 2 ? kB64[v & 63] : '=';
    }
    out[o] = '\0';
    return o;
}

int YOTRA3rdBase64Decode(const char* in, int in_len, unsigned char* out, int out_cap) {
    if (!in || in_len < 0 || !out || in_len % 4 != 0) return YOTRA_ER_INVALID_ARG;
    int pad = 0;
    if (in_len >= 1 && in[in_len - 1] == '=') ++pad;
    if (in_len >= 2 && in[in_len - 2] == '=') ++pad;
    int n = in_len / 4 * 3 - pad;
    if (out_cap < n) return YOTRA_ER_BUFFER_TOO_SMALL;
    int o = 0;
    for (int i = 0; i < in_len; i += 4) {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(in[i + k]);
            bool padding = c == '=' && i + 4 == in_len && k >= 4 - pad;
            int d = padding ? 0 : b64Value(c);
            if (d < 0) return YOTRA_ER_INVALID_ARG;
            v = (v << 6) | static_cast<unsigned>(d);
        }
        unsigned char bytes[3] = {static_cast<unsigned char>(v >> 16),
                                  static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        for (int k = 0; k < 3 && o < n; ++k) out[o++] = bytes[k];
    }
    return o;
}

int YOTRA3rd_Compress(const unsigned char* in, size_t in_len, unsigned char* out, size_t* out_len) {
    if ((!in && in_len > 0) || !out || !out_len) return YOTRA_ER_INVALID_ARG;
    uLongf cap = static_cast<uLongf>(*out_len);
    int rc = compress2(out, &cap, in, static_cast<uLong>(in_len), Z_DEFAULT_COMPRESSION);
    if (rc == Z_BUF_ERROR) return YOTRA_ER_NOT_COMPRESSIBLE;
    if (rc == Z_MEM_ERROR) return YOTRA_ER_MEM_INSUFFICIENT;
    if (rc != Z_OK) return YOTRA_ER_INTERNAL;
    *out_len = cap;
    return 0;
}

int YOTRA3rd_Uncompress(const unsigned char* in, size_t in_len, unsigned char* out,
                        size_t* out_len) {
    if (!in || !out || !out_len) return YOTRA_ER_INVALID_ARG;
    uLongf cap = static_cast<uLongf>(*out_len);
    int rc = uncompress(out, &cap, in, static_cast<uLong>(in_len));
    if (rc == Z_BUF_ERROR) return cap == *out_len ? YOTRA_ER_BUFFER_TOO_SMALL : YOTRA_ER_INVALID_ARG;
    if (rc == Z_MEM_ERROR) return YOTRA_ER_MEM_INSUFFICIENT;
    if (rc != Z_OK) return YOTRA_ER_INVALID_ARG;
    *out_len = cap;
    return 0;
}

}  // extern "C"
