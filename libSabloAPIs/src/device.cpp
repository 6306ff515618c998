// Creating and deleting device objects, and the bound of command-handler threads.
#include "device_ctx.h"
#include "lan.h"
#include "library.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "yotra_crypto.h"

#include <chrono>
#include <cstring>
#include <new>

namespace {

// The alphabet macro must expand to a string literal of exactly 62 characters, because the
// static_assert also counts its terminating zero; SabloDeriveAuthKey only ever indexes it with a
// value below 62.
const char kAlphabet[] = SABLO_AUTH_KEY_ALPHABET;
static_assert(sizeof kAlphabet == 63, "the auth key alphabet has 62 characters");

// Everything allocated by New is released here, whatever stage New reached.
void freeDevice(device_ctx* ctx) {
    // The forward task is stopped and joined before anything it reads is freed, and stop_requested
    // ends any wait it is in. A null handle means the task was never created or
    // Sablo_Device_Delete has already joined it.
    if (ctx->forward_task) {
        ctx->stop_requested = 1;
        ctx->forward_task_running = 0;
        yotra_platform_JoinTask(ctx->forward_task);
        ctx->forward_task = nullptr;
    }
    // A null data_queue_lock means fillRecord stopped before creating it, so no request was ever
    // queued.
    if (ctx->data_queue_lock) SabloFreeForwardQueue(ctx);
    // Connections first, then a pass of the manager's thread, so that no callback that was already
    // running on a bridge connection still uses the records or the device when they are freed.
    bridge_attr* records[] = {ctx->main_bridge, ctx->slave_bridge, ctx->pending_bridge, ctx->pending_slave_bridge};
    // All four records are handled together: main, slave and both pending redirect records. Each
    // one is reset before the barrier and released only after it.
    for (bridge_attr* attr : records) ResetBridgeAttr(attr);
    SabloManagerBarrier();
    for (bridge_attr* attr : records) ReleaseBridgeAttr(attr);
    ReleaseBridgeErrAttr(ctx->redirect_info);
    // The LAN task is stopped and joined before the LAN state and the receive buffers below are
    // released.
    if (ctx->lan_task) {
        ctx->lan_task_running = 0;
        yotra_platform_JoinTask(ctx->lan_task);
    }
    SabloLanFree(ctx);
    SabloResetResponseBuffer(&ctx->lan_recv_buffer);
    SabloResetResponseBuffer(&ctx->slave_recv_buffer);
    // The record is value-initialised in Sablo_Device_NewBody, so any text that New never reached
    // is still null here.
    for (char* p : {ctx->bind_server_host, ctx->bind_server_port, ctx->udid, ctx->bind_pin_code,
                    ctx->secret_id, ctx->auth_key, ctx->bind_psk, ctx->settings_string,
                    ctx->bridge_ip, ctx->bridge_port})
        yotra_platform_free(p);
    YOTRA_Json_Obj_Release(ctx->profile);
    YOTRA_Json_Obj_Release(ctx->settings);
    // Registered handlers are popped one at a time. When an entry has a release callback, it gets
    // the device and the entry's context before the entry is freed. The list is destroyed once it
    // is empty.
    if (ctx->handler_list) {
        while (auto* e = static_cast<SabloHandlerEntry*>(tlist_pop_front(ctx->handler_list))) {
            if (e->release) e->release(ctx, e->context);
            yotra_platform_free(e);
        }
        tlist_destroy(ctx->handler_list);
    }
    // The locks go last, after every part that takes them has been emptied: the handler list,
    // forward queue, settings and node list.
    yotra_platform_mutex_destroy(ctx->handler_list_lock);
    yotra_platform_mutex_destroy(ctx->data_queue_lock);
    yotra_platform_mutex_destroy(ctx->settings_lock);
    tlist_destroy(ctx->node_list);
    yotra_platform_rwlock_destroy(ctx->node_list_lock);
    // Plain delete matches the nothrow new in Sablo_Device_NewBody and destroys the C++ members:
    // atomics, std::mutex and condition variables.
    delete ctx;
}

// The checks run in a fixed order and the first failure is returned: a null pointer, a UDID not
// exactly SABLO_UDID_LEN long, an empty secret id, an uninitialised library, then an overlong
// profile. The UDID is logged only once its length is known to be right.
int checkArguments(const char* udid, const char* secret_id, const char* profile,
                   Sablo_Command_Handler command, Sablo_Identity_Handler identity, device_ctx** out) {
    if (!udid || !secret_id || !profile || !command || !identity || !out) {
        SABLO_LOG(SABLO_ERROR, "[%s]  return SABLO_ER_INVALID_ARG(%d) @%d", "Sablo_Device_New",
                  SABLO_ER_INVALID_ARG, __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    size_t len = std::strlen(udid);
    if (len != SABLO_UDID_LEN) {
        SABLO_LOG(SABLO_ERROR, "[%s]  invalid udid string length %lu, return SABLO_ER_INVALID_UDID(%d)\n @%d",
                  "Sablo_Device_New", static_cast<unsigned long>(len), SABLO_ER_INVALID_UDID, __LINE__);
        return SABLO_ER_INVALID_UDID;
    }
    // secret_id is known to be non-null here; only emptiness is checked, and its length has no
    // upper bound.
    if (secret_id[0] == '\0') {
        SABLO_LOG(SABLO_ERROR, "[%s] secret_id length:0, return SABLO_ER_INVALID_ARG(%d) @%d",
                  "Sablo_Device_New", SABLO_ER_INVALID_ARG, __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    SABLO_LOG(SABLO_INFO, "[Sablo_Device_New] with UDID %s\n", udid);
    if (libraryState != SABLO_STATE_INITIALIZED) {
        SABLO_LOG(SABLO_ERROR, "[%s]  return SABLO_ER_NOT_INITIALIZE(%d)\n @%d", "Sablo_Device_New",
                  SABLO_ER_NOT_INITIALIZE, __LINE__);
        return SABLO_ER_NOT_INITIALIZE;
    }
    // A profile of exactly SABLO_MAX_PROFILE_LENGTH characters is accepted. Whether it parses as
    // JSON is checked later, in fillRecord.
    if (std::strlen(profile) > SABLO_MAX_PROFILE_LENGTH) {
        SABLO_LOG(SABLO_ERROR,
                  "[%s] Profile length exceeds MAX_PROFILE_LENGTH, return SABLO_ER_INVALID_ARG(%d)\n @%d",
                  "Sablo_Device_New", SABLO_ER_INVALID_ARG, __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    return 0;
}

// Fills a new record stage by stage and returns at the first failure, leaving the partly filled
// record for the caller to release with freeDevice. Returns 0, the error of the failed stage, or
// the result of SabloDeriveAuthKey.
int fillRecord(device_ctx* ctx, const char* udid, const char* secret_id, const char* profile) {
    ctx->main_bridge = CreateBridgeAttr();
    ctx->slave_bridge = CreateBridgeAttr();
    // The redirect records live as long as the device, so that the manager's thread and the
    // forward task never see them come and go; a redirect resets them.
    ctx->pending_bridge = CreateBridgeAttr();
    ctx->pending_slave_bridge = CreateBridgeAttr();
    // All four are checked together, so when one fails the others stay allocated for freeDevice to
    // release.
    if (!ctx->main_bridge || !ctx->slave_bridge || !ctx->pending_bridge || !ctx->pending_slave_bridge) {
        SABLO_LOG(SABLO_ERROR, "[%s] CreateBridgeAttr() fail ,return %d @%d", "Sablo_Device_New",
                  SABLO_ER_MEM_INSUFFICIENT, __LINE__);
        return SABLO_ER_MEM_INSUFFICIENT;
    }
    // Default bound on busy command-handler threads. Sablo_Device_Max_Command_Handler_Thread_Count
    // changes it, and Sablo_Device_Delete sets it to -1.
    ctx->max_handler_threads = 5;
    ctx->udid = yotra_platform_strdup(udid);
    ctx->secret_id = yotra_platform_strdup(secret_id);
    // A profile that does not parse fails New with SABLO_ER_INVALID_ARG rather than a memory
    // error.
    int rc = YOTRA_Json_Obj_Create_From_String(profile, &ctx->profile);
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] YOTRA_Json_Obj_Create_From_String %d, return SABLO_ER_INVALID_ARG(%d) @%d",
                  "Sablo_Device_New", rc, SABLO_ER_INVALID_ARG, __LINE__);
        return SABLO_ER_INVALID_ARG;
    }
    // One byte more than the key, for the terminating zero that SabloDeriveAuthKey writes.
    ctx->auth_key = static_cast<char*>(yotra_platform_malloc(SABLO_AUTH_KEY_LEN + 1));
    // Zero-filled so the bridge address reads as an empty string until one is set.
    // SabloQueueForwardRequest copies these whole buffers into each request.
    ctx->bridge_ip = static_cast<char*>(yotra_platform_calloc(1, SABLO_BRIDGE_IP_LEN));
    ctx->bridge_port = static_cast<char*>(yotra_platform_calloc(1, SABLO_BRIDGE_PORT_LEN));
    ctx->settings = YOTRA_Json_Obj_Create_Object();
    ctx->handler_list_lock = yotra_platform_mutex_create();
    ctx->handler_list = tlist_create();
    ctx->data_queue_lock = yotra_platform_mutex_create();
    ctx->settings_lock = yotra_platform_mutex_create();
    ctx->node_list = tlist_create();
    ctx->node_list_lock = yotra_platform_rwlock_create();
    if (!ctx->udid || !ctx->secret_id || !ctx->auth_key || !ctx->bridge_ip || !ctx->bridge_port ||
        !ctx->settings || !ctx->handler_list_lock || !ctx->handler_list || !ctx->data_queue_lock ||
        !ctx->settings_lock || !ctx->node_list || !ctx->node_list_lock)
        return SABLO_ER_MEM_INSUFFICIENT;
    // The settings start as {"NotificationList": []}, the array that the push-notification
    // commands in forward.cpp edit.
    if (YOTRA_Json_Obj_Add_Sub_Obj(ctx->settings, "NotificationList", YOTRA_Json_Obj_Create_Array()) != 0)
        return SABLO_ER_MEM_INSUFFICIENT;
    return SabloDeriveAuthKey(secret_id, ctx->auth_key);
}

// Starts the forward task, then the LAN task. Each running flag is set before its task is created,
// so the task's loop does not see 0 and exit at once. If the LAN task fails, the forward task is
// already running, and the caller's freeDevice stops and joins it.
int startTasks(device_ctx* ctx) {
    ctx->forward_task_running = 1;
    int rc = yotra_platform_CreateTask(&ctx->forward_task, SabloDataForwardThread, ctx, YOTRA_TASK_JOINABLE);
    if (rc == 0) {
        ctx->lan_task_running = 1;
        rc = yotra_platform_CreateTask(&ctx->lan_task, SabloDeviceLANThread, ctx, YOTRA_TASK_JOINABLE);
    }
    if (rc != 0) {
        SABLO_LOG(SABLO_ERROR, "[%s] yotra_platform_CreateTask()=%d, return SABLO_ER_FAIL_CREATE_THREAD(%d) @%d",
                  "Sablo_Device_New", rc, SABLO_ER_FAIL_CREATE_THREAD, __LINE__);
        return SABLO_ER_FAIL_CREATE_THREAD;
    }
    return 0;
}

}  // namespace

// Hashes the secret id with SHA-256 and maps each of the first SABLO_AUTH_KEY_LEN digest bytes
// onto the alphabet by its remainder mod 62. For example, a byte of 200 gives 200 % 62 = 14, the
// fifteenth character. The same secret id always yields the same key. A null secret id or a hash
// failure returns SABLO_ER_RESOURCE_ERROR and leaves out unwritten.
int SabloDeriveAuthKey(const char* secret_id, char out[SABLO_AUTH_KEY_LEN + 1]) {
    unsigned char digest[YOTRA_SHA256_LEN];
    if (!secret_id || YOTRA3rdSHA256(reinterpret_cast<const unsigned char*>(secret_id),
                                     std::strlen(secret_id), digest) != 0)
        return SABLO_ER_RESOURCE_ERROR;
    for (int i = 0; i < SABLO_AUTH_KEY_LEN; ++i) out[i] = kAlphabet[digest[i] % 62];
    out[SABLO_AUTH_KEY_LEN] = '\0';
    return 0;
}

extern "C" {

// The handlers are stored before fillRecord and startTasks, so both tasks find them set from their
// first pass. *out is written only on success; on any failure the partly built record is freed
// here.
static int Sablo_Device_NewBody(const char* udid, const char* secret_id, const char* profile,
                               Sablo_Command_Handler command_handler,
                               Sablo_Identity_Handler identity_handler,
                               Sablo_Settings_Change_Handler settings_change_handler, device_ctx** out) {
    SABLO_LOG(SABLO_TRACE, "[%s] enter", "Sablo_Device_New");
    int rc = checkArguments(udid, secret_id, profile, command_handler, identity_handler, out);
    if (rc != 0) return rc;
    // nothrow new with value-initialisation starts every pointer and counter at zero, which is how
    // freeDevice tells which stages were never reached.
    device_ctx* ctx = new (std::nothrow) device_ctx{};
    if (!ctx) return SABLO_ER_MEM_INSUFFICIENT;
    ctx->identity_handler = identity_handler;
    ctx->command_handler = command_handler;
    ctx->settings_change_handler = settings_change_handler;
    rc = fillRecord(ctx, udid, secret_id, profile);
    if (rc == 0) rc = startTasks(ctx);
    if (rc != 0) {
        freeDevice(ctx);
        return rc;
    }
    *out = ctx;
    SABLO_LOG(SABLO_TRACE, "[%s] return SABLO_ER_NoERROR", "Sablo_Device_New");
    return 0;
}

SABLO_API int Sablo_Device_New(const char* udid, const char* secret_id, const char* profile,
                               Sablo_Command_Handler command_handler,
                               Sablo_Identity_Handler identity_handler,
                               Sablo_Settings_Change_Handler settings_change_handler, device_ctx** out) {
    // Each public entry runs its body through SabloGuard under its own function name.
    return SabloGuard(__func__, [&] { return Sablo_Device_NewBody(udid, secret_id, profile, command_handler, identity_handler, settings_change_handler, out); });
}

// Shutdown order: stop the forward task so no request is taken or handed out, and free what is
// still queued. Then make every handler thread exit and wait for the count to reach zero, and only
// then free the record. A null ctx or an uninitialised library returns an error and touches
// nothing.
static int Sablo_Device_DeleteBody(device_ctx* ctx) {
    SABLO_LOG(SABLO_TRACE, "[%s] enter", "Sablo_Device_Delete");
    if (libraryState != SABLO_STATE_INITIALIZED) return SABLO_ER_NOT_INITIALIZE;
    if (!ctx) return SABLO_ER_INVALID_ARG;
    ctx->stop_requested = 1;  // ends a query, connect, login or bind wait in progress
    {
        std::lock_guard<std::mutex> g(ctx->wake_lock);
        // The flag is cleared under wake_lock and followed by notify_all. A forward task in
        // SabloWaitForWork or in a full-handler wait therefore cannot check the flag and then
        // sleep past the wake-up.
        ctx->forward_task_running = 0;
        ctx->wake_cv.notify_all();
    }
    yotra_platform_JoinTask(ctx->forward_task);
    ctx->forward_task = nullptr;
    SabloFreeForwardQueue(ctx);
    // A negative bound makes surplusHandler true. Each handler thread then leaves after its
    // current request, and an idle one leaves within kHandlerIdleCheck.
    ctx->max_handler_threads = -1;
    // Waits in 30 ms slices and is woken early by each thread that leaves. A progress line is
    // logged every tenth check, roughly every 300 ms.
    for (int checks = 1; ctx->running_handler_threads.load() > 0; ++checks) {
        if (checks % 10 == 0)
            SABLO_LOG(SABLO_INFO, "[%s]wait command handler thread finish, cnt[%d]", "Sablo_Device_Delete",
                      ctx->running_handler_threads.load());
        std::unique_lock<std::mutex> l(ctx->wake_lock);
        ctx->wake_cv.wait_for(l, std::chrono::milliseconds(30), [ctx] { return ctx->running_handler_threads.load() <= 0; });
    }
    {
        // A handler thread decrements the count while holding wake_lock, and releasing the lock is
        // its last touch of the device. Taking the lock once here ensures that release has
        // happened before freeDevice destroys the mutex.
        std::lock_guard<std::mutex> g(ctx->wake_lock);  // the last handler thread has let go of it
    }
    freeDevice(ctx);
    SABLO_LOG(SABLO_TRACE, "[%s] return SABLO_ER_NoERROR", "Sablo_Device_Delete");
    return 0;
}

SABLO_API int Sablo_Device_Delete(device_ctx* ctx) {
    return SabloGuard(__func__, [&] { return Sablo_Device_DeleteBody(ctx); });
}

// A count of 0 makes SabloTakeForwardRequest run each request on the forward task itself. A
// positive count bounds the busy handler threads; lowering it below the number alive makes the
// surplus ones end at their next idle check. The call is refused once the forward task is not
// running, including while the device is being deleted.
static int Sablo_Device_Max_Command_Handler_Thread_CountBody(device_ctx* ctx, int count) {
    if (libraryState != SABLO_STATE_INITIALIZED) return SABLO_ER_NOT_INITIALIZE;
    if (!ctx || count < 0) return SABLO_ER_INVALID_ARG;
    if (ctx->forward_task_running.load() == 0) return SABLO_ER_DEVICE_NOT_READY;
    if (count == 0)
        SABLO_LOG(SABLO_INFO, "[%s] disable handler task, max_count[%d]->[%d]", "Sablo_Device_Max_Command_Handler_Thread_Count",
                  ctx->max_handler_threads.load(), count);
    else
        SABLO_LOG(SABLO_INFO, "[%s] max_count[%d]->[%d]", "Sablo_Device_Max_Command_Handler_Thread_Count", ctx->max_handler_threads.load(), count);
    ctx->max_handler_threads = count;
    return 0;
}

SABLO_API int Sablo_Device_Max_Command_Handler_Thread_Count(device_ctx* ctx, int count) {
    return SabloGuard(__func__, [&] { return Sablo_Device_Max_Command_Handler_Thread_CountBody(ctx, count); });
}

}  // extern "C"
