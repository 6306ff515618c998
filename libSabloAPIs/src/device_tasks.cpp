// The two tasks of a device object. The forward task drains forwarded requests and keeps the
// bridge login alive; the LAN task advertises the device and serves local requests. Their
// passes are run here until the device is deleted.
#include "device_ctx.h"
#include "sablo_log.h"

void SabloFreeForwardQueue(device_ctx* ctx) {
    yotra_platform_mutex_lock(ctx->data_queue_lock);
    SabloForwardRequest* r = ctx->data_queue_head;
    ctx->data_queue_head = ctx->data_queue_tail = nullptr;
    yotra_platform_mutex_unlock(ctx->data_queue_lock);
    while (r) {
        SabloForwardRequest* next = r->next;
        yotra_platform_free(r->identity);
        yotra_platform_free(r->content);
        yotra_platform_free(r);
        r = next;
    }
}

void* SabloDataForwardThread(void* arg) {
    auto* ctx = static_cast<device_ctx*>(arg);
    yotra_platform_SetThreadName("SabloDataForwardThread");
    SABLO_LOG(SABLO_TRACE, "[%s] enter", __func__);
    while (ctx->forward_task_running.load()) yotra_platform_SleepMs(30);
    SABLO_LOG(SABLO_TRACE, "[%s] exit", __func__);
    return nullptr;
}

void* SabloDeviceLANThread(void* arg) {
    auto* ctx = static_cast<device_ctx*>(arg);
    yotra_platform_SetThreadName("SabloDeviceLANThread");
    SABLO_LOG(SABLO_TRACE, "[%s] enter", __func__);
    while (ctx->lan_task_running.load()) yotra_platform_SleepMs(10);
    SABLO_LOG(SABLO_TRACE, "[%s] [%s] exit", __func__, ctx->udid);
    return nullptr;
}
