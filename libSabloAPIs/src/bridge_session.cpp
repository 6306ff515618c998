// Device login and the bridge session: the bridge query, the TCP connection and its sends, the
// login packet, packet handling on the bridge connection, redirects and connection loss.
#include "library.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "session.h"
#include "sleep.h"
#include "yotra_https.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs a device's session with the bridge servers. Login asks the gateway over HTTPS for a main
// and a slave bridge, each given as "token@address port", opens TCP to the main one, sends a login
// packet and waits for the response on the manager's thread to set BRIDGE_STATE_LOGGED_IN. Bytes
// received are reassembled per connection and dispatched by packet type. A 3xx or 5xx answer from
// the current bridge records a redirect; the redirect login fills the pending records, connects
// and logs in there, and a 200 from the new server swaps the pending records into the main and
// slave ones. Losing the logged-in main connection sets the state to LOST.
struct Handle {
    yotraCurlHttps* h;
    ~Handle() { yotraCurlHttpsReleaseHandle(h); }
};

// Unlike the record-side check, this one refuses an empty port.
bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "token@address port": each part is length-checked before anything is copied. 0, or
// SABLO_ER_HTTP_ERROR after a log line.
int splitServer(const char* text, const char* what, std::string& token, std::string& ip, std::string& port) {
    const char* at = std::strchr(text, '@');
    const char* addr = at ? at + 1 : nullptr;
    const char* space = addr ? std::strpbrk(addr, " \t\r\n") : nullptr;
    // Refuses a missing '@', an empty token, an empty address and an address with no whitespace
    // after it.
    if (!at || at == text || !space || space == addr) {
        SABLO_LOG(SABLO_ERROR, "Parsing %s fail !!", what);
        return SABLO_ER_HTTP_ERROR;
    }
    const char* portStart = space;
    while (*portStart == ' ' || *portStart == '\t' || *portStart == '\r' || *portStart == '\n') ++portStart;
    size_t portLen = std::strcspn(portStart, " \t\r\n");
    // Lengths are checked against the record limits before anything is copied, so fillRecord's
    // setters never refuse a field for its length.
    if (static_cast<size_t>(at - text) > BRIDGE_TOKEN_MAX || static_cast<size_t>(space - addr) > BRIDGE_IP_MAX ||
        portLen > BRIDGE_PORT_MAX) {
        SABLO_LOG(SABLO_ERROR, "[%s] %s: a field is longer than the record holds, return SABLO_ER_HTTP_ERROR(%d) @%d",
                  "Sablo_Query_Bridge_Server", what, SABLO_ER_HTTP_ERROR, __LINE__);
        return SABLO_ER_HTTP_ERROR;
    }
    token.assign(text, at);
    ip.assign(addr, space);
    port.assign(portStart, portLen);
    // The port must be a non-empty run of digits no greater than 65535; with at most 5 characters
    // atoi stays within int, so "99999" is rejected by its value.
    if (!allDigits(port) || std::atoi(port.c_str()) > 65535) {
        SABLO_LOG(SABLO_ERROR, "Parsing %s fail !!", what);
        return SABLO_ER_HTTP_ERROR;
    }
    return 0;
}

// Fields are set in the order address, port, token; a later failure leaves the earlier fields in
// the record.
int fillRecord(bridge_attr* attr, YOTRA_Json_Obj* body, const char* member, const char* what, bool slave) {
    const char* text = nullptr;
    if (YOTRA_Json_Obj_Get_Sub_Obj_String(body, member, &text) != 0) {
        SABLO_LOG(SABLO_ERROR, slave ? "Can't find bridge slave server!!" : "Can't find bridge server!!");
        return SABLO_ER_HTTP_ERROR;
    }
    if (!text[0]) {
        SABLO_LOG(SABLO_ERROR, slave ? "Parsing slave bridge server fail !!" : "Parsing bridge server fail !!");
        return SABLO_ER_HTTP_ERROR;
    }
    std::string token, ip, port;
    int rc = splitServer(text, what, token, ip, port);
    if (rc != 0) return rc;
    if ((rc = SetBridgeServerIP(attr, ip.c_str())) != 0) {
        SABLO_LOG(SABLO_ERROR, slave ? "SetBridgeServerIP Slave fail[%d] !!" : "SetBridgeServerIP fail[%d] !!", rc);
        return rc;
    }
    if ((rc = SetBridgeServerPort(attr, port.c_str())) != 0) {
        SABLO_LOG(SABLO_ERROR, slave ? "SetBridgeServerPort Slave fail[%d] !!" : "SetBridgeServerPort fail[%d] !!", rc);
        return rc;
    }
    if ((rc = SetBridgeServerToken(attr, token.c_str())) != 0) {
        SABLO_LOG(SABLO_ERROR, slave ? "SetBridgeServerToken Slave fail[%d] !!" : "SetBridgeServerToken fail[%d] !!",
                  rc);
        return rc;
    }
    return 0;
}

// The setup outcome callbacks run on the manager's thread; success sets CONNECTED, which
// ConnectToBridge polls for.
void OnBridgeServerSetupSuccess(TConnection*, void* arg) {
    SetBridgeServerState(static_cast<bridge_attr*>(arg), BRIDGE_STATE_CONNECTED, 1);
    SABLO_LOG(SABLO_INFO, "[%s] connect_state = BRIDGE_STATE_CONNECTED", __func__);
}

// A failure clears every state bit; ConnectToBridge keeps polling and ends with its timeout.
void OnBridgeServerSetupFail(TConnection*, void* arg) {
    ResetBridgeServerState(static_cast<bridge_attr*>(arg));
    SABLO_LOG(SABLO_WARN, "[%s] connect_state = BRIDGE_STATE_NONE @%d", __func__, __LINE__);
}

// Connection loss of the main bridge connection (manager's thread).
void OnDeviceBridgeConnectionError(TConnection* conn, int, void* arg) {
    SabloGuardVoid(__func__, [&] {
        auto* ctx = static_cast<device_ctx*>(arg);
        SABLO_LOG(SABLO_WARN, "[%s] device_ctx=%p @%d", __func__, static_cast<void*>(ctx), __LINE__);
        bridge_attr* main = ctx->main_bridge;
        yotra_platform_mutex_lock(main->lock);
        // Only the record's current, logged-in connection counts: the loss of a connection already
        // replaced, or of one not yet logged in, changes nothing.
        const bool current = main->connection == conn && (main->state & BRIDGE_STATE_LOGGED_IN);
        yotra_platform_mutex_unlock(main->lock);
        if (!current) return;
        ResetBridgeAttr(main);
        SetDeviceLoginState(ctx, SABLO_LOGIN_STATE_LOST);
    });
}

// Errors on the redirect connection are only logged; the pending record keeps its state until the
// redirect is accepted or the record is reset.
void OnDeviceBridgeRedirectConnectionError(TConnection*, int, void* arg) {
    SABLO_LOG(SABLO_WARN, "[%s] device_ctx=%p OnDeviceBridgeRedirectConnectionErrorCB() @%d", __func__, arg,
              __LINE__);
}

// The login packet of a record: "udid", "brgToken", "secretId" and, when asked and set, the last
// will; bit 2 of the record is cleared either way.
int buildLoginPacket(device_ctx* ctx, bridge_attr* attr, int withLastWill, unsigned char** packet, int* size) {
    // A record without a token cannot log in; the token is copied out, so the record's lock is not
    // held while the packet is built.
    char token[BRIDGE_TOKEN_MAX + 1];
    int rc = GetBridgeServerToken(attr, token, sizeof token);
    if (rc != 0) return rc;
    YOTRA_Json_Obj* obj = YOTRA_Json_Obj_Create_Object();
    if (!obj) return SABLO_ER_MEM_INSUFFICIENT;
    rc = YOTRA_Json_Obj_Add_Sub_Obj(obj, "udid", YOTRA_Json_Obj_Create_String(ctx->udid));
    if (rc == 0) rc = YOTRA_Json_Obj_Add_Sub_Obj(obj, "brgToken", YOTRA_Json_Obj_Create_String(token));
    if (rc == 0) rc = YOTRA_Json_Obj_Add_Sub_Obj(obj, "secretId", YOTRA_Json_Obj_Create_String(ctx->secret_id));
    if (rc == 0 && withLastWill) {
        // The last will is cloned under settings_lock; when LastWill is missing or cannot be
        // cloned, it is left out without an error.
        yotra_platform_mutex_lock(ctx->settings_lock);
        YOTRA_Json_Obj* will = nullptr;
        YOTRA_Json_Obj* copy = nullptr;
        if (YOTRA_Json_Obj_Get_Sub_Obj(ctx->settings, "LastWill", &will) == 0 &&
            YOTRA_Json_Obj_Clone_Obj(will, &copy) == 0)
            rc = YOTRA_Json_Obj_Add_Sub_Obj(obj, "lastwill", copy);
        yotra_platform_mutex_unlock(ctx->settings_lock);
    }
    // The bit is cleared even when the packet is then never built or sent.
    if (withLastWill) SetBridgeServerState(attr, BRIDGE_STATE_LASTWILL_PENDING, 0);
    const char* text = rc == 0 ? YOTRA_Json_Obj_To_String(obj) : nullptr;
    // A failed string conversion becomes SABLO_ER_MEM_INSUFFICIENT unless an earlier error code is
    // kept.
    if (!text) rc = rc ? rc : SABLO_ER_MEM_INSUFFICIENT;
    // The packet length passes through a 16-bit cast, so a text of 65536 bytes or more is refused
    // rather than cut.
    if (rc == 0 && std::strlen(text) > 0xFFFF) rc = SABLO_ER_MESSAGE_TOO_LARGE;
    if (rc == 0) {
        int n = GenSabloPacket(PROTOCOL_TYPE_DEVICE_LOGIN, text, static_cast<uint16_t>(std::strlen(text)), packet);
        // GenSabloPacket returns either the packet size or a negative code.
        if (n < 0) rc = n;
        else *size = n;
    }
    YOTRA_Json_Obj_Release(obj);
    return rc;
}

int sendLogin(device_ctx* ctx, bridge_attr* attr, int withLastWill) {
    unsigned char* packet = nullptr;
    int size = 0;
    int rc = buildLoginPacket(ctx, attr, withLastWill, &packet, &size);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] GenSabloPacket():%d @%d", __func__, rc, __LINE__);
        return rc;
    }
    rc = SendMsgToBridge(attr, packet, static_cast<size_t>(size));
    // The packet buffer is freed whether or not the send worked.
    yotra_platform_free(packet);
    return rc;
}

// The bridge the device is logged in to, under the session lock.
void currentBridge(device_ctx* ctx, char ip[SABLO_BRIDGE_IP_LEN], char port[SABLO_BRIDGE_PORT_LEN]) {
    // Both fixed-size arrays are copied whole under data_queue_lock, the same lock that guards
    // redirect_info.
    yotra_platform_mutex_lock(ctx->data_queue_lock);
    std::memcpy(ip, ctx->bridge_ip, SABLO_BRIDGE_IP_LEN);
    std::memcpy(port, ctx->bridge_port, SABLO_BRIDGE_PORT_LEN);
    yotra_platform_mutex_unlock(ctx->data_queue_lock);
}

void setCurrentBridge(device_ctx* ctx, const char* ip, const char* port) {
    yotra_platform_mutex_lock(ctx->data_queue_lock);
    // snprintf truncates to the array sizes and always terminates the text.
    std::snprintf(ctx->bridge_ip, SABLO_BRIDGE_IP_LEN, "%s", ip);
    std::snprintf(ctx->bridge_port, SABLO_BRIDGE_PORT_LEN, "%s", port);
    yotra_platform_mutex_unlock(ctx->data_queue_lock);
}

void StartDeviceRedirect(device_ctx* ctx, const char* ip, const char* port, int code) {
    char curIp[SABLO_BRIDGE_IP_LEN], curPort[SABLO_BRIDGE_PORT_LEN];
    currentBridge(ctx, curIp, curPort);
    // A redirect answer from any server other than the current bridge is ignored.
    if (std::strcmp(curIp, ip) != 0 || std::strcmp(curPort, port) != 0) {
        SABLO_LOG(SABLO_WARN, "[%s] Packet not from current bridge server!!! @%d", __func__, __LINE__);
        return;
    }
    SABLO_LOG(SABLO_NOTICE, "[%s] ret_code[%d], try another bridge server", __func__, code);
    yotra_platform_mutex_lock(ctx->data_queue_lock);
    // An existing redirect record is reused: only its code changes, and its address stays the one
    // it was created with.
    if (!ctx->redirect_info) ctx->redirect_info = CreateBridgeErrAttr(ip, port);
    if (ctx->redirect_info) ctx->redirect_info->code = code;
    const bool ok = ctx->redirect_info != nullptr;
    yotra_platform_mutex_unlock(ctx->data_queue_lock);
    if (!ok) return;
    // A redirect_login_sent_ms of 0 marks the redirect login as due now; both flags are set
    // outside the lock.
    ctx->redirect_login_sent_ms = 0;
    ctx->redirect_requested = 1;
}

// Moves an accepted redirect's records into the main and slave records (whose addresses the
// other threads keep), closing the old connections.
void takeRedirectRecords(device_ctx* ctx) {
    // For each pair, the main or slave record is reset first, which closes its old connection, and
    // the pending record's fields are then swapped in, leaving the pending record with the emptied
    // fields. The pending record's lock is taken before the target's in both pairs.
    for (auto [from, to] : {std::pair{ctx->pending_bridge, ctx->main_bridge},
                            std::pair{ctx->pending_slave_bridge, ctx->slave_bridge}}) {
        ResetBridgeAttr(to);
        yotra_platform_mutex_lock(from->lock);
        yotra_platform_mutex_lock(to->lock);
        std::swap(from->token, to->token);
        std::swap(from->ip, to->ip);
        std::swap(from->port, to->port);
        std::swap(from->connection, to->connection);
        std::swap(from->state, to->state);
        yotra_platform_mutex_unlock(to->lock);
        yotra_platform_mutex_unlock(from->lock);
    }
}

void handleLoginResponse(device_ctx* ctx, const unsigned char* payload, uint32_t len, const char* ip,
                         const char* port) {
    YOTRA_Json_Obj* obj = nullptr;
    // Only the integer code of the response is used, and the object is released as soon as it has
    // been read.
    int rc = YOTRA_Json_Obj_Create_From_Buffer(reinterpret_cast<const char*>(payload), len, &obj);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] create json obj fail[%d] @%d", __func__, rc, __LINE__);
        return;
    }
    int64_t code = 0;
    rc = YOTRA_Json_Obj_Get_Sub_Obj_Int(obj, "code", &code);
    YOTRA_Json_Obj_Release(obj);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] parsing content error!! @%d", __func__, __LINE__);
        return;
    }
    char curIp[SABLO_BRIDGE_IP_LEN], curPort[SABLO_BRIDGE_PORT_LEN];
    currentBridge(ctx, curIp, curPort);
    // While there is no current bridge, the sender becomes the current bridge, so the first
    // response is never taken for a redirect.
    if (!curIp[0] || !curPort[0]) {
        setCurrentBridge(ctx, ip, port);
        currentBridge(ctx, curIp, curPort);
    }
    if (code == 200) {
        // A 200 from a server other than the current one answers a redirect login. That server
        // becomes the current bridge, and if the pending record is in use, its connection gets the
        // main loss callback and the records are swapped.
        if (std::strcmp(curIp, ip) != 0 || std::strcmp(curPort, port) != 0) {
            SABLO_LOG(SABLO_NOTICE, "[%s] receive redirect login packet", __func__);
            setCurrentBridge(ctx, ip, port);
            if (GetBridgeServerState(ctx->pending_bridge) != BRIDGE_STATE_NONE) {
                rc = SetBridgeConnectionErrCB(ctx->pending_bridge, OnDeviceBridgeConnectionError, ctx);
                if (rc != 0) {
                    SABLO_LOG(SABLO_ERROR, "[%s] SetBridgeConnectionErrCB:%d @%d", __func__, rc, __LINE__);
                    ResetBridgeAttr(ctx->pending_bridge);
                    return;
                }
                takeRedirectRecords(ctx);
                ctx->awaiting_redirect_response = 0;
            }
        }
        // Set in every 200 case; Sablo_Device_Login_Inner waits for this bit.
        SetBridgeServerState(ctx->main_bridge, BRIDGE_STATE_LOGGED_IN, 1);
        ctx->awaiting_login_response = 0;
        SetDeviceLoginState(ctx, SABLO_LOGIN_STATE_LOGGED_IN);
    } else if ((code >= 300 && code <= 399) || (code >= 500 && code <= 599)) {
        StartDeviceRedirect(ctx, ip, port, static_cast<int>(code));
    } else {
        SABLO_LOG(SABLO_WARN, "[%s] Unknown return code:%d @%d", __func__, static_cast<int>(code), __LINE__);
    }
}

void onStreamPacket(void* arg, uint8_t version, uint8_t type, const unsigned char* payload, uint32_t len,
                    const char* ip, const char* port) {
    DeviceSabloPacketHandler(static_cast<device_ctx*>(arg), version, type, payload, len, ip, port);
}

// The record whose connection this is (main or redirect), or NULL.
bridge_attr* recordOf(device_ctx* ctx, TConnection* conn) {
    // Checked main first, then pending, each lock held only for the comparison.
    for (bridge_attr* attr : {ctx->main_bridge, ctx->pending_bridge}) {
        yotra_platform_mutex_lock(attr->lock);
        const bool mine = attr->connection == conn;
        yotra_platform_mutex_unlock(attr->lock);
        if (mine) return attr;
    }
    return nullptr;
}

}  // namespace

int IsUDIDForGateway(const char* udid) {
    // The length is checked first, so the kind character at SABLO_UDID_KIND_INDEX lies inside the
    // text.
    return udid && std::strlen(udid) > SABLO_UDID_KIND_INDEX && udid[SABLO_UDID_KIND_INDEX] == SABLO_UDID_KIND_GATEWAY;
}

int IsUDIDForMqtt(const char* udid) {
    return udid && std::strlen(udid) > SABLO_UDID_KIND_INDEX && udid[SABLO_UDID_KIND_INDEX] == SABLO_UDID_KIND_MQTT;
}

int GetSabloRealmFromUDID(const char* udid, char realm[6]) {
    // The realm is the first four characters followed by the character at index 19, so the UDID
    // needs at least 20 characters; the result is 5 characters plus the terminator.
    if (!udid || !realm || std::strlen(udid) < 20) return SABLO_ER_INVALID_ARG;
    std::memcpy(realm, udid, 4);
    realm[4] = udid[19];
    realm[5] = '\0';
    return 0;
}

// On success the caller owns *host and must free it.
int SabloGatewayHostOf(const char* udid, char** host, const char* caller) {
    char realm[6];
    int rc = GetSabloRealmFromUDID(udid, realm);
    if (rc == 0) rc = GetSabloGatewayDomainName(host, realm);
    if (rc != 0) SABLO_LOG(SABLO_ERROR, "[%s] GetSabloGatewayDomainNameFromUdid: %d @%d", caller, rc, __LINE__);
    return rc;
}

// Unsigned subtraction keeps the result right across a wrap of the millisecond clock.
uint32_t SabloElapsedMs(uint32_t since) { return yotra_platform_GetTimeMs() - since; }

bool SabloStopRequested(device_ctx* ctx, volatile int* stop) {
    // A stop is exactly the value 1 in either the caller's flag or the context's stop_requested.
    return (stop && *stop == 1) || (ctx && ctx->stop_requested == 1);
}

// Sleeps in slices of at most 50 ms, so a stop is seen quickly: 120 ms runs as 50, 50 and 20.
// Returns false when stopped, even at the very end, and 0 ms only checks for a stop.
bool SabloWaitMs(device_ctx* ctx, uint32_t ms, volatile int* stop) {
    const uint32_t start = yotra_platform_GetTimeMs();
    for (uint32_t elapsed = 0; elapsed < ms; elapsed = SabloElapsedMs(start)) {
        if (SabloStopRequested(ctx, stop)) return false;
        const uint32_t left = ms - elapsed;
        yotra_platform_SleepMs(left < 50 ? left : 50);
    }
    return !SabloStopRequested(ctx, stop);
}

// Translates the server's err_code member into a library code; a NULL text, unparsable JSON or a
// missing err_code gives SABLO_ER_HTTP_ERROR.
int ParsingServerErrorResponse(const char* text) {
    YOTRA_Json_Obj* obj = nullptr;
    if (!text || YOTRA_Json_Obj_Create_From_String(text, &obj) != 0) return SABLO_ER_HTTP_ERROR;
    int64_t code = 0;
    int rc = YOTRA_Json_Obj_Get_Sub_Obj_Int(obj, "err_code", &code);
    YOTRA_Json_Obj_Release(obj);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] ParsingServerErrorResponse error : can't find error code @%d", __func__, __LINE__);
        return SABLO_ER_HTTP_ERROR;
    }
    // Codes not listed fall through to SABLO_ER_HTTP_ERROR.
    switch (code) {
    case 1001: return SABLO_ER_BIND_SERVER_LOGIN_FAIL;
    case 1003:
    case 2002:
    case 4002: return SABLO_ER_INVALID_UDID;
    case 1005: return SABLO_ER_SERVER_CODE_1005;
    case 1006: return SABLO_ER_DEVICE_NOT_READY;
    case 4003: return SABLO_ER_SERVER_CODE_4003;
    case 4004:
    case 4005: return SABLO_ER_SERVER_CODE_4004;
    default:
        SABLO_LOG(SABLO_ERROR, "[%s] ParsingServerErrorResponse error : unknown error code[%d] @%d", __func__,
                  static_cast<int>(code), __LINE__);
        return SABLO_ER_HTTP_ERROR;
    }
}

int Sablo_Query_Bridge_Server(bridge_attr* main, bridge_attr* slave, const char* udid,
                              const bridge_err_attr* redirect, unsigned timeout_ms, volatile int* stop,
                              device_ctx* ctx) {
    char* host = nullptr;
    int rc = SabloGatewayHostOf(udid, &host, __func__);
    if (rc != 0) return rc;
    char url[1024];
    // Only a redirect whose code is 3xx or 5xx adds that code and the old server's address to the
    // query.
    if (redirect && ((redirect->code >= 300 && redirect->code <= 399) || (redirect->code >= 500 && redirect->code <= 599)))
        std::snprintf(url, sizeof url, "https://%s%s/sablo/gateway/bridge/%s?code=%d&serverIP=%s", host,
                      SABLO_API_VERSION_PATH, udid, redirect->code, redirect->ip);
    else
        std::snprintf(url, sizeof url, "https://%s%s/sablo/gateway/bridge/%s", host, SABLO_API_VERSION_PATH, udid);
    yotra_platform_free(host);
    // The timeout is rounded up to whole seconds: 1500 ms gives 2.
    Handle handle{yotraCurlHttpsCreateHandle(YOTRA_HTTPS_GET, url, nullptr,
                                             static_cast<int>((static_cast<uint64_t>(timeout_ms) + 999) / 1000))};
    if (!handle.h) return SABLO_ER_MEM_INSUFFICIENT;
    // The caller's stop flag is used first, then the context's, and otherwise none.
    const int status = yotraCurlHttpsPerform(handle.h, stop ? stop : ctx ? &ctx->stop_requested : nullptr);
    const char* body = yotraCurlHttpsGetResponseString(handle.h);
    // Statuses are checked in the order timeout, force stop, other non-positive curl results, HTTP
    // errors mapped from their err_code, then a missing body.
    if (status == YOTRA_ER_TIMEOUT) {
        SABLO_LOG(SABLO_ERROR, "Query bridge Server yotraCurlHttpsGet timeout");
        return SABLO_ER_TIMEOUT;
    }
    if (status == YOTRA_ER_FORCE_STOP) {
        SABLO_LOG(SABLO_ERROR, "Query bridge Server yotraCurlHttpsGet force stop");
        return SABLO_ER_FORCE_STOP;
    }
    if (status <= 0) {
        SABLO_LOG(SABLO_ERROR, "Query bridge Server yotraCurlHttpsGet error ret[%d]", status);
        return SABLO_ER_CURL_ERROR;
    }
    if (status < 200 || status > 299) {
        SABLO_LOG(SABLO_ERROR, "Query bridge Server response Error message");
        return body ? ParsingServerErrorResponse(body) : SABLO_ER_HTTP_ERROR;
    }
    if (!body) {
        SABLO_LOG(SABLO_ERROR, "Query bridge Server yotraCurlHttpsGet, but without resp");
        return SABLO_ER_HTTP_ERROR;
    }
    LogConfidential("bridge query", body);
    YOTRA_Json_Obj* obj = nullptr;
    if (YOTRA_Json_Obj_Create_From_String(body, &obj) != 0) return SABLO_ER_HTTP_ERROR;
    // The main record is filled from "server"; the slave record is filled from "slave" only when
    // one is given.
    rc = fillRecord(main, obj, "server", "bridge server", false);
    if (rc == 0 && slave) rc = fillRecord(slave, obj, "slave", "slave bridge server", true);
    YOTRA_Json_Obj_Release(obj);
    return rc;
}

int TCPConnectTo(const char* ip, uint16_t port, TConnRecvCb recv, void* recv_arg, TConnOutcomeCb on_ok,
                 TConnOutcomeCb on_fail, void* outcome_arg, TConnection** out, void* psk_ctx) {
    TConnManager* mgr = SabloConnManager();
    // A stream connection from the shared manager; without a manager the result is
    // SABLO_ER_RESOURCE_ERROR.
    TConnection* c = mgr ? TConnManager_createNewConnection(mgr, YOTRA_CONN_STREAM, 0, YOTRA_CONN_OPT_STREAM) : nullptr;
    if (!c) return SABLO_ER_RESOURCE_ERROR;
    int rc = TConnection_registerRecvMessageCb(c, recv, recv_arg);
    if (rc == 0 && psk_ctx) rc = SABLO_ER_RESOURCE_ERROR;  // no pre-shared-key context on bridge links
    uint16_t p = port;
    // The port is taken in network order, as ConnectToBridge passes it; the outcome callbacks get
    // outcome_arg and report later on the manager's thread.
    if (rc == 0) rc = TConnection_setup(c, ip, &p, on_ok, on_fail, outcome_arg);
    // Any failure closes the half-made connection and reports SABLO_ER_RESOURCE_ERROR, whatever
    // its cause.
    if (rc != 0) {
        TConnManager_close(mgr, c);
        return SABLO_ER_RESOURCE_ERROR;
    }
    *out = c;
    return 0;
}

int ConnectToBridge(bridge_attr* attr, TConnRecvCb recv, void* arg, unsigned timeout_ms, volatile int* stop,
                    device_ctx* ctx) {
    char ip[BRIDGE_IP_MAX + 1], port[BRIDGE_PORT_MAX + 1];
    // Needs both the address and the port in the record, as the bridge query sets them.
    if (GetBridgeServerIP(attr, ip, sizeof ip) != 0 || GetBridgeServerPort(attr, port, sizeof port) != 0)
        return SABLO_ER_RESOURCE_ERROR;
    // The record's lock is held while the connection is created, so the outcome callbacks, which
    // take the same lock, cannot change the state before attr->connection is stored.
    yotra_platform_mutex_lock(attr->lock);
    TConnection* conn = nullptr;
    // The decimal port text becomes a 16-bit value in network order: "8443" gives htons(8443).
    int rc = TCPConnectTo(ip, htons(static_cast<uint16_t>(std::atoi(port))), recv, arg, OnBridgeServerSetupSuccess,
                          OnBridgeServerSetupFail, attr, &conn, nullptr);
    if (rc == 0) attr->connection = conn;
    yotra_platform_mutex_unlock(attr->lock);
    if (rc != 0) return rc;
    const uint32_t start = yotra_platform_GetTimeMs();
    // Polls every 10 ms for CONNECTED; with a timeout_ms of 0, an unconnected record fails at the
    // first check. A setup failure only clears the bits, so it ends here as a timeout, and the new
    // connection stays in the record for the caller to reset.
    while (!(GetBridgeServerState(attr) & BRIDGE_STATE_CONNECTED)) {
        if (SabloStopRequested(ctx, stop)) return SABLO_ER_FORCE_STOP;
        if (SabloElapsedMs(start) >= timeout_ms) {
            SABLO_LOG(SABLO_ERROR,
                      "[%s] connect to bridge server timeout ,rerurn SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL(%d) @%d",
                      __func__, SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL, __LINE__);
            return SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL;
        }
        yotra_platform_SleepMs(10);
    }
    return 0;
}

// Sends a whole packet. The record's send_lock keeps packets whole on the connection; the record's
// lock is held only around each non-blocking hand-over, so the manager's thread (which takes that
// lock in its callbacks) is never waited for while it is held. A packet the manager cannot take
// within SABLO_SEND_WAIT_MS, or a connection that changes or closes meanwhile, fails the send.
// Must not be called on the manager's thread.
int SendMsgToBridge(bridge_attr* attr, const unsigned char* packet, size_t len) {
    if (!packet) return SABLO_ER_INVALID_ARG;
    // A record that is not connected fails at once with -1, before send_lock is taken.
    if (!(GetBridgeServerState(attr) & BRIDGE_STATE_CONNECTED)) {
        SABLO_LOG(SABLO_ERROR, "[%s] bridge_state = BRIDGE_STATE_NONE ,return -1 @%d", __func__, __LINE__);
        return -1;
    }
    yotra_platform_mutex_lock(attr->send_lock);
    TConnection* conn = nullptr;
    size_t sent = 0;
    int rc = 0;
    for (unsigned waited = 0;;) {
        yotra_platform_mutex_lock(attr->lock);
        // The connection is captured on the first pass; a later pass that finds a different
        // connection, no connection or CONNECTED cleared fails with -1 instead of sending the rest
        // elsewhere.
        if (!conn) conn = attr->connection;
        const bool usable = conn && attr->connection == conn && (attr->state & BRIDGE_STATE_CONNECTED);
        size_t taken = 0;
        // TConnection_send may take only part of what is left; taken says how much it took.
        rc = usable ? TConnection_send(conn, nullptr, 0, packet + sent, len - sent, &taken) : -1;
        yotra_platform_mutex_unlock(attr->lock);
        if (rc != 0) break;
        sent += taken;
        if (sent == len) break;
        // Example: a 3000-byte packet taken 1000 bytes per pass needs three passes and two 10 ms
        // sleeps; once waited reaches SABLO_SEND_WAIT_MS with bytes still left, the send fails
        // with SABLO_ER_TIMEOUT.
        if (waited >= SABLO_SEND_WAIT_MS) {
            rc = SABLO_ER_TIMEOUT;
            break;
        }
        yotra_platform_SleepMs(10);
        waited += 10;
    }
    yotra_platform_mutex_unlock(attr->send_lock);
    if (rc != 0) SABLO_LOG(SABLO_ERROR, "[%s] send fail[%d] after %lu of %lu bytes @%d", __func__, rc,
                           static_cast<unsigned long>(sent), static_cast<unsigned long>(len), __LINE__);
    return rc;
}

void SetDeviceLoginState(device_ctx* ctx, int state) {
    // The handler runs on the calling thread, which is the manager's thread for login responses
    // and connection losses.
    ctx->login_state = state;
    SABLO_LOG(SABLO_NOTICE, "device login state: %d", state);
    if (Sablo_Login_State_Handler handler = ctx->login_state_handler.load()) handler(ctx, state);
}

int DeviceSendLoginPacket(device_ctx* ctx, int with_last_will) {
    char token[BRIDGE_TOKEN_MAX + 1];
    // A missing token resets the main record before the call fails.
    int rc = GetBridgeServerToken(ctx->main_bridge, token, sizeof token);
    if (rc != 0) {
        ResetBridgeAttr(ctx->main_bridge);
        return rc;
    }
    // A failed send also resets the record and is reported as SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL.
    rc = sendLogin(ctx, ctx->main_bridge, with_last_will);
    if (rc != 0) {
        ResetBridgeAttr(ctx->main_bridge);
        return SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL;
    }
    // The time the last login packet was sent.
    ctx->last_login_sent_ms = yotra_platform_GetTimeMs();
    return 0;
}

int Sablo_Device_Login_Inner(device_ctx* ctx) {
    bridge_err_attr redirect{};
    // The redirect record is copied under the lock, so the query works on a snapshot that other
    // threads cannot change.
    yotra_platform_mutex_lock(ctx->data_queue_lock);
    const bool redirected = ctx->redirect_info != nullptr;
    if (redirected) redirect = *ctx->redirect_info;
    yotra_platform_mutex_unlock(ctx->data_queue_lock);
    int rc = Sablo_Query_Bridge_Server(ctx->main_bridge, ctx->slave_bridge, ctx->udid, redirected ? &redirect : nullptr,
                                       SABLO_QUERY_TIMEOUT_MS, nullptr, ctx);
    // The address is logged even when the query failed, as empty texts in that case.
    char ip[BRIDGE_IP_MAX + 1] = "", port[BRIDGE_PORT_MAX + 1] = "";
    GetBridgeServerIP(ctx->main_bridge, ip, sizeof ip);
    GetBridgeServerPort(ctx->main_bridge, port, sizeof port);
    SABLO_LOG(SABLO_INFO, "Sablo_Device_Login: %s:%s\n", ip, port);
    // The record connects first, then gets its loss callback, which needs the connection; any
    // failure resets the main record.
    if (rc == 0) rc = ConnectToBridge(ctx->main_bridge, OnBridgeServerRecv, ctx, SABLO_CONNECT_TIMEOUT_MS, nullptr, ctx);
    if (rc == 0) rc = SetBridgeConnectionErrCB(ctx->main_bridge, OnDeviceBridgeConnectionError, ctx);
    if (rc != 0) {
        ResetBridgeAttr(ctx->main_bridge);
        return rc;
    }
    // The first login carries the last will.
    rc = DeviceSendLoginPacket(ctx, 1);
    if (rc != 0) return rc;
    const uint32_t start = yotra_platform_GetTimeMs();
    // Waits up to SABLO_LOGIN_WAIT_MS for handleLoginResponse to set LOGGED_IN. A stop gives
    // SABLO_ER_FORCE_STOP and the timeout gives SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL, both after a
    // reset.
    while (!(GetBridgeServerState(ctx->main_bridge) & BRIDGE_STATE_LOGGED_IN)) {
        if (SabloStopRequested(ctx, nullptr) || SabloElapsedMs(start) >= SABLO_LOGIN_WAIT_MS) {
            ResetBridgeAttr(ctx->main_bridge);
            SABLO_LOG(SABLO_ERROR,
                      "[%s] connect to bridge server timeout ,rerurn SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL(%d) @%d",
                      __func__, SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL, __LINE__);
            return SabloStopRequested(ctx, nullptr) ? SABLO_ER_FORCE_STOP : SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL;
        }
        yotra_platform_SleepMs(10);
    }
    // Sub-device nodes of a device that is not a gateway are verified here; this library keeps
    // no nodes of its own (they come with the app-side interfaces), so the list is empty.
    return 0;
}

int Sablo_Device_Send_Login_Redirect(device_ctx* ctx) {
    // Both pending records start empty, so nothing is kept from an earlier attempt.
    ResetBridgeAttr(ctx->pending_bridge);
    ResetBridgeAttr(ctx->pending_slave_bridge);
    SABLO_LOG(SABLO_NOTICE, "[%s] send redirect login packet", __func__);
    bridge_err_attr redirect{};
    yotra_platform_mutex_lock(ctx->data_queue_lock);
    const bool redirected = ctx->redirect_info != nullptr;
    if (redirected) redirect = *ctx->redirect_info;
    yotra_platform_mutex_unlock(ctx->data_queue_lock);
    int rc = Sablo_Query_Bridge_Server(ctx->pending_bridge, ctx->pending_slave_bridge, ctx->udid,
                                       redirected ? &redirect : nullptr, SABLO_QUERY_TIMEOUT_MS, nullptr, ctx);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] Sablo_Query_Bridge_Server:%d @%d", __func__, rc, __LINE__);
    } else {
        char ip[BRIDGE_IP_MAX + 1] = "", port[BRIDGE_PORT_MAX + 1] = "";
        GetBridgeServerIP(ctx->pending_bridge, ip, sizeof ip);
        GetBridgeServerPort(ctx->pending_bridge, port, sizeof port);
        SABLO_LOG(SABLO_INFO, "Sablo_Device_Login_redirect: %s:%s\n", ip, port);
        // The pending connection delivers to the same OnBridgeServerRecv, which tells the
        // connections apart by their record.
        rc = ConnectToBridge(ctx->pending_bridge, OnBridgeServerRecv, ctx, SABLO_CONNECT_TIMEOUT_MS, nullptr, ctx);
        if (rc != 0) SABLO_LOG(SABLO_ERROR, "[%s] ConnectToBridge():%d @%d", __func__, rc, __LINE__);
    }
    if (rc == 0) {
        // A loss of this connection is only logged; the main connection keeps running until the
        // redirect is accepted.
        rc = SetBridgeConnectionErrCB(ctx->pending_bridge, OnDeviceBridgeRedirectConnectionError, ctx);
        if (rc != 0) SABLO_LOG(SABLO_ERROR, "[%s] SetBridgeRedirectConnectionErrCB:%d @%d", __func__, rc, __LINE__);
    }
    if (rc == 0) {
        char token[BRIDGE_TOKEN_MAX + 1];
        rc = GetBridgeServerToken(ctx->pending_bridge, token, sizeof token);
        if (rc != 0) SABLO_LOG(SABLO_ERROR, "[%s] GetBridgeServerToken:%d @%d", __func__, rc, __LINE__);
    }
    if (rc == 0) {
        // Awaited before it is sent: the new server's answer may be in (and clear the flag on the
        // manager's thread) before the send returns here.
        const uint32_t now = yotra_platform_GetTimeMs();
        ctx->redirect_login_sent_ms = now ? now : 1;  // 0 means "due now"
        ctx->awaiting_redirect_response = 1;
        if (sendLogin(ctx, ctx->pending_bridge, 1) != 0) {
            rc = SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL;
            ctx->awaiting_redirect_response = 0;
            ctx->redirect_login_sent_ms = 0;
        }
    }
    // A failure resets only the pending main record; the pending slave keeps whatever the query
    // put in it.
    if (rc != 0) {
        ResetBridgeAttr(ctx->pending_bridge);
        return rc;
    }
    return 0;
}

void DeviceSabloPacketHandler(device_ctx* ctx, uint8_t version, uint8_t type, const unsigned char* payload,
                              uint32_t len, const char* ip, const char* port) {
    // The version byte of every packet is stored, whatever its type.
    ctx->last_packet_version = version;
    switch (type) {
    case PROTOCOL_TYPE_DEVICE_LOGIN_R: return handleLoginResponse(ctx, payload, len, ip, port);
    case PROTOCOL_TYPE_DATA_FORWARD:
    case PROTOCOL_TYPE_BIG_DATA_FORWARD:
        SABLO_LOG(SABLO_TRACE, type == PROTOCOL_TYPE_DATA_FORWARD ? "OnBridgeServerRecv: PROTOCOL_TYPE_DATA_FORWARD\n"
                                                                  : "OnBridgeServerRecv: PROTOCOL_TYPE_BIG_DATA_FORWARD\n");
        // Forward packets are queued together with their type; nothing is answered here.
        SabloQueueForwardRequest(ctx, type, payload, len, nullptr);
        return;
    case PROTOCOL_TYPE_LONG_SLEEP_R: {
        YOTRA_Json_Obj* obj = nullptr;
        int64_t code = 200;  // an answer without "code" counts as 200
        if (YOTRA_Json_Obj_Create_From_Buffer(reinterpret_cast<const char*>(payload), len, &obj) != 0) {
            SABLO_LOG(SABLO_ERROR, "[%s]  parsing error, invalid json!! @%d", __func__, __LINE__);
            return;
        }
        YOTRA_Json_Obj_Get_Sub_Obj_Int(obj, "code", &code);
        // A 200 hands the parsed object to SabloLongSleepAnswer before the object is released; a
        // 3xx or 5xx starts a redirect.
        if (code == 200) SabloLongSleepAnswer(ctx, obj, 0);
        else if ((code >= 300 && code <= 399) || (code >= 500 && code <= 599))
            StartDeviceRedirect(ctx, ip, port, static_cast<int>(code));
        else SABLO_LOG(SABLO_WARN, "[%s] Unknown return code:%d @%d", __func__, static_cast<int>(code), __LINE__);
        YOTRA_Json_Obj_Release(obj);
        return;
    }
    default: SABLO_LOG(SABLO_WARN, "[%s] Unkown type: [%d]!! @%d", __func__, type, __LINE__);
    }
}

void OnBridgeServerRecv(TConnection* conn, const char* ip, uint16_t port, const unsigned char* data, size_t len,
                        void* arg) {
    SabloGuardVoid(__func__, [&] {
        auto* ctx = static_cast<device_ctx*>(arg);
        tlistmap* buffers = SabloResponseBuffers();
        // Each connection has its own reassembly buffer, keyed by the connection pointer and
        // created when its first data arrives.
        const auto key = reinterpret_cast<uintptr_t>(conn);
        auto* buf = static_cast<BridgeResponseBufferNode*>(tlistmap_find(buffers, key));
        if (!buf) {
            buf = SabloNewResponseBufferNode();
            // A buffer that cannot be stored is freed, and the data is dropped.
            if (!buf || tlistmap_insert(buffers, key, buf) != 0) {
                SabloFreeResponseBufferNode(buf);
                return;
            }
        }
        if (SabloStreamReceive(buf, data, len, ip, port, onStreamPacket, ctx, 0) == 0) return;
        // The stream announced a packet it cannot deliver: the connection is dropped as lost.
        if (bridge_attr* attr = recordOf(ctx, conn)) {
            // The record is reset either way, but only the logged-in main connection reports LOST.
            const bool wasLoggedIn = attr == ctx->main_bridge && (GetBridgeServerState(attr) & BRIDGE_STATE_LOGGED_IN);
            ResetBridgeAttr(attr);
            if (wasLoggedIn) SetDeviceLoginState(ctx, SABLO_LOGIN_STATE_LOST);
        }
    });
}

extern "C" {

SABLO_API int Sablo_Device_Login(device_ctx* ctx, Sablo_Login_State_Handler handler) {
    return SabloGuard(__func__, [&] {
        SABLO_LOG(SABLO_TRACE, "[%s] enter", "Sablo_Device_Login");
        if (libraryState != SABLO_STATE_INITIALIZED) return SABLO_ER_NOT_INITIALIZE;
        if (!ctx) return SABLO_ER_INVALID_ARG;
        // Refused once the state has reached logged-in or any higher value.
        if (ctx->login_state.load() >= SABLO_LOGIN_STATE_LOGGED_IN) {
            SABLO_LOG(SABLO_ERROR, "[%s] return SABLO_ER_LOGIN_ALREADY_CALLED(%d) @%d", "Sablo_Device_Login",
                      SABLO_ER_LOGIN_ALREADY_CALLED, __LINE__);
            return SABLO_ER_LOGIN_ALREADY_CALLED;
        }
        // The handler is stored before the login, so state changes made during the login already
        // reach it.
        ctx->login_state_handler = handler;
        int rc = Sablo_Device_Login_Inner(ctx);
        SABLO_LOG(SABLO_TRACE, "[%s] return %d", "Sablo_Device_Login", rc);
        return rc;
    });
}

}  // extern "C"
