// SHA-256, AES-256-CBC (PKCS#7), Base64 and zlib compression.
#include "yotra_crypto.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::atomic<int> g_failCrypto{0};

bool injectedFailure() {
    int n = g_failCrypto.load();
    while (n > 0)
        if (g_failCrypto.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

// Deflate streams kept for reuse: setting one up costs about 256 KiB of zeroed memory, which a
// response of a few hundred bytes would otherwise allocate, clear and give back every time. At
// most kKeptDeflateStreams idle streams are kept; a stream is reset before it is handed out.
constexpr size_t kKeptDeflateStreams = 2;
std::mutex g_deflateLock;
z_stream* g_deflateKept[kKeptDeflateStreams] = {};
size_t g_deflateKeptCount = 0;

z_stream* takeDeflate() {
    {
        std::lock_guard<std::mutex> g(g_deflateLock);
        if (g_deflateKeptCount > 0) return g_deflateKept[--g_deflateKeptCount];
    }
    auto* z = new (std::nothrow) z_stream{};
    if (z && deflateInit(z, Z_DEFAULT_COMPRESSION) != Z_OK) {
        delete z;
        return nullptr;
    }
    return z;
}

void giveBackDeflate(z_stream* z) {
    if (deflateReset(z) == Z_OK) {
        std::lock_guard<std::mutex> g(g_deflateLock);
        if (g_deflateKeptCount < kKeptDeflateStreams) {
            g_deflateKept[g_deflateKeptCount++] = z;
            return;
        }
    }
    deflateEnd(z);
    delete z;
}

class DeflateLease {
public:
    DeflateLease() : mZ(takeDeflate()) {}
    ~DeflateLease() {
        if (mZ) giveBackDeflate(mZ);
    }
    DeflateLease(const DeflateLease&) = delete;
    DeflateLease& operator=(const DeflateLease&) = delete;
    z_stream* get() const { return mZ; }
    z_stream* operator->() const { return mZ; }

private:
    z_stream* mZ;
};

// Algorithms fetched from the provider once: an implicit fetch on every call costs a lookup
// under the provider's lock each time.
const EVP_CIPHER* aes256cbc() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

const EVP_MD* sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

int aesRun(bool encrypt, int mode, const unsigned char* in, int in_len, const unsigned char* key,
           const unsigned char* iv, unsigned char* out, int out_cap) {
    static const unsigned char zero_iv[YOTRA_AES_IV_LEN] = {};
    if (mode != YOTRA_AES_MODE_CBC || (!in && in_len > 0) || in_len < 0 || !key || !out)
        return YOTRA_ER_INVALID_ARG;
    if (in_len > INT_MAX - 32) return YOTRA_ER_INVALID_ARG;
    int need = encrypt ? YOTRA_AES_OUT_LEN(in_len) : in_len;
    if (out_cap < need) return YOTRA_ER_BUFFER_TOO_SMALL;
    if (!encrypt && (in_len == 0 || in_len % 16 != 0)) return YOTRA_ER_INVALID_ARG;
    if (injectedFailure()) return YOTRA_ER_INTERNAL;
    // Each thread keeps one cipher context and reuses it; the algorithm is looked up once.
    thread_local CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return YOTRA_ER_MEM_INSUFFICIENT;
    const EVP_CIPHER* aes = aes256cbc();
    if (!aes || EVP_CipherInit_ex(ctx.get(), aes, nullptr, key, iv ? iv : zero_iv, encrypt ? 1 : 0) != 1)
        return YOTRA_ER_INTERNAL;
    int n = 0, tail = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, in_len) != 1) return YOTRA_ER_INTERNAL;
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) return YOTRA_ER_INTERNAL;
    int total = n + tail;
    return total > 0 ? total : YOTRA_ER_INTERNAL;
}

bool isB64(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The last quad of a text, with its padding: 1..3 bytes, or -1 when it is not valid Base64.
int decodeLastQuad(const char* q, unsigned char out[3]) {
    int pad = (q[3] == '=') + (q[2] == '=' && q[3] == '=');
    unsigned char tmp[4];
    for (int k = 0; k < 4; ++k) {
        unsigned char c = static_cast<unsigned char>(q[k]);
        if (k >= 4 - pad) c = 'A';
        else if (!isB64(c)) return -1;
        tmp[k] = c;
    }
    unsigned char bytes[4];
    if (EVP_DecodeBlock(bytes, tmp, 4) != 3) return -1;
    for (int k = 0; k < 3 - pad; ++k) out[k] = bytes[k];
    return 3 - pad;
}

}  // namespace

extern "C" {

void YOTRA_Test_Fail_Crypto(int count) { g_failCrypto.store(count > 0 ? count : 0); }

int YOTRA3rdSHA256(const unsigned char* data, size_t len, unsigned char* digest) {
    if ((!data && len > 0) || !digest) return YOTRA_ER_INVALID_ARG;
    static const unsigned char empty = 0;
    unsigned int n = 0;
    const EVP_MD* md = sha256();
    if (!md || EVP_Digest(data ? data : &empty, len, digest, &n, md, nullptr) != 1)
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
    if (in_len == 0) {
        out[0] = '\0';
        return 0;
    }
    return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), in, in_len);
}

// Strict standard Base64: a multiple of four characters, padding only at the end, no spaces.
// OpenSSL decodes the body; the padded last quad is decoded apart so that no byte is written
// beyond the decoded length.
int YOTRA3rdBase64Decode(const char* in, int in_len, unsigned char* out, int out_cap) {
    if (!in || in_len < 0 || !out || in_len % 4 != 0) return YOTRA_ER_INVALID_ARG;
    if (in_len == 0) return 0;
    const int body = in_len - 4;
    unsigned char last[3];
    const int tail = decodeLastQuad(in + body, last);
    if (tail < 0) return YOTRA_ER_INVALID_ARG;
    const int n = body / 4 * 3 + tail;
    if (out_cap < n) return YOTRA_ER_BUFFER_TOO_SMALL;
    if (body > 0) {
        // EVP_DecodeBlock skips leading and trailing white space; the body has neither.
        // OpenSSL also takes "=" inside a quad; padding belongs to the last quad only.
        if (!isB64(static_cast<unsigned char>(in[0])) || !isB64(static_cast<unsigned char>(in[body - 1])) ||
            std::memchr(in, '=', static_cast<size_t>(body)))
            return YOTRA_ER_INVALID_ARG;
        if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(in), body) != body / 4 * 3)
            return YOTRA_ER_INVALID_ARG;
    }
    for (int k = 0; k < tail; ++k) out[body / 4 * 3 + k] = last[k];
    return n;
}

int YOTRA3rd_Compress(const unsigned char* in, size_t in_len, unsigned char* out, size_t* out_len) {
    if ((!in && in_len > 0) || !out || !out_len) return YOTRA_ER_INVALID_ARG;
    if (in_len > UINT_MAX || *out_len > UINT_MAX) return YOTRA_ER_INVALID_ARG;
    DeflateLease z;
    if (!z.get()) return YOTRA_ER_MEM_INSUFFICIENT;
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = static_cast<uInt>(in_len);
    z->next_out = out;
    z->avail_out = static_cast<uInt>(*out_len);
    int rc = deflate(z.get(), Z_FINISH);
    if (rc == Z_OK || rc == Z_BUF_ERROR) return YOTRA_ER_NOT_COMPRESSIBLE;  // out of room
    if (rc != Z_STREAM_END) return YOTRA_ER_INTERNAL;
    *out_len = z->total_out;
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
