// Command forwarding: requests queued from the bridge (or the local listener), the forward task
// that drains them and keeps the login alive, the handler threads, the commands answered inside
// the library, registered and default handlers, and the response.
#include "lan.h"
#include "library.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "sealed.h"
#include "session.h"
#include "settings.h"
#include "yotra_crypto.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Inner JSON of a request: at most this long once opened (the big packet's own limit).
constexpr uint32_t kMaxInnerLength = SABLO_MAX_BIG_PAYLOAD;
// A last will is sent inside every login packet, whose payload holds at most 65,535 bytes.
constexpr size_t kMaxLastWillLength = 32768;

// Releases the JSON object it holds when it goes out of scope. Setting p to null first hands the
// object on without releasing it, as is done with outerContent.
struct JsonOwner {
    YOTRA_Json_Obj* p = nullptr;
    ~JsonOwner() { YOTRA_Json_Obj_Release(p); }
};

// Frees both texts and the request itself; a null request is ignored.
void freeRequest(SabloForwardRequest* r) {
    if (!r) return;
    yotra_platform_free(r->identity);
    yotra_platform_free(r->content);
    yotra_platform_free(r);
}

// "serialNum": decimal text of an unsigned 32-bit number.
bool parseSerial(const char* text, uint32_t* out) {
    // Rejects an empty string and anything longer than 10 characters, the most digits a 32-bit
    // value has. Ten digits can still overflow, so the value is built in 64 bits and checked:
    // "4294967295" passes, "4294967296" fails. Signs and spaces fail; leading zeros pass, so "007"
    // gives 7.
    if (!text[0] || std::strlen(text) > 10) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Only these three statuses have a message. Any other, such as 500 or a status chosen by a
// handler, is sent with an empty statusMsg.
const char* statusMessage(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 421: return "Misdirected Request";
    default: return "";
    }
}

// The opened request: its inner JSON text. Sealed content is opened with the identity's key;
// compressed content must expand to exactly the declared length, and the text must hold no zero
// byte (its length must agree with what was decrypted). 0, or negative after a log line.
int openRequest(device_ctx* ctx, const SabloForwardRequest* r, bool sealed, const char* psk, std::string& json) {
    // When the device is unsealed (see forwardDataHandler), content already holds the inner JSON
    // as plain text.
    if (!sealed) {
        json = r->content;
        return 0;
    }
    // Checked here as well as at queueing, because queueing accepts a missing or zero originalLen.
    // A compressed request must declare a nonzero size within the big-packet limit.
    if (r->compressed && (r->original_len == 0 || r->original_len > kMaxInnerLength)) {
        SABLO_LOG(SABLO_ERROR, "[%s] originalLen %u out of range, dropped @%d", "_ForwardDataHandler", r->original_len,
                  __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    char* text = nullptr;
    // The opened text is allocated by SabloOpenContent and copied into json before it is freed.
    int rc = SabloOpenContent(psk, r->content, r->compressed, r->original_len, &text);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] YOTRA3rdAESDecrypt()=%d, return @%d", "_ForwardDataHandler", rc, __LINE__);
        return rc;
    }
    json = text;
    yotra_platform_free(text);
    (void)ctx;
    return 0;
}

// Handles the commands the library answers itself. handled is set first and cleared only when no
// name matches; the return value is then 0 and is not a status. Each match returns an HTTP-like
// status. Only getProfile, queryPushNotificationService (through the settings code) and getNodes
// set response. The settings commands' changed output is not used here.
int innerCommand(device_ctx* ctx, const char* identity, const char* func, YOTRA_Json_Obj* args,
                 YOTRA_Json_Obj** response, bool* handled) {
    *handled = true;
    int changed = 0;
    if (std::strcmp(func, "bindSuccess") == 0) {
        SABLO_LOG(SABLO_INFO, "identity [%s] bindSuccess", identity);
        // Marks the device as bound; the request always gets 200.
        ctx->bound = 1;
        return 200;
    }
    if (std::strcmp(func, "getProfile") == 0) {
        SABLO_LOG(SABLO_INFO, "identity [%s] getProfile", identity);
        int rc = YOTRA_Json_Obj_Clone_Obj(ctx->profile, response);
        if (rc != 0) SABLO_LOG(SABLO_ERROR, "[%s] YOTRA_Json_Obj_Clone_Obj: %d @%d", __func__, rc, __LINE__);
        return rc == 0 ? 200 : 500;
    }
    if (std::strcmp(func, "addPushNotificationService") == 0 || std::strcmp(func, "delPushNotificationService") == 0) {
        // The two names differ from their first letter on, so an 'a' selects add.
        const bool add = func[0] == 'a';
        SABLO_LOG(SABLO_INFO, add ? "identity [%s] addPushNotificationService" : "identity [%s] delPushNotificationService",
                  identity);
        if (!args) {
            SABLO_LOG(SABLO_ERROR, "[%s] %s: null args @%d", __func__, func, __LINE__);
            return 400;
        }
        return add ? SabloSettingsAppendCommand(ctx, args, &changed) : SabloSettingsDeleteCommand(ctx, args, &changed);
    }
    if (std::strcmp(func, "queryPushNotificationService") == 0) {
        SABLO_LOG(SABLO_INFO, "identity [%s] queryPushNotificationService", identity);
        return SabloSettingsQueryCommand(ctx, response);
    }
    if (std::strcmp(func, "setLastWill") == 0) {
        SABLO_LOG(SABLO_INFO, "identity [%s] %s", identity, func);
        if (!args) {
            SABLO_LOG(SABLO_WARN, "request without args");
            return 400;
        }
        const char* text = YOTRA_Json_Obj_To_String(args);
        // The limit applies to the serialised args. Over 32768 characters, or a failed
        // serialisation, gives 400 and leaves the last will unchanged.
        if (!text || std::strlen(text) > kMaxLastWillLength) {
            SABLO_LOG(SABLO_WARN, "add last will error[%d]", SABLO_ER_MESSAGE_TOO_LARGE);
            return 400;
        }
        return SabloSettingsSetLastWill(ctx, args, &changed);
    }
    if (std::strcmp(func, "forwardCommand") == 0) {
        SABLO_LOG(SABLO_INFO, "identity [%s] %s", identity, func);
        YOTRA_Json_Obj* command = nullptr;
        const char* udid = nullptr;
        const char* name = nullptr;
        // The shape {"udid": text, "command": {"func": text, ...}} is checked, so malformed input
        // gets 400 rather than 421. The values themselves are not used.
        if (!args || YOTRA_Json_Obj_Get_Sub_Obj_String(args, "udid", &udid) != 0 ||
            YOTRA_Json_Obj_Get_Sub_Obj(args, "command", &command) != 0 ||
            YOTRA_Json_Obj_Get_Type(command) != YOTRA_JSON_OBJECT ||
            YOTRA_Json_Obj_Get_Sub_Obj_String(command, "func", &name) != 0) {
            SABLO_LOG(SABLO_WARN, "[%s] return 400 @%d", __func__, __LINE__);
            return 400;
        }
        // This library keeps no sub-device nodes (they come with the app-side interfaces): no
        // node matches.
        return 421;
    }
    if (std::strcmp(func, "getNodes") == 0) {
        SABLO_LOG(SABLO_INFO, "identity [%s] %s", identity, func);
        // Always answers {"nodes": []}, or 500 if either object cannot be built.
        YOTRA_Json_Obj* obj = YOTRA_Json_Obj_Create_Object();
        if (!obj || YOTRA_Json_Obj_Add_Sub_Obj(obj, "nodes", YOTRA_Json_Obj_Create_Array()) != 0) {
            YOTRA_Json_Obj_Release(obj);
            return 500;
        }
        *response = obj;
        return 200;
    }
    *handled = false;
    return 0;
}

// A registered handler of the name, copied under the list's lock (NULL handler when none).
SabloHandlerEntry findHandler(device_ctx* ctx, const char* func) {
    // Copies the first entry with the name while holding handler_list_lock. The handler is then
    // called after the lock is released, from a copy that a concurrent removal cannot free. A
    // zeroed entry, with a null handler, means no match.
    SabloHandlerEntry found{};
    yotra_platform_mutex_lock(ctx->handler_list_lock);
    for (tlist_node* n = tlist_first(ctx->handler_list); n; n = tlist_next(n)) {
        auto* e = static_cast<SabloHandlerEntry*>(tlist_data(n));
        if (std::strcmp(e->func, func) == 0) {
            found = *e;
            break;
        }
    }
    yotra_platform_mutex_unlock(ctx->handler_list_lock);
    return found;
}

// Runs a command the library does not answer itself. A registered handler of that name goes first.
// The default command_handler runs when none is registered or the registered one leaves handled at
// 0; with neither, the status is 400. local reaches the registered handler as 1 for a request from
// a local connection.
int hostCommand(device_ctx* ctx, const char* identity, const char* func, YOTRA_Json_Obj* args, bool local,
                YOTRA_Json_Obj** response, YOTRA_Json_Obj** extra) {
    SabloHandlerEntry entry = findHandler(ctx, func);
    int handled = 0;
    int status = 400;
    if (entry.handler) {
        status = entry.handler(ctx, identity, func, args, response, &handled, local ? 1 : 0, entry.context);
        // Only a readyToConnect that was handled with status 200 is reshaped; any other response
        // goes out as it is.
        if (handled && std::strcmp(func, "readyToConnect") == 0 && status == 200) {
            // The response becomes the text of its "uid"; the rest goes out as "extra-content".
            const char* uid = nullptr;
            // The uid text is copied into a new string before the key is removed, because uid
            // points into that object. Example: {"uid":"u1","port":9} becomes content "u1" with
            // extra-content {"port":9}. A response without a uid is left unchanged.
            if (*response && YOTRA_Json_Obj_Get_Sub_Obj_String(*response, "uid", &uid) == 0) {
                YOTRA_Json_Obj* text = YOTRA_Json_Obj_Create_String(uid);
                YOTRA_Json_Obj_Remove_Sub_Obj(*response, "uid");
                *extra = *response;
                *response = text;
            }
        } else if (handled && std::strcmp(func, "startWebRtcStreams") == 0) {
            // startWebRtcStreams also asks the default handler, and its status replaces the
            // registered one's. Its object, or an empty one, gets the registered handler's
            // response under "setupConnectionResult".
            YOTRA_Json_Obj* made = YOTRA_Json_Obj_Create_Object();
            YOTRA_Json_Obj* combined = made;
            if (ctx->command_handler) status = ctx->command_handler(ctx, identity, func, args, &combined);
            // A default handler may fill the object or answer with one of its own in its place.
            if (combined != made) YOTRA_Json_Obj_Release(made);
            if (!combined) combined = YOTRA_Json_Obj_Create_Object();
            YOTRA_Json_Obj_Add_Sub_Obj(combined, "setupConnectionResult", *response);
            *response = combined;
        }
    }
    if (!handled) {
        // A registered handler that did not handle the request may still have set a response; it
        // is dropped before the default handler fills its own.
        YOTRA_Json_Obj_Release(*response);
        *response = nullptr;
        status = ctx->command_handler ? ctx->command_handler(ctx, identity, func, args, response) : 400;
    }
    return status;
}

// Picks the packet form. Uncompressed text uses the 16-bit data-forward packet when it is short or
// when the peer's last packet version is below 3; everything else uses the big packet with a
// 32-bit length. Example: version 2 and 70,000 bytes take the short form and fail with
// SABLO_ER_MESSAGE_TOO_LARGE, while version 3 takes the big form.
int sendPacket(device_ctx* ctx, TConnection* conn, const std::string& text, bool compressed) {
    unsigned char* packet = nullptr;
    int64_t size;
    if (!compressed && (text.size() < SABLO_OLD_PEER_MAX_CONTENT || ctx->last_packet_version.load() < 3)) {
        if (text.size() > 0xFFFF) return SABLO_ER_MESSAGE_TOO_LARGE;  // never sent truncated
        size = GenSabloPacket(PROTOCOL_TYPE_DATA_FORWARD_R, text.data(), static_cast<uint16_t>(text.size()), &packet);
    } else {
        size = GenBigSabloPacket(PROTOCOL_TYPE_BIG_DATA_FORWARD_R, text.data(), static_cast<uint32_t>(text.size()),
                                 &packet);
    }
    if (size < 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] GenSabloPacket()=%d, return @%d", "SabloDeviceSendResponse", static_cast<int>(size),
                  __LINE__);
        return static_cast<int>(size);
    }
    int rc;
    // A request that came on a local connection is answered there and all others go to the main
    // bridge. The packet buffer is freed either way.
    if (conn) {
        rc = SabloLanSendResponse(ctx, conn, packet, static_cast<size_t>(size));  // on its own connection
    } else {
        rc = SendMsgToBridge(ctx->main_bridge, packet, static_cast<size_t>(size));
        if (rc != 0) SABLO_LOG(SABLO_ERROR, "[%s] SendMsgToBridge error(%d) @%d", "SabloDeviceSendResponse", rc, __LINE__);
    }
    yotra_platform_free(packet);
    return rc;
}

// Builds {"statusCode", "statusMsg", "content", "extra-content"} and passes its text to
// GenContentJson to be sealed and perhaps compressed. The result is wrapped with identity,
// serialNum, compressed and, when compressed, originalLen, and then sent.
int SabloDeviceSendResponse(device_ctx* ctx, TConnection* conn, const char* identity, uint32_t serial, int status,
                            YOTRA_Json_Obj* content, YOTRA_Json_Obj* extra, bool sealed, const char* psk) {
    JsonOwner inner{YOTRA_Json_Obj_Create_Object()};
    if (!inner.p) return SABLO_ER_MEM_INSUFFICIENT;
    YOTRA_Json_Obj_Add_Sub_Obj(inner.p, "statusCode", YOTRA_Json_Obj_Create_Int(status));
    YOTRA_Json_Obj_Add_Sub_Obj(inner.p, "statusMsg", YOTRA_Json_Obj_Create_String(statusMessage(status)));
    YOTRA_Json_Obj_Add_Sub_Obj(inner.p, "content", content);
    YOTRA_Json_Obj_Add_Sub_Obj(inner.p, "extra-content", extra);
    const char* innerText = YOTRA_Json_Obj_To_String(inner.p);
    if (!innerText) return SABLO_ER_MEM_INSUFFICIENT;
    // Sealed responses are logged without their text.
    SABLO_LOG(SABLO_INFO, "device_resp_str[%s]", sealed ? "(sealed)" : innerText);
    JsonOwner outerContent;
    int compressed = 0;
    int rc = GenContentJson(psk, innerText, &outerContent.p, sealed ? 1 : 0, &compressed, ctx->last_packet_version.load());
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] GenContentJson()=%d, return @%d", __func__, rc, __LINE__);
        return rc;
    }
    JsonOwner outer{YOTRA_Json_Obj_Create_Object()};
    if (!outer.p) return SABLO_ER_MEM_INSUFFICIENT;
    YOTRA_Json_Obj_Add_Sub_Obj(outer.p, "identity", YOTRA_Json_Obj_Create_String(identity));
    // serial is 0 when the request had no serialNum or gave "0", and then the response carries
    // none.
    if (serial != 0)
        YOTRA_Json_Obj_Add_Sub_Obj(outer.p, "serialNum", YOTRA_Json_Obj_Create_String(std::to_string(serial).c_str()));
    YOTRA_Json_Obj_Add_Sub_Obj(outer.p, "content", outerContent.p);
    // The outer object now holds the content, so its owner must not release it as well.
    outerContent.p = nullptr;
    YOTRA_Json_Obj_Add_Sub_Obj(outer.p, "compressed", YOTRA_Json_Obj_Create_Bool(compressed));
    // originalLen is the inner text's length before compression, the exact size the receiver's
    // opening expands back to.
    if (compressed)
        YOTRA_Json_Obj_Add_Sub_Obj(outer.p, "originalLen",
                                   YOTRA_Json_Obj_Create_Int(static_cast<int64_t>(std::strlen(innerText))));
    const char* text = YOTRA_Json_Obj_To_String(outer.p);
    if (!text) return SABLO_ER_MEM_INSUFFICIENT;
    return sendPacket(ctx, conn, text, compressed != 0);
}

// _ForwardDataHandler: opens, runs and answers one request. Nothing is sent back for a request
// that cannot be opened or parsed.
void forwardDataHandler(device_ctx* ctx, const SabloForwardRequest* r) {
    // The device is unsealed when IsUDIDForMqtt accepts its UDID. Every other device seals both
    // ways with the psk that the identity handler gives for the requester.
    const bool sealed = !IsUDIDForMqtt(ctx->udid);
    char psk[SABLO_MAX_PSK_LENGTH + 1] = {};
    if (sealed) {
        ctx->identity_handler(ctx, r->identity, psk, sizeof psk);
        // Terminated at the last byte in case the handler filled the whole buffer without one.
        psk[SABLO_MAX_PSK_LENGTH] = '\0';
    }
    std::string json;
    // A request that cannot be opened or parsed, or that lacks func, is dropped after its log
    // line, and the sender gets no answer.
    if (openRequest(ctx, r, sealed, psk, json) != 0) return;
    JsonOwner request;
    int rc = YOTRA_Json_Obj_Create_From_Buffer(json.data(), json.size(), &request.p);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] YOTRA_Json_Obj_Create_From_String()=%d, return @%d", "_ForwardDataHandler", rc,
                  __LINE__);
        return;
    }
    const char* func = nullptr;
    rc = YOTRA_Json_Obj_Get_Sub_Obj_String(request.p, "func", &func);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] missing func, YOTRA_Json_Obj_Get_Sub_Obj_String()=%d, return @%d",
                  "_ForwardDataHandler", rc, __LINE__);
        return;
    }
    YOTRA_Json_Obj* args = nullptr;
    // args is optional. When it is absent the commands get null, and some of them answer 400.
    YOTRA_Json_Obj_Get_Sub_Obj(request.p, "args", &args);
    SABLO_LOG(SABLO_INFO, "_ForwardDataHandler: %s\n", func);
    YOTRA_Json_Obj* response = nullptr;
    YOTRA_Json_Obj* extra = nullptr;
    bool handled = false;
    int status = innerCommand(ctx, r->identity, func, args, &response, &handled);
    // A non-null r->connection marks a request from the local listener.
    if (!handled) status = hostCommand(ctx, r->identity, func, args, r->connection != nullptr, &response, &extra);
    SabloDeviceSendResponse(ctx, r->connection, r->identity, r->serial, status, response, extra, sealed, psk);
    // The key is cleared from the stack once the response has been sent.
    std::memset(psk, 0, sizeof psk);
}

// Handler threads. One is started when a request finds no idle one and fewer than the bound are
// busy; after its request it waits for the next one handed to it, and ends when it has been idle
// for kHandlerIdleMs, when the bound has dropped below the threads alive, or when the device goes.
// Starting a thread per request would cost more than a short request itself.
constexpr auto kHandlerIdleMs = std::chrono::milliseconds(60000);
// Idle threads look at the device's state at least this often (the forward task also wakes them
// when it ends).
constexpr auto kHandlerIdleCheck = std::chrono::milliseconds(250);

// Heap block that hands ctx and the first request to a new thread, which frees it at once.
struct HandlerThreadArg {
    device_ctx* ctx;
    SabloForwardRequest* request;
};

// Threads alive minus those waiting for a hand-over, read under wake_lock, which guards
// idle_handler_threads. Example: 3 running with 1 idle gives 2 busy.
int32_t busyHandlers(const device_ctx* ctx) { return ctx->running_handler_threads.load() - ctx->idle_handler_threads; }

// Hands a request to an idle handler thread; the caller holds wake_lock, has seen one idle, and
// wakes handler_cv once it has let go of the lock (so that the woken thread does not wait for it).
void handOver(device_ctx* ctx, SabloForwardRequest* r) {
    // Pushes onto the front, and a woken thread takes whatever is at the head, so with two
    // hand-overs pending the later one is taken first. Decrementing idle here keeps one thread
    // from being counted for two requests.
    r->next = ctx->handoff_head;
    ctx->handoff_head = r;
    --ctx->idle_handler_threads;
}

void runRequest(device_ctx* ctx, SabloForwardRequest* r) {
    // The request is freed here once the guarded handler call has returned.
    SabloGuardVoid("SabloDataHandlerThread", [&] { forwardDataHandler(ctx, r); });
    freeRequest(r);
}

// More handler threads alive than the bound allows (0: requests run on the forward task).
bool surplusHandler(const device_ctx* ctx) {
    // Example: a bound of 2 with 3 threads alive is a surplus, so one thread leaves when next
    // idle. A bound of 0, or the -1 set by Sablo_Device_Delete, makes every thread surplus.
    const int32_t bound = ctx->max_handler_threads.load();
    return bound <= 0 || ctx->running_handler_threads.load() > bound;
}

// Waits idle for a request handed over. NULL when the thread is to end: it is then no longer
// counted, and the caller lets go of wake_lock as its last touch of the device. Holds wake_lock.
SabloForwardRequest* awaitHandOver(device_ctx* ctx, std::unique_lock<std::mutex>& l) {
    // Each leaving thread wakes wake_cv. Both Sablo_Device_Delete's wait for zero threads and the
    // forward task's wait for a free thread watch it.
    const auto leave = [ctx] {
        --ctx->running_handler_threads;
        ctx->wake_cv.notify_all();
        return nullptr;
    };
    // Checked before the thread counts itself idle, so a stopping device or a lowered bound ends
    // it straight after its request.
    if (!ctx->forward_task_running.load() || surplusHandler(ctx)) return leave();
    ++ctx->idle_handler_threads;
    ctx->wake_cv.notify_all();  // the forward task may have requests waiting for a free thread
    auto idleSince = std::chrono::steady_clock::now();
    for (;;) {
        // A handed-over request is taken before the stop checks, so it still runs if the device
        // started stopping in the meantime.
        if (SabloForwardRequest* r = ctx->handoff_head) {
            ctx->handoff_head = r->next;  // its hand-over already took this thread off the idle count
            return r;
        }
        if (!ctx->forward_task_running.load() || surplusHandler(ctx) ||
            std::chrono::steady_clock::now() - idleSince >= kHandlerIdleMs)
            break;
        // Waits in 250 ms slices rather than relying on notifications alone, so a lowered bound or
        // a stopped forward task is noticed within that time.
        ctx->handler_cv.wait_for(l, kHandlerIdleCheck);
    }
    // No hand-over is pending, so no hand-over counted on this thread.
    --ctx->idle_handler_threads;
    return leave();
}

// Runs its first request, then alternates between waiting for a hand-over and running it. l is
// released at the end of each pass, after awaitHandOver has either produced the next request or
// let the thread go.
void* handlerThread(void* p) {
    auto* a = static_cast<HandlerThreadArg*>(p);
    device_ctx* ctx = a->ctx;
    SabloForwardRequest* r = a->request;
    yotra_platform_free(a);
    yotra_platform_SetThreadName("SabloDataHandlerThread");
    while (r) {
        runRequest(ctx, r);
        std::unique_lock<std::mutex> l(ctx->wake_lock);
        r = awaitHandOver(ctx, l);
    }
    return nullptr;
}

// Starts a handler thread for the request; the caller holds wake_lock.
void startHandlerThread(device_ctx* ctx, SabloForwardRequest* r) {
    // Called from SabloTakeForwardRequest with wake_lock held. If the allocation or the task
    // fails, the request is freed and its sender gets no answer.
    auto* a = static_cast<HandlerThreadArg*>(yotra_platform_malloc(sizeof(HandlerThreadArg)));
    if (!a) {
        SABLO_LOG(SABLO_ERROR, "[%s] [%s] alloc failed, ignored @%d", "SabloDataForwardThread", r->identity, __LINE__);
        freeRequest(r);
        return;
    }
    *a = HandlerThreadArg{ctx, r};
    // Counted before the task starts, so the new thread counts as busy from the moment it exists
    // and its own leave has a count to take back.
    ++ctx->running_handler_threads;
    // The thread is detached and no handle is kept; Sablo_Device_Delete waits on
    // running_handler_threads instead of joining.
    int rc = yotra_platform_CreateTask(nullptr, handlerThread, a, YOTRA_TASK_DETACHED);
    if (rc != 0) {
        --ctx->running_handler_threads;
        SABLO_LOG(SABLO_ERROR, "[%s] [%s] create task failed[%d], ignored @%d", "SabloDataForwardThread", r->identity,
                  rc, __LINE__);
        freeRequest(r);
        yotra_platform_free(a);
    }
}

// A request from a local connection never counts. A bridge request counts when the address copied
// into it at queueing no longer matches the device's current bridge address.
bool fromOtherBridge(device_ctx* ctx, const SabloForwardRequest* r) {
    return !r->connection &&
           (std::strcmp(r->bridge_ip, ctx->bridge_ip) != 0 || std::strcmp(r->bridge_port, ctx->bridge_port) != 0);
}

// Takes the oldest request. The bridge comparison is made under data_queue_lock, the same lock
// under which SabloQueueForwardRequest copies the address.
SabloForwardRequest* popRequest(device_ctx* ctx, bool* otherBridge) {
    yotra_platform_mutex_lock(ctx->data_queue_lock);
    SabloForwardRequest* r = ctx->data_queue_head;
    if (r) {
        ctx->data_queue_head = r->next;
        if (!ctx->data_queue_head) ctx->data_queue_tail = nullptr;
        *otherBridge = fromOtherBridge(ctx, r);
    }
    yotra_platform_mutex_unlock(ctx->data_queue_lock);
    return r;
}

}  // namespace

// Parses one forward packet's JSON payload into a request, then queues it or hands it straight to
// an idle handler thread. identity, of bounded length, and content are required. serialNum is
// optional but must be valid when present, and compressed and originalLen are read only from big
// packets. Nothing is queued on failure.
int SabloQueueForwardRequest(device_ctx* ctx, uint8_t type, const unsigned char* payload, uint32_t len,
                             TConnection* conn) {
    JsonOwner obj;
    int rc = YOTRA_Json_Obj_Create_From_Buffer(reinterpret_cast<const char*>(payload), len, &obj.p);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] YOTRA_Json_Obj_Create_From_String() = %d, return @%d", __func__, rc, __LINE__);
        return rc;
    }
    const char* identity = nullptr;
    const char* content = nullptr;
    if (YOTRA_Json_Obj_Get_Sub_Obj_String(obj.p, "identity", &identity) != 0 ||
        std::strlen(identity) > SABLO_MAX_REQUEST_IDENTITY_LENGTH) {
        SABLO_LOG(SABLO_ERROR, "[%s]  parsing identity error!! @%d", __func__, __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    if (YOTRA_Json_Obj_Get_Sub_Obj_String(obj.p, "content", &content) != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s]  parsing content error!! @%d", __func__, __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    uint32_t serial = 0;
    const char* serialText = nullptr;
    rc = YOTRA_Json_Obj_Get_Sub_Obj_String(obj.p, "serialNum", &serialText);
    if (rc == YOTRA_ER_JSON_NO_KEY) {
        SABLO_LOG(SABLO_TRACE, "[%s]  serialNum not exist, version = %02x @%d", __func__, SABLO_PACKET_VERSION, __LINE__);
    } else if (rc != 0 || !parseSerial(serialText, &serial)) {
        SABLO_LOG(SABLO_ERROR, "[%s]  parsing content error!! @%d", __func__, __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    int compressed = 0;
    int64_t originalLen = 0;
    if (type == PROTOCOL_TYPE_BIG_DATA_FORWARD) {
        rc = YOTRA_Json_Obj_Get_Sub_Obj_Bool(obj.p, "compressed", &compressed);
        if (rc == YOTRA_ER_JSON_NO_KEY) SABLO_LOG(SABLO_TRACE, "[%s]  compressed does not exist @%d", __func__, __LINE__);
        else if (rc != 0) return SABLO_ER_INVALID_ARG;
        rc = YOTRA_Json_Obj_Get_Sub_Obj_Int(obj.p, "originalLen", &originalLen);
        if (rc == YOTRA_ER_JSON_NO_KEY) SABLO_LOG(SABLO_TRACE, "[%s]  original_size does not exist @%d", __func__, __LINE__);
        else if (rc != 0 || originalLen < 0 || originalLen > kMaxInnerLength) {
            SABLO_LOG(SABLO_ERROR, "[%s]  parsing content error!! @%d", __func__, __LINE__);
            return SABLO_ER_INVALID_ARG;
        }
    }
    auto* r = static_cast<SabloForwardRequest*>(yotra_platform_calloc(1, sizeof(SabloForwardRequest)));
    if (r) {
        // The texts are copied because obj and its strings are released when this function
        // returns.
        r->identity = yotra_platform_strdup(identity);
        r->content = yotra_platform_strdup(content);
    }
    if (!r || !r->identity || !r->content) {
        SABLO_LOG(SABLO_ERROR, "[%s] error NewNode is null, return @%d", __func__, __LINE__);
        freeRequest(r);
        return SABLO_ER_MEM_INSUFFICIENT;
    }
    r->serial = serial;
    r->compressed = compressed;
    // originalLen is within 0..kMaxInnerLength here, so narrowing it keeps its value.
    r->original_len = static_cast<uint32_t>(originalLen);
    r->connection = conn;
    // Lock order: wake_lock before data_queue_lock. A request that finds nothing queued before it
    // and a handler thread idle goes to that thread at once; otherwise the forward task takes it.
    bool handOff;
    {
        std::lock_guard<std::mutex> g(ctx->wake_lock);
        // Example: a bound of 5 with 5 threads alive, 1 of them idle, gives 4 busy, so the request
        // may go direct.
        const bool direct = ctx->idle_handler_threads > 0 && ctx->max_handler_threads.load() > 0 &&
                            busyHandlers(ctx) < ctx->max_handler_threads.load();
        yotra_platform_mutex_lock(ctx->data_queue_lock);
        std::memcpy(r->bridge_ip, ctx->bridge_ip, SABLO_BRIDGE_IP_LEN);
        std::memcpy(r->bridge_port, ctx->bridge_port, SABLO_BRIDGE_PORT_LEN);
        // Handing off only when nothing is queued keeps requests in order: a new request never
        // overtakes queued ones that the forward task has yet to take.
        handOff = direct && !ctx->data_queue_head;
        if (!handOff) {
            (ctx->data_queue_tail ? ctx->data_queue_tail->next : ctx->data_queue_head) = r;
            ctx->data_queue_tail = r;
        }
        yotra_platform_mutex_unlock(ctx->data_queue_lock);
        if (handOff) handOver(ctx, r);
    }
    // Notified after wake_lock is released. One idle thread is enough for one hand-over, while
    // both the forward task and Sablo_Device_Delete may be waiting on wake_cv.
    if (handOff) ctx->handler_cv.notify_one();
    else ctx->wake_cv.notify_all();
    return 0;
}

// Marks queued bridge requests so the forward task drops them when taken. Requests from local
// connections stay valid, and requests already handed to a thread are not affected.
void SabloInvalidateBridgeRequests(device_ctx* ctx) {
    yotra_platform_mutex_lock(ctx->data_queue_lock);
    for (SabloForwardRequest* r = ctx->data_queue_head; r; r = r->next)
        if (!r->connection) r->invalid = 1;
    yotra_platform_mutex_unlock(ctx->data_queue_lock);
}

bool SabloForwardQueueEmpty(device_ctx* ctx) {
    yotra_platform_mutex_lock(ctx->data_queue_lock);
    const bool empty = ctx->data_queue_head == nullptr;
    yotra_platform_mutex_unlock(ctx->data_queue_lock);
    return empty;
}

// The predicate is checked under wake_lock before sleeping, and requests are appended under the
// same lock. Work queued before the wait is therefore never slept past; otherwise the call waits
// up to ms.
void SabloWaitForWork(device_ctx* ctx, unsigned ms) {
    std::unique_lock<std::mutex> l(ctx->wake_lock);
    ctx->wake_cv.wait_for(l, std::chrono::milliseconds(ms), [ctx] {
        return !ctx->forward_task_running.load() || !SabloForwardQueueEmpty(ctx);
    });
}

// One step of the forward task. With a bound of 0 it pops and runs one request on the calling
// thread. Otherwise it either waits up to 30 ms for a busy thread to finish without taking
// anything, or pops one request and gives it to an idle thread or a new one. Invalid requests and
// requests from another bridge are dropped unanswered.
void SabloTakeForwardRequest(device_ctx* ctx) {
    const int32_t bound = ctx->max_handler_threads.load();
    bool otherBridge = false;
    if (bound == 0) {
        SabloForwardRequest* r = popRequest(ctx, &otherBridge);
        if (!r) return;
        if (otherBridge) r->invalid = 1;
        if (!r->invalid) SabloGuardVoid("SabloDataForwardThread", [&] { forwardDataHandler(ctx, r); });
        else SABLO_LOG(SABLO_INFO, "SabloDataForwardThread node ignored");
        freeRequest(r);
        return;
    }
    std::unique_lock<std::mutex> l(ctx->wake_lock);
    if (busyHandlers(ctx) >= bound) {
        // Logs the 1st, 11th, 21st and so on of a run of refusals; the count restarts when a
        // request is taken.
        if (ctx->full_refusals++ % 10 == 0)
            SABLO_LOG(SABLO_WARN, "[%s] sablo data handler task is full[%d][%d]", "SabloDataForwardThread", bound,
                      busyHandlers(ctx));
        ctx->wake_cv.wait_for(l, std::chrono::milliseconds(30), [ctx, bound] {
            return !ctx->forward_task_running.load() || busyHandlers(ctx) < bound;
        });
        return;
    }
    ctx->full_refusals = 0;
    SabloForwardRequest* r = popRequest(ctx, &otherBridge);
    if (!r) return;
    if (otherBridge) {
        SABLO_LOG(SABLO_WARN, "[%s] sablo data from unknow bridge[%s:%s], ignored", "SabloDataForwardThread",
                  r->bridge_ip, r->bridge_port);
        r->invalid = 1;
    }
    if (r->invalid) {
        SABLO_LOG(SABLO_INFO, "[%s] invalid data, ignored", "SabloDataForwardThread");
        freeRequest(r);
        return;
    }
    // The thread is started with wake_lock still held, as startHandlerThread expects.
    if (ctx->idle_handler_threads == 0) return startHandlerThread(ctx, r);
    handOver(ctx, r);
    // Unlocked before notifying, so the woken thread does not block on wake_lock straight away.
    l.unlock();
    ctx->handler_cv.notify_one();
}

void SabloWakeIdleHandlers(device_ctx* ctx) {
    // Notified under wake_lock, so an idle thread that is between its checks and its wait cannot
    // miss it. The woken threads then recheck the device's state.
    std::lock_guard<std::mutex> g(ctx->wake_lock);
    ctx->handler_cv.notify_all();
}

// Detaches the whole list under the lock and frees the requests outside it.
void SabloFreeForwardQueue(device_ctx* ctx) {
    yotra_platform_mutex_lock(ctx->data_queue_lock);
    SabloForwardRequest* r = ctx->data_queue_head;
    ctx->data_queue_head = ctx->data_queue_tail = nullptr;
    yotra_platform_mutex_unlock(ctx->data_queue_lock);
    while (r) {
        SabloForwardRequest* next = r->next;
        freeRequest(r);
        r = next;
    }
}

extern "C" {

// Adds, replaces or removes the handler for one command name, and names stay unique in the list. A
// null handler removes an existing entry and otherwise does nothing. A non-null handler replaces
// the handler and context of an existing entry, or appends a new one. Names must be 1 to
// SABLO_MAX_FUNC_NAME_LENGTH characters long.
SABLO_API int Sablo_Device_Regist_Command_Handler(device_ctx* ctx, const char* func,
                                                  Sablo_Registered_Command_Handler handler, void* context) {
    return SabloGuard(__func__, [&] {
        if (libraryState != SABLO_STATE_INITIALIZED) return SABLO_ER_NOT_INITIALIZE;
        if (!ctx || !func || !func[0] || std::strlen(func) > SABLO_MAX_FUNC_NAME_LENGTH) return SABLO_ER_INVALID_ARG;
        yotra_platform_mutex_lock(ctx->handler_list_lock);
        int rc = 0;
        tlist_node* n = tlist_first(ctx->handler_list);
        for (; n; n = tlist_next(n))
            if (std::strcmp(static_cast<SabloHandlerEntry*>(tlist_data(n))->func, func) == 0) break;
        if (n) {
            auto* e = static_cast<SabloHandlerEntry*>(tlist_data(n));
            e->context = context;
            if (!handler) {
                SABLO_LOG(SABLO_INFO, "[%s] remove upper layer cmd handler[%s]", __func__, func);
                tlist_erase(ctx->handler_list, n);
                yotra_platform_free(e);
            } else {
                SABLO_LOG(SABLO_INFO, "[%s] update upper layer cmd handler[%s]", __func__, func);
                e->handler = handler;
            }
        } else if (handler) {
            SABLO_LOG(SABLO_INFO, "[%s] add upper layer cmd handler[%s]", __func__, func);
            auto* e = static_cast<SabloHandlerEntry*>(yotra_platform_calloc(1, sizeof(SabloHandlerEntry)));
            // If the push fails, the unlinked entry is freed, the list is unchanged and
            // SABLO_ER_MEM_INSUFFICIENT is returned.
            if (!e || tlist_push_back(ctx->handler_list, e) != 0) {
                yotra_platform_free(e);
                rc = SABLO_ER_MEM_INSUFFICIENT;
            } else {
                // Copies the terminating zero as well; the length was checked above, so it fits in
                // func.
                std::memcpy(e->func, func, std::strlen(func) + 1);
                e->handler = handler;
                e->context = context;
            }
        } else {
            SABLO_LOG(SABLO_INFO, "[%s] do nothing", __func__);
        }
        yotra_platform_mutex_unlock(ctx->handler_list_lock);
        return rc;
    });
}

}  // extern "C"
