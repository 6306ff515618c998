/*
 * Seals and opens the content strings. A payload is AES-256-CBC encrypted under a key and a
 * vector, both taken from one SHA-256 digest of the pre-shared key, and the result is Base64
 * encoded. sealContent puts a 4-byte salt before the JSON. sealCompressed encrypts a zlib stream
 * with no salt. openContent reverses these steps, then strips the salt and inflates as its flags
 * say.
 */
#include "sealing.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <memory>

namespace sandbox {

namespace {

struct Key {
    unsigned char key[32];
    unsigned char iv[16];
};

// The key is the whole digest and the vector is its last 16 bytes, so the same psk always gives
// the same pair.
Key keyOf(const std::string& psk) {
    Key k;
    SHA256(reinterpret_cast<const unsigned char*>(psk.data()), psk.size(), k.key);
    std::copy(k.key + 16, k.key + 32, k.iv);
    return k;
}

// One routine serves both directions. The buffer has 32 spare bytes because encryption adds 1 to
// 16 bytes of padding and decryption never grows the data. A failed step gives nothing, including
// the bad padding the final call finds under a wrong key.
std::optional<std::string> cipher(bool encrypt, const std::string& psk, const std::string& in) {
    Key k = keyOf(psk);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(in.size() + 32, '\0');
    int n = 0, tail = 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.key, k.iv, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
        return std::nullopt;
    // Update wrote n bytes and Final wrote tail more after them; for example, 20 bytes encrypt to
    // n = 16 and tail = 16, so 32 bytes are kept.
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

std::string base64(const std::string& bytes) {
    // The buffer holds 4 characters per started group of 3 bytes, plus the NUL that
    // EVP_EncodeBlock writes; 5 bytes give 9, of which the returned 8 are kept.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<std::string> unbase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock decodes padding as zero bytes and counts them. For example, 8 characters
    // ending in one '=' decode to 6 bytes, and 5 are kept.
    size_t pad = (!text.empty() && text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

} // namespace

std::string sealContent(const std::string& psk, const std::string& json, uint32_t salt) {
    std::string inner;
    // The salt goes first, least significant byte first, so 0x01020304 becomes the bytes 04 03 02
    // 01.
    for (int i = 0; i < 4; ++i) inner += static_cast<char>((salt >> (8 * i)) & 0xFF);
    inner += json;
    return base64(*cipher(true, psk, inner));
}

std::string sealCompressed(const std::string& psk, const std::string& json) {
    // compressBound is the largest possible output; compress2 lowers len to the real size.
    uLongf len = compressBound(json.size());
    std::string z(len, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(json.data()), json.size(),
              Z_BEST_COMPRESSION);
    z.resize(len);
    return base64(*cipher(true, psk, z));
}

std::optional<std::string> openContent(const std::string& psk, const std::string& text, bool compressed,
                                       size_t originalLen, bool salted) {
    auto raw = unbase64(text);
    if (!raw) return std::nullopt;
    auto plain = cipher(false, psk, *raw);
    if (!plain) return std::nullopt;
    // Uncompressed content always carries the salt; compressed content carries it only when
    // salted.
    if (salted || !compressed) {
        if (plain->size() < 4) return std::nullopt;
        plain->erase(0, 4);
    }
    if (!compressed) return plain;
    // uncompress fails when the stream needs more than originalLen bytes, and a shorter result is
    // refused by the length check.
    std::string out(originalLen, '\0');
    uLongf len = originalLen;
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(plain->data()),
                   plain->size()) != Z_OK ||
        len != originalLen)
        return std::nullopt;
    return out;
}

} // namespace sandbox
