/* Digests, ciphers, Base64 and compression of the global utility library. */
#ifndef YOTRA_CRYPTO_H
#define YOTRA_CRYPTO_H

#include "yotra_common.h"

YOTRA_EXTERN_C_BEGIN

#define YOTRA_SHA256_LEN 32
#define YOTRA_AES_KEY_LEN 32
#define YOTRA_AES_IV_LEN 16
/* Mode 0 is AES-256 in CBC mode with PKCS#7 padding: the ciphertext is the input length rounded
 * up to the next multiple of 16 (a whole block more when the input is already a multiple). */
#define YOTRA_AES_MODE_CBC 0
/* Room the caller gives YOTRA3rdAESEncrypt for an input of n bytes. */
#define YOTRA_AES_OUT_LEN(n) ((((n) / 16) + 1) * 16)
/* Room (with the terminating zero) that YOTRA3rdBase64Encode needs for n bytes. */
#define YOTRA_BASE64_ENC_LEN(n) ((((n) + 2) / 3) * 4 + 1)
/* Room that YOTRA3rdBase64Decode needs for a text of n characters. */
#define YOTRA_BASE64_DEC_LEN(n) ((((n) + 3) / 4) * 3)

/* SHA-256 of `len` bytes into a 32-byte `digest`. 0 or a negative code. */
YOTRA_API int YOTRA3rdSHA256(const unsigned char* data, size_t len, unsigned char* digest);

/* AES in `mode` (only 0) with a 32-byte key and a 16-byte vector (NULL means sixteen zero bytes).
 * Writes at most `out_cap` bytes into `out` and returns the output length (above 0), or a
 * negative code: YOTRA_ER_INVALID_ARG, YOTRA_ER_BUFFER_TOO_SMALL, YOTRA_ER_INTERNAL (for a
 * decryption that fails its padding check, e.g. under a wrong key). */
YOTRA_API int YOTRA3rdAESEncrypt(int mode, const unsigned char* in, int in_len,
                                 const unsigned char* key, const unsigned char* iv,
                                 unsigned char* out, int out_cap);
YOTRA_API int YOTRA3rdAESDecrypt(int mode, const unsigned char* in, int in_len,
                                 const unsigned char* key, const unsigned char* iv,
                                 unsigned char* out, int out_cap);

/* Test control: the next `count` AES operations (of any thread) fail with YOTRA_ER_INTERNAL, as
 * a failing cipher would; 0 ends the failures. */
YOTRA_API void YOTRA_Test_Fail_Crypto(int count);

/* Standard Base64 (with padding, no line breaks). Encode writes a zero-terminated text and
 * returns its length; decode returns the byte count. Negative on failure: YOTRA_ER_INVALID_ARG
 * for a missing argument or a text that is not Base64, YOTRA_ER_BUFFER_TOO_SMALL. */
YOTRA_API int YOTRA3rdBase64Encode(const unsigned char* in, int in_len, char* out, int out_cap);
YOTRA_API int YOTRA3rdBase64Decode(const char* in, int in_len, unsigned char* out, int out_cap);

/* zlib-format compression of `in_len` bytes into `out`, whose capacity is *out_len on entry;
 * *out_len receives the compressed size. 0 on success, YOTRA_ER_NOT_COMPRESSIBLE (-4) when the
 * compressed form does not fit the capacity, another negative code on failure. */
YOTRA_API int YOTRA3rd_Compress(const unsigned char* in, size_t in_len, unsigned char* out,
                                size_t* out_len);
/* Expands a zlib stream into `out` of capacity *out_len; *out_len receives the size.
 * 0 or a negative code (YOTRA_ER_BUFFER_TOO_SMALL, YOTRA_ER_INVALID_ARG for a damaged stream). */
YOTRA_API int YOTRA3rd_Uncompress(const unsigned char* in, size_t in_len, unsigned char* out,
                                  size_t* out_len);

YOTRA_EXTERN_C_END

#endif
