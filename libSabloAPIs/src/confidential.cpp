// Digest-only logging of secret-bearing texts.
#include "sablo_log.h"
#include "yotra_crypto.h"

#include <cstring>

// Only a Base64 SHA-256 digest of the bytes is logged, never the bytes themselves. A hashing or
// encoding failure is logged and the call returns with nothing else logged.
void LogConfidentialBytes(const char* label, const void* data, size_t len) {
#ifdef SABLO_NO_LOG
    (void)label, (void)data, (void)len;
#else
    if (!YOTRA_Log_Enabled(SABLO_LOG_MODULE, SABLO_INFO)) return;  // the digest would go nowhere
    unsigned char digest[YOTRA_SHA256_LEN];
    if (YOTRA3rdSHA256(static_cast<const unsigned char*>(data), len, digest) != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] %s: sha256 fail @%d", __func__, label, __LINE__);
        return;
    }
    char b64[YOTRA_BASE64_ENC_LEN(YOTRA_SHA256_LEN)];
    if (YOTRA3rdBase64Encode(digest, sizeof digest, b64, sizeof b64) <= 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] %s: base64 fail @%d", __func__, label, __LINE__);
        return;
    }
    SABLO_LOG(SABLO_INFO, "%s: %s", label, b64);
#endif
}

// A null text is passed on with length 0.
void LogConfidential(const char* label, const char* text) {
    LogConfidentialBytes(label, text, text ? std::strlen(text) : 0);
}
