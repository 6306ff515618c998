// Push notifications to the services of the device settings.
#include "SabloAPIs.h"
#include "device_ctx.h"
#include "library.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "yotra_https.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The built push URL may have at most this many characters: one of 2048 ends buildUrl with
// SABLO_ER_RESOURCE_ERROR.
const size_t kMaxUrl = 2047;
// A push whose caller gives no time-out still ends: 30 s for each service.
const unsigned kDefaultPushTimeoutMs = 30000;
// A push service's answer is read up to this size; only its status matters.
const size_t kMaxPushAnswer = 64u << 10;

// Every byte outside the unreserved set (letters, digits, "-", "_", ".", "~") becomes "%" and two
// upper-case hex digits. Bytes are read unsigned, so bytes above 0x7F encode too: a space (0x20)
// gives "%20".
void appendEscaped(std::string& out, const char* text) {
    static const char* hex = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// Called from the JSON library's member walk: guarded.
int appendMember(const char* key, YOTRA_Json_Obj* value, void* arg) {
    // Appends "&key=value" for one event member, with the key as it stands and the value escaped.
    // A member whose value is not a string returns SABLO_ER_INVALID_ARG to the walk.
    return SabloGuard(__func__, [&] {
        const char* text = nullptr;
        if (YOTRA_Json_Obj_Get_String(value, &text) != 0) return SABLO_ER_INVALID_ARG;
        auto* url = static_cast<std::string*>(arg);
        *url += '&';
        *url += key;
        *url += '=';
        appendEscaped(*url, text);
        return 0;
    });
}

int buildUrl(YOTRA_Json_Obj* element, const YOTRA_Json_Obj* event, std::string& url) {
    const char* base = nullptr;
    int rc = YOTRA_Json_Obj_Get_Sub_Obj_String(element, "url", &base);
    if (rc != 0) return rc;
    url = base;
    rc = YOTRA_Json_Obj_Foreach(event, appendMember, &url);
    if (rc != 0) return rc == YOTRA_ER_JSON_TYPE ? SABLO_ER_INVALID_ARG : rc;
    return url.size() > kMaxUrl ? SABLO_ER_RESOURCE_ERROR : 0;
}

int addHeaderMember(const char* key, YOTRA_Json_Obj* value, void* arg) {
    return SabloGuard(__func__, [&] {
        const char* text = nullptr;
        if (YOTRA_Json_Obj_Get_String(value, &text) != 0) return SABLO_ER_INVALID_ARG;
        std::string line = std::string(key) + ": " + text;
        return yotraCurlHttpsAddHeader(static_cast<yotraCurlHttps*>(arg), line.c_str()) == 0
                   ? 0
                   : SABLO_ER_INVALID_ARG;
    });
}

// A missing "header" means no extra headers and success. A string is added as one whole header
// line, and an object adds one "key: value" line per member. Any other type is
// SABLO_ER_INVALID_ARG.
int addHeaders(yotraCurlHttps* h, YOTRA_Json_Obj* element) {
    YOTRA_Json_Obj* header = nullptr;
    if (YOTRA_Json_Obj_Get_Sub_Obj(element, "header", &header) != 0) return 0;
    const char* text = nullptr;
    if (YOTRA_Json_Obj_Get_String(header, &text) == 0)
        return yotraCurlHttpsAddHeader(h, text) == 0 ? 0 : SABLO_ER_INVALID_ARG;
    if (YOTRA_Json_Obj_Get_Type(header) != YOTRA_JSON_OBJECT) return SABLO_ER_INVALID_ARG;
    return YOTRA_Json_Obj_Foreach(header, addHeaderMember, h);
}

// True only when "supportImageUpload" is true and "method" contains "POST" anywhere in its text.
bool wantsUpload(YOTRA_Json_Obj* element) {
    int support = 0;
    const char* method = nullptr;
    return YOTRA_Json_Obj_Get_Sub_Obj_Bool(element, "supportImageUpload", &support) == 0 && support &&
           YOTRA_Json_Obj_Get_Sub_Obj_String(element, "method", &method) == 0 &&
           std::strstr(method, "POST") != nullptr;
}

// Any 2xx status is success, and any other positive status (404, 301) is an HTTP error. The
// timeout and force-stop codes are tested before the catch-all for zero and below, so they keep
// their own results.
int mapPerform(int status) {
    if (status >= 200 && status <= 299) return 0;
    if (status == YOTRA_ER_TIMEOUT) return SABLO_ER_TIMEOUT;
    if (status == YOTRA_ER_FORCE_STOP) return SABLO_ER_FORCE_STOP;
    if (status <= 0) return SABLO_ER_CURL_ERROR;
    return SABLO_ER_HTTP_ERROR;
}

// A thumbnail goes out as a multipart POST only when the service accepts uploads. Otherwise the
// event goes as a GET of the built URL.
int pushOne(YOTRA_Json_Obj* element, const YOTRA_Json_Obj* event, unsigned timeout_ms,
            volatile int* stop, const Sablo_Thumbnail* thumb) {
    std::string url;
    int rc = buildUrl(element, event, url);
    if (rc != 0) return rc;
    const bool upload = thumb && wantsUpload(element);
    yotraCurlHttps* h = yotraCurlHttpsCreateHandle(upload ? YOTRA_HTTPS_POST : YOTRA_HTTPS_GET,
                                                   url.c_str(), nullptr, SabloPushTimeoutSeconds(timeout_ms));
    if (!h) return SABLO_ER_MEM_INSUFFICIENT;
    rc = yotraCurlHttpsSetMaxResponse(h, kMaxPushAnswer);
    if (rc == 0) rc = addHeaders(h, element);
    if (rc == 0 && upload) {
        // A thumbnail type above 1 is refused with the same code as a failed form attachment.
        if (thumb->type > 1 || yotraCurlHttpsAddFormFile(h, "upload", "event.jpg", "image/jpeg",
                                                         thumb->data, thumb->length) != 0)
            rc = SABLO_ER_CURL_ERROR;
    }
    if (rc == 0) {
        int status = yotraCurlHttpsPerform(h, stop);
        SABLO_LOG(SABLO_INFO, "[%s] push ret[%d]", __func__, status);
        rc = mapPerform(status);
    }
    // Reached on every path after the handle was created, so the handle is released whatever
    // failed.
    yotraCurlHttpsReleaseHandle(h);
    return rc;
}

int push(device_ctx* ctx, const YOTRA_Json_Obj* event, unsigned timeout_ms, volatile int* stop,
         const Sablo_Thumbnail* thumb) {
    if (libraryState != SABLO_STATE_INITIALIZED) return SABLO_ER_NOT_INITIALIZE;
    if (!ctx || !event) return SABLO_ER_INVALID_ARG;
    // A thumbnail with no data or zero length turns the call into a plain notification rather than
    // an error.
    if (thumb && (!thumb->data || thumb->length < 1)) {
        SABLO_LOG(SABLO_INFO, "push event without file");
        thumb = nullptr;
    }
    // Work on a copy so that the settings lock is not held across the network.
    yotra_platform_mutex_lock(ctx->settings_lock);
    YOTRA_Json_Obj* list = nullptr;
    int rc = YOTRA_Json_Obj_Get_Sub_Obj(ctx->settings, "NotificationList", &list);
    YOTRA_Json_Obj* copy = nullptr;
    if (rc == 0 && YOTRA_Json_Obj_Clone_Obj(list, &copy) != 0) rc = SABLO_ER_MEM_INSUFFICIENT;
    yotra_platform_mutex_unlock(ctx->settings_lock);
    if (rc != 0) return rc;
    int n = YOTRA_Json_Obj_Array_Length(copy);
    rc = n < 0 ? SABLO_ER_INVALID_ARG : n == 0 ? SABLO_ER_NO_NOTIFICATION_LIST : 0;
    // Services are tried from the last entry to the first, each with the full time-out. The first
    // failure ends the loop and is returned, so entries before it are not notified.
    for (int i = n - 1; rc == 0 && i >= 0; --i) {
        YOTRA_Json_Obj* element = nullptr;
        YOTRA_Json_Obj_Array_Get(copy, i, &element);
        rc = pushOne(element, event, timeout_ms, stop, thumb);
    }
    YOTRA_Json_Obj_Release(copy);
    return rc;
}

}  // namespace

// Rounds up to whole seconds, with 0 meaning the 30 s default: 1500 ms gives 2 s. The sum is
// 64-bit, so a time-out near the top of unsigned int cannot wrap when 999 is added.
int SabloPushTimeoutSeconds(unsigned timeout_ms) {
    const uint64_t ms = timeout_ms ? timeout_ms : kDefaultPushTimeoutMs;
    return static_cast<int>((ms + 999) / 1000);
}

extern "C" {

// Both entry points run through SabloGuard, so an exception inside becomes a result code instead
// of crossing the C interface.
SABLO_API int Sablo_Device_Push_Notification(device_ctx* ctx, const YOTRA_Json_Obj* event,
                                             unsigned int timeout_ms, volatile int* stop) {
    return SabloGuard(__func__, [&] { return push(ctx, event, timeout_ms, stop, nullptr); });
}

SABLO_API int Sablo_Device_Push_Thumbnail(device_ctx* ctx, const YOTRA_Json_Obj* event,
                                          unsigned int timeout_ms, volatile int* stop,
                                          const Sablo_Thumbnail* thumbnail) {
    return SabloGuard(__func__, [&] { return push(ctx, event, timeout_ms, stop, thumbnail); });
}

}  // extern "C"
