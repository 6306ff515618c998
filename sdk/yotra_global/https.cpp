// HTTPS requests on libcurl, with a process-wide CA bundle, time-outs and a stop flag.
#include "yotra_https.h"
#include "yotra_platform.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

// Holds one curl easy handle and the request state; options are applied only in
// yotraCurlHttpsPerform, so headers, form files and limits must be set before it.
struct yotraCurlHttps {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    std::string url;
    std::string body;
    bool hasBody = false;
    bool hasContentType = false;
    int method = YOTRA_HTTPS_GET;
    long timeout = 0;
    std::string response;
    // Upper bound in bytes on the response body kept in response.
    size_t maxResponse = YOTRA_HTTPS_DEFAULT_MAX_RESPONSE;
    bool tooLarge = false;
    // Caller-owned flag read by onProgress during a transfer; the value 1 aborts it.
    volatile int* stop = nullptr;
};

namespace {

std::mutex g_caLock;
std::string g_caBundle;
// Set once yotraCurlHttpsSetCaBundle is given a non-null path, even an empty one, which then stops
// the YOTRA_CA_BUNDLE lookup.
bool g_caSet = false;

void globalInit() {
    static std::once_flag once;
    // call_once runs curl_global_init a single time even when handles are created from several
    // threads at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string caBundle() {
    std::lock_guard<std::mutex> g(g_caLock);
    if (g_caSet) return g_caBundle;
    const char* env = std::getenv("YOTRA_CA_BUNDLE");
    // An empty result leaves curl's built-in CA setting in place.
    return env ? env : "";
}

// Called by curl (C code): nothing may be thrown out of it. Returning less than it was given
// makes curl end the transfer with a write error.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* h = static_cast<yotraCurlHttps*>(user);
    const size_t n = size * count;
    // Written as a subtraction so size + n cannot overflow; response never exceeds maxResponse
    // because every append passes this test. Example: cap 100, 90 held, chunk of 20 gives 20 > 10,
    // so the transfer stops.
    if (n > h->maxResponse - h->response.size()) {
        h->tooLarge = true;
        return 0;
    }
    try {
        h->response.append(data, n);
    } catch (...) {
        // An append failure also stops curl, but tooLarge stays false, so perform reports the
        // mapped curl error instead.
        return 0;
    }
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* h = static_cast<yotraCurlHttps*>(user);
    // A nonzero return makes curl end with CURLE_ABORTED_BY_CALLBACK, which mapResult turns into
    // YOTRA_ER_FORCE_STOP.
    return h->stop && *h->stop == 1 ? 1 : 0;
}

void applyOptions(yotraCurlHttps* h) {
    CURL* c = h->curl;
    curl_easy_setopt(c, CURLOPT_URL, h->url.c_str());
    // Keeps curl from using signals for time-outs, as a multithreaded process needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");  // never plain HTTP, files or others
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca = caBundle();
    // The local string may go out of scope because curl copies string options.
    if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    // A time-out of 0 means curl applies no overall limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, h->timeout);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, h);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, h);
    // A form, once set up, takes precedence over body and method.
    if (h->mime) {
        curl_easy_setopt(c, CURLOPT_MIMEPOST, h->mime);
    } else if (h->method == YOTRA_HTTPS_POST) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl does not copy POSTFIELDS; the body lives in the handle, so it stays valid through
        // the transfer.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, h->body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(h->body.size()));
        if (!h->hasContentType)
            h->headers = curl_slist_append(h->headers, "Content-Type: application/json");
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    // Set after the default header is appended, since appending to an empty list changes the list
    // pointer.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h->headers);
}

int mapResult(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return YOTRA_ER_TIMEOUT;
    case CURLE_ABORTED_BY_CALLBACK: return YOTRA_ER_FORCE_STOP;
    case CURLE_OUT_OF_MEMORY: return YOTRA_ER_MEM_INSUFFICIENT;
    default: return YOTRA_ER_FAIL;
    }
}

// Any positive result is an HTTP status, so bodies of error statuses such as 404 are still copied;
// the caller receives a yotra_platform_strdup copy and the handle is always released.
int oneCall(int method, const char* url, const char* body, int timeout_s, volatile int* stop,
            char** response) {
    if (response) *response = nullptr;
    yotraCurlHttps* h = yotraCurlHttpsCreateHandle(method, url, body, timeout_s);
    if (!h) return YOTRA_ER_MEM_INSUFFICIENT;
    int rc = yotraCurlHttpsPerform(h, stop);
    const char* text = yotraCurlHttpsGetResponseString(h);
    if (rc > 0 && text && response) *response = yotra_platform_strdup(text);
    yotraCurlHttpsReleaseHandle(h);
    return rc;
}

}  // namespace

extern "C" {

int yotraCurlHttpsSetCaBundle(const char* pem_path) {
    std::lock_guard<std::mutex> g(g_caLock);
    try {
        g_caBundle = pem_path ? pem_path : "";
    } catch (...) {
        return YOTRA_ER_MEM_INSUFFICIENT;
    }
    g_caSet = pem_path != nullptr;
    return 0;
}

yotraCurlHttps* yotraCurlHttpsCreateHandle(int method, const char* url, const char* body,
                                           int timeout_s) {
    if (!url || (method != YOTRA_HTTPS_GET && method != YOTRA_HTTPS_POST) || timeout_s < 0)
        return nullptr;
    globalInit();
    try {
        // new and the string assignments may throw bad_alloc, caught below.
        auto* h = new yotraCurlHttps;
        h->curl = curl_easy_init();
        if (!h->curl) {
            delete h;
            return nullptr;
        }
        h->method = method;
        h->url = url;
        h->hasBody = body != nullptr;
        h->body = body ? body : "";
        h->timeout = timeout_s;
        return h;
    } catch (...) {
        return nullptr;
    }
}

int yotraCurlHttpsAddHeader(yotraCurlHttps* h, const char* line) {
    // Lines with CR or LF are refused, so one call adds exactly one header line.
    if (!h || !line || std::strpbrk(line, "\r\n")) return YOTRA_ER_INVALID_ARG;
    curl_slist* next = curl_slist_append(h->headers, line);
    if (!next) return YOTRA_ER_MEM_INSUFFICIENT;
    h->headers = next;
    // 13 is the length of "Content-Type:", matched case-insensitively.
    if (strncasecmp(line, "Content-Type:", 13) == 0) h->hasContentType = true;
    return 0;
}

int yotraCurlHttpsAddFormFile(yotraCurlHttps* h, const char* field, const char* file_name,
                              const char* content_type, const void* data, size_t len) {
    if (!h || !field || !file_name || (!data && len > 0)) return YOTRA_ER_INVALID_ARG;
    // The form is created with the first file; later files become further parts of it.
    if (!h->mime) h->mime = curl_mime_init(h->curl);
    if (!h->mime) return YOTRA_ER_MEM_INSUFFICIENT;
    curl_mimepart* part = curl_mime_addpart(h->mime);
    if (!part) return YOTRA_ER_MEM_INSUFFICIENT;
    // curl_mime_data copies the bytes, so data may be released after this call.
    if (curl_mime_name(part, field) != CURLE_OK || curl_mime_filename(part, file_name) != CURLE_OK ||
        curl_mime_data(part, static_cast<const char*>(data), len) != CURLE_OK)
        return YOTRA_ER_INTERNAL;
    if (content_type && curl_mime_type(part, content_type) != CURLE_OK) return YOTRA_ER_INTERNAL;
    // A form can only be sent by POST, whatever method the handle was created with.
    h->method = YOTRA_HTTPS_POST;
    return 0;
}

int yotraCurlHttpsSetMaxResponse(yotraCurlHttps* h, size_t max_bytes) {
    if (!h) return YOTRA_ER_INVALID_ARG;
    h->maxResponse = max_bytes;
    return 0;
}

int yotraCurlHttpsPerform(yotraCurlHttps* h, volatile int* stop) {
    if (!h) return YOTRA_ER_INVALID_ARG;
    // A stop requested before the call ends it without touching the network.
    if (stop && *stop == 1) return YOTRA_ER_FORCE_STOP;
    // Per-transfer state is reset so one handle can be performed more than once.
    h->response.clear();
    h->tooLarge = false;
    h->stop = stop;
    try {
        applyOptions(h);
    } catch (...) {
        return YOTRA_ER_MEM_INSUFFICIENT;
    }
    CURLcode rc = curl_easy_perform(h->curl);
    // Checked before rc because the size callback's zero return makes curl report a write error;
    // the partial body is discarded.
    if (h->tooLarge) {
        h->response.clear();
        return YOTRA_ER_TOO_LARGE;
    }
    if (rc != CURLE_OK) return mapResult(rc);
    long status = 0;
    curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status);
    // Success returns the positive HTTP status; a status of 0 (no response) becomes YOTRA_ER_FAIL.
    return status > 0 ? static_cast<int>(status) : YOTRA_ER_FAIL;
}

const char* yotraCurlHttpsGetResponseString(yotraCurlHttps* h) {
    // An empty body gives null rather than an empty string.
    if (!h || h->response.empty()) return nullptr;
    return h->response.c_str();
}

void yotraCurlHttpsReleaseHandle(yotraCurlHttps* h) {
    if (!h) return;
    // The form is freed before curl_easy_cleanup, which it was created from.
    if (h->mime) curl_mime_free(h->mime);
    curl_slist_free_all(h->headers);
    curl_easy_cleanup(h->curl);
    delete h;
}

int yotraCurlHttpsGet(const char* url, int timeout_s, volatile int* stop, char** response) {
    return oneCall(YOTRA_HTTPS_GET, url, nullptr, timeout_s, stop, response);
}

int yotraCurlHttpsPost(const char* url, const char* body, int timeout_s, volatile int* stop,
                       char** response) {
    return oneCall(YOTRA_HTTPS_POST, url, body, timeout_s, stop, response);
}

}  // extern "C"
