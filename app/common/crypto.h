// Cryptographic helpers of the agent, on OpenSSL: SHA-256, AES-256-GCM, RSA PKCS#1 v1.5
// signatures with a PKCS#8 key, Base64, and the secure random source.
#pragma once

#include "common/error.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::crypto {

using Bytes = std::string;  // raw bytes

std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

// Standard alphabet with padding.
std::string base64Encode(std::string_view data);
// Strict: standard alphabet, padding required, no white space.
Result<Bytes> base64Decode(std::string_view text);

Result<Bytes> randomBytes(size_t n);

// AES-256-GCM with a fresh 12-byte nonce: nonce, ciphertext, 16-byte tag.
Result<Bytes> aesGcmSeal(const std::array<uint8_t, 32>& key, std::string_view plain);
// Opens what aesGcmSeal made; any alteration, a wrong key or input shorter than the nonce fails.
Result<Bytes> aesGcmOpen(const std::array<uint8_t, 32>& key, std::string_view sealed);

// RSASSA-PKCS1-v1_5 over SHA-256 of `data` with a DER-encoded PKCS#8 RSA private key.
Result<Bytes> rsaSignSha256(std::string_view pkcs8Der, std::string_view data);

} // namespace common::crypto
