// Binding a logged-in device to a user: the binding server query, the login to it with the PIN
// code, and the wait for "bindSuccess" through the bridge.
#include "library.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "session.h"
#include "yotra_https.h"

#include <cstdio>
#include <cstring>

namespace {

// Binds a device to a user in three stages. A GET to the gateway asks which binding server serves
// the UDID, and a POST logs in to that server with the PIN code and pre-shared key. The call then
// polls ctx->bound every 10 ms until it becomes 1. The PIN, key, host and port are kept as heap
// copies in the device context; any failure frees all four, while success frees only the host and
// port. One optional timeout in milliseconds covers the whole bind (0 means no limit), and each
// stage stops early when the caller's stop flag or the context's stop_requested is 1.
struct Handle {
    yotraCurlHttps* h;
    ~Handle() { yotraCurlHttpsReleaseHandle(h); }
};

// Rounds up to whole seconds for the HTTPS handle, widened first so values near UINT_MAX cannot
// wrap: 1500 ms gives 2 s, 1000 gives 1, and 0 gives 0.
int timeoutSeconds(unsigned ms) { return static_cast<int>((static_cast<uint64_t>(ms) + 999) / 1000); }

// The curl result of a binding request mapped to a result code: 0 for 2xx with a body.
int mapBindResult(int status, const char* body, const char* label) {
    if (status >= 200 && status <= 299) {
        if (body) return 0;
        SABLO_LOG(SABLO_ERROR, "%s , but without resp", label);
        return SABLO_ER_HTTP_ERROR;
    }
    // The timeout and force-stop statuses are tested before the catch-all for non-positive
    // statuses, which maps every other curl-level failure to SABLO_ER_CURL_ERROR.
    if (status == YOTRA_ER_TIMEOUT) {
        SABLO_LOG(SABLO_ERROR, "%s timeout", label);
        return SABLO_ER_TIMEOUT;
    }
    if (status == YOTRA_ER_FORCE_STOP) {
        SABLO_LOG(SABLO_ERROR, "%s force stop", label);
        return SABLO_ER_FORCE_STOP;
    }
    if (status <= 0) {
        SABLO_LOG(SABLO_ERROR, "%s ret[%d]", label, status);
        return SABLO_ER_CURL_ERROR;
    }
    // A positive status outside 2xx is an HTTP answer; ParsingServerErrorResponse translates the
    // err_code in its body.
    SABLO_LOG(SABLO_ERROR, "%s response Error message", label);
    return body ? ParsingServerErrorResponse(body) : SABLO_ER_HTTP_ERROR;
}

void freeBindCopies(device_ctx* ctx) {
    // Each pointer is nulled after it is freed, so a second call on another failure path does not
    // free it twice.
    for (char** p : {&ctx->bind_pin_code, &ctx->bind_psk, &ctx->bind_server_host, &ctx->bind_server_port}) {
        yotra_platform_free(*p);
        *p = nullptr;
    }
}

// A member copied into *out when it is a text no longer than `max`; codes after a log line.
int copyMember(YOTRA_Json_Obj* obj, const char* key, char** out, size_t max, bool mayBeEmpty, const char* missing,
               const char* bad) {
    const char* text = nullptr;
    if (YOTRA_Json_Obj_Get_Sub_Obj_String(obj, key, &text) != 0) {
        SABLO_LOG(SABLO_ERROR, "%s", missing);
        return SABLO_ER_HTTP_ERROR;
    }
    // An empty text is refused unless mayBeEmpty is set; the limit counts characters without the
    // terminator, so the server IP may have up to 255 characters.
    if ((!mayBeEmpty && !text[0]) || std::strlen(text) > max) {
        SABLO_LOG(SABLO_ERROR, "%s", bad);
        return SABLO_ER_HTTP_ERROR;
    }
    *out = yotra_platform_strdup(text);
    return *out ? 0 : SABLO_ER_MEM_INSUFFICIENT;
}

int bind(device_ctx* ctx, const char* pin, const char* psk, unsigned timeout_ms, volatile int* stop) {
    SABLO_LOG(SABLO_TRACE, "[%s] enter", "Sablo_Device_Bind");
    if (libraryState != SABLO_STATE_INITIALIZED) return SABLO_ER_NOT_INITIALIZE;
    if (!ctx || !pin || !psk) return SABLO_ER_INVALID_ARG;
    if (!pin[0]) {
        SABLO_LOG(SABLO_ERROR, "[%s] pin_code length:0 @%d", "Sablo_Device_Bind", __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    if (!psk[0]) {
        SABLO_LOG(SABLO_ERROR, "[%s] psk length:0 @%d", "Sablo_Device_Bind", __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    const uint32_t start = yotra_platform_GetTimeMs();
    // Binding needs the main bridge to be logged in; otherwise the bridge record is reset before
    // the error is returned.
    if (!(GetBridgeServerState(ctx->main_bridge) & BRIDGE_STATE_LOGGED_IN)) {
        ResetBridgeAttr(ctx->main_bridge);
        SABLO_LOG(SABLO_ERROR,
                  "[%s] Device not login to bridge server yet, return SABLO_ER_BRIDGE_SERVER_NOT_LOGIN(%d) @%d",
                  "Sablo_Device_Bind", SABLO_ER_BRIDGE_SERVER_NOT_LOGIN, __LINE__);
        return SABLO_ER_BRIDGE_SERVER_NOT_LOGIN;
    }
    // Copies left by an earlier bind are released before the new ones are made.
    freeBindCopies(ctx);
    ctx->bind_psk = yotra_platform_strdup(psk);
    ctx->bind_pin_code = yotra_platform_strdup(pin);
    if (!ctx->bind_psk || !ctx->bind_pin_code) {
        freeBindCopies(ctx);
        return SABLO_ER_MEM_INSUFFICIENT;
    }
    // The query gets the whole timeout; only the login below gets what remains of it.
    int rc = Sablo_Query_Bind_Server(ctx, ctx->udid, timeout_ms, stop);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] Sablo_Query_Bind_Server() fail ,return %d @%d", "Sablo_Device_Bind", rc, __LINE__);
        freeBindCopies(ctx);
        return rc;
    }
    SABLO_LOG(SABLO_INFO, "Sablo_Query_Bind_Server: %s:%s\n", ctx->bind_server_host, ctx->bind_server_port);
    // Example: with a timeout of 10000 and a query taking 3000 ms, the login gets 7000 ms; a query
    // that used up the whole budget ends here with SABLO_ER_TIMEOUT.
    const uint32_t spent = SabloElapsedMs(start);
    if (timeout_ms && spent >= timeout_ms) {
        freeBindCopies(ctx);
        return SABLO_ER_TIMEOUT;
    }
    rc = Sablo_login_Binding_Server(ctx, pin, psk, timeout_ms ? timeout_ms - spent : 0, stop);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] Sablo_login_Binding_Server() fail ,return %d @%d", "Sablo_Device_Bind", rc,
                  __LINE__);
        freeBindCopies(ctx);
        return rc;
    }
    // bound is read atomically and must become 1 for success; afterwards the PIN and key copies
    // stay in the context, while the server address is dropped.
    for (;;) {
        if (ctx->bound.load() == 1) {
            yotra_platform_free(ctx->bind_server_host);
            yotra_platform_free(ctx->bind_server_port);
            ctx->bind_server_host = ctx->bind_server_port = nullptr;
            SABLO_LOG(SABLO_TRACE, "[%s] return SABLO_ER_NoERROR", "Sablo_Device_Bind");
            return 0;
        }
        if (timeout_ms && SabloElapsedMs(start) >= timeout_ms) {
            SABLO_LOG(SABLO_ERROR, "[%s] return SABLO_ER_TIMEOUT(%d) @%d", "Sablo_Device_Bind", SABLO_ER_TIMEOUT,
                      __LINE__);
            freeBindCopies(ctx);
            return SABLO_ER_TIMEOUT;
        }
        if (SabloStopRequested(ctx, stop)) {
            SABLO_LOG(SABLO_ERROR, "[%s] return SABLO_ER_FORCE_STOP(%d) @%d", "Sablo_Device_Bind", SABLO_ER_FORCE_STOP,
                      __LINE__);
            freeBindCopies(ctx);
            return SABLO_ER_FORCE_STOP;
        }
        yotra_platform_SleepMs(10);
    }
}

}  // namespace

int Sablo_Query_Bind_Server(device_ctx* ctx, const char* udid, unsigned timeout_ms, volatile int* stop) {
    char* host = nullptr;
    // The gateway host comes from the UDID's realm; it is owned here and freed as soon as the URL
    // is built.
    int rc = SabloGatewayHostOf(udid, &host, __func__);
    if (rc != 0) return rc;
    char url[512];
    int n = std::snprintf(url, sizeof url, "https://%s%s/sablo/gateway/binding/%s", host, SABLO_API_VERSION_PATH, udid);
    yotra_platform_free(host);
    // A URL that would not fit the 512-byte buffer is refused rather than sent truncated.
    if (n < 0 || static_cast<size_t>(n) >= sizeof url) return SABLO_ER_INVALID_ARG;
    Handle handle{yotraCurlHttpsCreateHandle(YOTRA_HTTPS_GET, url, nullptr, timeoutSeconds(timeout_ms))};
    if (!handle.h) return SABLO_ER_MEM_INSUFFICIENT;
    // Without a caller flag, the context's stop_requested can stop the request.
    const int status = yotraCurlHttpsPerform(handle.h, stop ? stop : &ctx->stop_requested);
    SABLO_LOG(SABLO_INFO, "yotraCurlHttpsGet ret[%d] %s@%d\n", status, url, __LINE__);
    const char* body = yotraCurlHttpsGetResponseString(handle.h);
    if (status >= 200 && status <= 299 && !body) {
        SABLO_LOG(SABLO_ERROR, "Query binding Server no response !");
        return SABLO_ER_HTTP_ERROR;
    }
    rc = mapBindResult(status, body, "Query binding Server yotraCurlHttpsGet");
    if (rc != 0) return rc;
    YOTRA_Json_Obj* obj = nullptr;
    rc = YOTRA_Json_Obj_Create_From_String(body, &obj);
    if (rc != 0) return rc;
    // Any older host and port are freed first; if the port member then fails, the host copy stays
    // set until the caller's freeBindCopies releases it.
    yotra_platform_free(ctx->bind_server_host);
    yotra_platform_free(ctx->bind_server_port);
    ctx->bind_server_host = ctx->bind_server_port = nullptr;
    rc = copyMember(obj, "serverIP", &ctx->bind_server_host, 255, false, "Can't find server IP!!",
                    "Parsing bind server IP fail !!");
    // The port may be empty, which makes the login URL go without a port, and it may have at most
    // BRIDGE_PORT_MAX characters.
    if (rc == 0)
        rc = copyMember(obj, "serverPort", &ctx->bind_server_port, BRIDGE_PORT_MAX, true, "Can't find server port!!",
                        "Parsing bind server Port fail !");
    YOTRA_Json_Obj_Release(obj);
    return rc;
}

int Sablo_login_Binding_Server(device_ctx* ctx, const char* pin, const char* psk, unsigned timeout_ms,
                               volatile int* stop) {
    // Needs the host and port that Sablo_Query_Bind_Server stored; both must be non-NULL here.
    char url[512];
    int n = ctx->bind_server_port[0]
                ? std::snprintf(url, sizeof url, "https://%s:%s%s/binding/udid/login", ctx->bind_server_host,
                                ctx->bind_server_port, SABLO_API_VERSION_PATH)
                : std::snprintf(url, sizeof url, "https://%s%s/binding/udid/login", ctx->bind_server_host,
                                SABLO_API_VERSION_PATH);
    if (n < 0 || static_cast<size_t>(n) >= sizeof url) return SABLO_ER_INVALID_ARG;
    YOTRA_Json_Obj* body = YOTRA_Json_Obj_Create_Object();
    if (!body) return SABLO_ER_MEM_INSUFFICIENT;
    // The request carries psk twice, as psk and as avToken, along with the fixed identity admin.
    const char* members[][2] = {{"udid", ctx->udid},      {"psk", psk},           {"identity", "admin"},
                                {"secretID", ctx->secret_id}, {"pinCode", pin}, {"authKey", ctx->auth_key},
                                {"avToken", psk}};
    int rc = 0;
    // Adding stops at the first failure; that failure leaves text NULL, which is reported as
    // SABLO_ER_MEM_INSUFFICIENT.
    for (auto& m : members)
        if (rc == 0) rc = YOTRA_Json_Obj_Add_Sub_Obj(body, m[0], YOTRA_Json_Obj_Create_String(m[1]));
    const char* text = rc == 0 ? YOTRA_Json_Obj_To_String(body) : nullptr;
    if (!text) {
        YOTRA_Json_Obj_Release(body);
        return SABLO_ER_MEM_INSUFFICIENT;
    }
    // LogConfidential receives the whole body, which includes the PIN and the key.
    LogConfidential("login json", text);
    Handle handle{yotraCurlHttpsCreateHandle(YOTRA_HTTPS_POST, url, text, timeoutSeconds(timeout_ms))};
    // The JSON body is released only after the handle has been created from its text.
    YOTRA_Json_Obj_Release(body);
    if (!handle.h) return SABLO_ER_MEM_INSUFFICIENT;
    const int status = yotraCurlHttpsPerform(handle.h, stop ? stop : &ctx->stop_requested);
    return mapBindResult(status, yotraCurlHttpsGetResponseString(handle.h), "login_Binding_Server yotraCurlHttpsPost");
}

extern "C" {

SABLO_API int Sablo_Device_Bind(device_ctx* ctx, const char* pin_code, const char* psk, unsigned int timeout_ms,
                                volatile int* stop) {
    return SabloGuard(__func__, [&] { return bind(ctx, pin_code, psk, timeout_ms, stop); });
}

}  // extern "C"
