// The sealed "content" of forwarded requests and responses as the SDK's services and apps make
// it, written on OpenSSL and zlib directly (apart from the device library, so that each side
// checks the other): Base64 of AES-256-CBC under the SHA-256 digest of the pre-shared key (its
// bytes 16..31 the vector) of a 4-byte little-endian salt and the JSON text, or of the zlib
// stream alone when compressed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sandbox {

std::string sealContent(const std::string& psk, const std::string& json, uint32_t salt = 0x01020304);
// The zlib-compressed JSON, encrypted without a salt (how apps send big requests).
std::string sealCompressed(const std::string& psk, const std::string& json);
// Opens a sealed content: the JSON text, or nothing when it does not open under the key (or, when
// compressed, does not expand to exactly originalLen bytes). Devices salt their responses also
// when compressed (salted); compressed requests of apps carry no salt.
std::optional<std::string> openContent(const std::string& psk, const std::string& base64, bool compressed = false,
                                       size_t originalLen = 0, bool salted = true);

} // namespace sandbox
