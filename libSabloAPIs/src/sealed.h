// Sealed strings and sealed content: Base64 of the AES (mode 0) encryption of a 4-byte salt and a
// text, keyed by the SHA-256 digest of a key text (the digest's bytes 16..31 are the vector).
#ifndef SABLO_SEALED_H
#define SABLO_SEALED_H

#include "yotra_json.h"

#include <stddef.h>
#include <stdint.h>

#define SABLO_SALT_LEN 4
// Base64 content at least this long cannot go to a peer of protocol version 2 or below.
#define SABLO_OLD_PEER_MAX_CONTENT 64000

// Key (32 bytes) and vector (16 bytes) from a key text.
int SabloDeriveKey(const char* key_text, unsigned char key[32], unsigned char iv[16]);
// The salt: the 32-bit millisecond clock, little-endian; never the same twice in a row.
void SabloMakeSalt(unsigned char salt[SABLO_SALT_LEN]);

// Seals `len` bytes (salt prefixed) into a new Base64 text (*out, freed with yotra_platform_free).
// 0, SABLO_ER_MEM_INSUFFICIENT (out of memory), SABLO_ER_RESOURCE_ERROR (the bytes cannot be
// sealed: key derivation, encryption or encoding failed).
int SabloSealBytes(const void* data, size_t len, const char* key_text, char** out);
// Seals the text of a JSON object.
int SabloSealJson(YOTRA_Json_Obj* obj, const char* key_text, char** out);
// Opens a sealed string: Base64-decodes, decrypts, skips the salt and parses the JSON.
// 0 and *out; SABLO_ER_INVALID_ARG (not Base64, or does not decrypt under this key),
// SABLO_ER_MEM_INSUFFICIENT, or the JSON parser's code.
int SabloOpenSealedJson(const char* text, const char* key_text, YOTRA_Json_Obj** out);

// Builds the "content" member of a forward response: with seal 0 the parsed JSON object; with
// seal 1 a Base64 text, compressed first when the peer's version is above 2 and compression
// saves at least 10 %. *compressed tells which. 0, SABLO_ER_MESSAGE_TOO_LARGE,
// SABLO_ER_RESOURCE_ERROR, SABLO_ER_MEM_INSUFFICIENT, or the JSON parser's code.
int GenContentJson(const char* psk, const char* json_text, YOTRA_Json_Obj** content, int seal,
                   int* compressed, uint32_t peer_version);

// Opens the sealed "content" of a forward request: *json_text (freed with yotra_platform_free)
// receives the inner JSON text. Compressed content is the encrypted zlib stream itself (no salt)
// expanding to original_len bytes. 0 or a negative code.
int SabloOpenContent(const char* psk, const char* content, int compressed, uint32_t original_len,
                     char** json_text);

#endif
