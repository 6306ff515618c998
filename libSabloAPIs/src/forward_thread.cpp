// The forward task of a device: logs in again after a loss (with jittered back-off), follows
// redirects, keeps the login alive, sends the last will when asked, and drains forwarded requests.
// Every wait measures its time on the utility library's clock and ends when the device is deleted.
#include "sablo_guard.h"
#include "sablo_log.h"
#include "session.h"

namespace {

int32_t drawJitter() { return static_cast<int32_t>(yotra_platform_Rand() % 6000) - 3000; }

bool rejectedForGood(int rc) { return rc == SABLO_ER_SERVER_CODE_4003 || rc == SABLO_ER_INVALID_UDID; }

enum class Pass { Next, Continue, End };

// A lost session: logs in again. Next when the pass may go on, Continue after a back-off.
Pass relogin(device_ctx* ctx, int32_t& jitter) {
    SabloInvalidateBridgeRequests(ctx);
    const int rc = Sablo_Device_Login_Inner(ctx);
    SABLO_LOG(SABLO_NOTICE, "Sablo_Device_Login_Inner ret[%d]", rc);
    if (rc == 0) return Pass::Next;
    if (rejectedForGood(rc)) {
        SetDeviceLoginState(ctx, SABLO_LOGIN_STATE_REJECTED);
        return Pass::End;
    }
    if (rc == SABLO_ER_CURL_ERROR) {
        SabloWaitMs(ctx, SABLO_CURL_RETRY_MS, nullptr);
    } else {
        SabloWaitMs(ctx, static_cast<uint32_t>(static_cast<int32_t>(SABLO_RELOGIN_MS) + jitter), nullptr);
        jitter = 0;  // later failures wait exactly 40 s until a pass takes another branch
    }
    return Pass::Continue;
}

Pass followRedirect(device_ctx* ctx) {
    if (ctx->redirect_login_sent_ms.load() == 0) {
        const int rc = Sablo_Device_Send_Login_Redirect(ctx);
        if (rejectedForGood(rc)) {
            SetDeviceLoginState(ctx, SABLO_LOGIN_STATE_REJECTED);
            return Pass::End;
        }
        if (rc != 0) {
            SabloWaitMs(ctx, rc == SABLO_ER_CURL_ERROR ? SABLO_CURL_RETRY_MS : SABLO_RELOGIN_MS, nullptr);
            return Pass::Continue;
        }
    }
    if (!ctx->awaiting_redirect_response.load()) {
        ctx->last_login_sent_ms = ctx->redirect_login_sent_ms.load();
        ctx->redirect_requested = 0;
        yotra_platform_mutex_lock(ctx->data_queue_lock);
        ReleaseBridgeErrAttr(ctx->redirect_info);
        ctx->redirect_info = nullptr;
        yotra_platform_mutex_unlock(ctx->data_queue_lock);
        SABLO_LOG(SABLO_NOTICE, "[%s] bridge server redirect success", "SabloDataForwardThread");
    } else if (SabloElapsedMs(ctx->redirect_login_sent_ms.load()) > SABLO_REDIRECT_WAIT_MS) {
        ctx->redirect_login_sent_ms = 0;  // sent again on the next pass
        return Pass::Continue;
    }
    return Pass::Next;
}

void keepAlive(device_ctx* ctx) {
    if (ctx->awaiting_login_response.load()) {
        if (SabloElapsedMs(ctx->last_login_sent_ms.load()) > SABLO_LOGIN_WAIT_MS) {
            ResetBridgeAttr(ctx->main_bridge);
            ctx->awaiting_login_response = 0;
            SetDeviceLoginState(ctx, SABLO_LOGIN_STATE_LOST);
        }
        return;
    }
    const uint32_t now = yotra_platform_GetTimeMs();
    int withLastWill = -1;  // none due
    if (now - ctx->lastwill_check_ms.load() > SABLO_LASTWILL_CHECK_MS) {
        ctx->lastwill_check_ms = now;
        if (GetBridgeServerState(ctx->main_bridge) & BRIDGE_STATE_LASTWILL_PENDING) {
            SABLO_LOG(SABLO_INFO, "Send last will login: now=%u last_send_login_ms=%u", now,
                      ctx->last_login_sent_ms.load());
            withLastWill = 1;
        }
    }
    if (withLastWill < 0 && now - ctx->last_login_sent_ms.load() > SABLO_KEEPALIVE_MS) {
        SABLO_LOG(SABLO_INFO, "Resend login: now=%u last_send_login_ms=%u", now, ctx->last_login_sent_ms.load());
        withLastWill = 0;
    }
    if (withLastWill < 0) return;
    // Awaited before it is sent: the answer may be in (and clear the flag on the manager's thread)
    // before the send returns here.
    ctx->awaiting_login_response = 1;
    if (DeviceSendLoginPacket(ctx, withLastWill) != 0) {
        ctx->awaiting_login_response = 0;
        SetDeviceLoginState(ctx, SABLO_LOGIN_STATE_LOST);
    }
}

void run(device_ctx* ctx) {
    int32_t jitter = drawJitter();
    while (ctx->forward_task_running.load()) {
        if (ctx->login_state.load() == SABLO_LOGIN_STATE_LOST) {
            const Pass p = relogin(ctx, jitter);
            if (p == Pass::End) return;
            if (p == Pass::Continue) continue;
        } else if (jitter == 0) {
            jitter = drawJitter();  // for the next loss (drawn again once a failure has used it)
        }
        if (ctx->redirect_requested.load()) {
            const Pass p = followRedirect(ctx);
            if (p == Pass::End) return;
            if (p == Pass::Continue) continue;
        }
        if (SabloForwardQueueEmpty(ctx)) {
            SabloWaitForWork(ctx, 30);
            if (ctx->login_state.load() == SABLO_LOGIN_STATE_LOGGED_IN && ctx->forward_task_running.load()) keepAlive(ctx);
        } else {
            SabloTakeForwardRequest(ctx);
        }
    }
}

}  // namespace

void* SabloDataForwardThread(void* arg) {
    auto* ctx = static_cast<device_ctx*>(arg);
    yotra_platform_SetThreadName("SabloDataForwardThread");
    SABLO_LOG(SABLO_TRACE, "[%s] enter", __func__);
    SabloGuardVoid(__func__, [&] { run(ctx); });
    SabloWakeIdleHandlers(ctx);
    SABLO_LOG(SABLO_TRACE, "[%s] exit", __func__);
    return nullptr;
}
