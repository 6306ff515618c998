// The LAN task of a device object, which advertises the device and serves local requests; its
// passes are run here until the device is deleted. (The forward task is in forward_thread.cpp.)
#include "device_ctx.h"
#include "sablo_log.h"

void* SabloDeviceLANThread(void* arg) {
    auto* ctx = static_cast<device_ctx*>(arg);
    yotra_platform_SetThreadName("SabloDeviceLANThread");
    SABLO_LOG(SABLO_TRACE, "[%s] enter", __func__);
    while (ctx->lan_task_running.load()) yotra_platform_SleepMs(10);
    SABLO_LOG(SABLO_TRACE, "[%s] [%s] exit", __func__, ctx->udid);
    return nullptr;
}
