// Device settings and their sealed string.
#include "settings.h"
#include "library.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "sealed.h"

#include <cstring>

namespace {

// Reads an entry's "service" text, and any failure becomes SABLO_ER_INVALID_ARG.
int serviceOf(YOTRA_Json_Obj* element, const char** service) {
    return YOTRA_Json_Obj_Get_Sub_Obj_String(element, "service", service) == 0 ? 0
                                                                              : SABLO_ER_INVALID_ARG;
}

// Gives the list only when "NotificationList" is an array, and null otherwise; callers reject null
// with SABLO_ER_INVALID_ARG.
YOTRA_Json_Obj* notificationList(device_ctx* ctx) {
    YOTRA_Json_Obj* list = nullptr;
    YOTRA_Json_Obj_Get_Sub_Obj(ctx->settings, "NotificationList", &list);
    return YOTRA_Json_Obj_Get_Type(list) == YOTRA_JSON_ARRAY ? list : nullptr;
}

// Builds the settings string (under the settings lock, which the caller holds) and returns a
// copy for the host: the host's handler is called only after the lock is released, so that it may
// read the settings or push from inside. 0, or 500 when the string cannot be built.
int buildChange(device_ctx* ctx, char** copy) {
    *copy = nullptr;
    // With no handler registered, nothing is built and *copy stays null, so passChangeOn later
    // does nothing.
    if (!ctx->settings_change_handler) return 0;
    if (settingsToString(ctx) != 0) return 500;
    *copy = yotra_platform_strdup(ctx->settings_string);
    return *copy ? 0 : 500;
}

// Hands a settings string to the host (without any lock held): 0, or the failing status.
int passChangeOn(device_ctx* ctx, char* copy, int handlerFailStatus, int* changed) {
    // A null copy leaves *changed at 0 and succeeds. The copy is freed as soon as the handler
    // returns, so the handler cannot keep the pointer.
    if (!copy) return 0;
    *changed = 1;
    int rc = ctx->settings_change_handler(ctx, copy) < 0 ? handlerFailStatus : 0;
    yotra_platform_free(copy);
    return rc;
}

}  // namespace

// Returns 1 when the element was added, 0 when an identical entry is met, or a negative code. The
// walk runs from the end, so deleting index i never shifts entries still to be visited.
int appendSettings(device_ctx* ctx, YOTRA_Json_Obj* element) {
    YOTRA_Json_Obj* list = notificationList(ctx);
    const char* service = nullptr;
    if (!list || !element) return SABLO_ER_INVALID_ARG;
    for (int i = YOTRA_Json_Obj_Array_Length(list) - 1; i >= 0; --i) {
        YOTRA_Json_Obj* old = nullptr;
        YOTRA_Json_Obj_Array_Get(list, i, &old);
        if (YOTRA_Json_Obj_Equal(old, element)) {
            SABLO_LOG(SABLO_INFO, "[%s] equal object, do not add into notification list, return SABLO_ER_NoERROR",
                      __func__);
            return 0;
        }
        const char* oldService = nullptr;
        if (serviceOf(element, &service) != 0 || serviceOf(old, &oldService) != 0)
            return SABLO_ER_INVALID_ARG;
        // Entries of the same service are removed, so once the clone is added the list holds one
        // entry for that service.
        if (std::strcmp(service, oldService) == 0) YOTRA_Json_Obj_Array_Del(list, i);
    }
    // Checked again here because an empty list skips the loop.
    if (serviceOf(element, &service) != 0) return SABLO_ER_INVALID_ARG;
    YOTRA_Json_Obj* copy = nullptr;
    // The list stores a clone, so the caller's element stays with the caller.
    if (YOTRA_Json_Obj_Clone_Obj(element, &copy) != 0 || YOTRA_Json_Obj_Array_Add(list, copy) != 0)
        return SABLO_ER_MEM_INSUFFICIENT;
    return 1;
}

// Removes every entry of the element's service and returns 0 even when none matched. An entry
// without a service ends the walk with SABLO_ER_INVALID_ARG.
int deleteSettings(device_ctx* ctx, YOTRA_Json_Obj* element) {
    YOTRA_Json_Obj* list = notificationList(ctx);
    const char* service = nullptr;
    if (!list || serviceOf(element, &service) != 0) return SABLO_ER_INVALID_ARG;
    for (int i = YOTRA_Json_Obj_Array_Length(list) - 1; i >= 0; --i) {
        YOTRA_Json_Obj* old = nullptr;
        const char* oldService = nullptr;
        YOTRA_Json_Obj_Array_Get(list, i, &old);
        if (serviceOf(old, &oldService) != 0) return SABLO_ER_INVALID_ARG;
        if (std::strcmp(service, oldService) == 0) YOTRA_Json_Obj_Array_Del(list, i);
    }
    return 0;
}

// The answer is {"list": clone of the list}. On failure *out is released and set to null.
int querySettings(device_ctx* ctx, YOTRA_Json_Obj** out) {
    YOTRA_Json_Obj* list = notificationList(ctx);
    YOTRA_Json_Obj* copy = nullptr;
    if (!list || !out) return SABLO_ER_INVALID_ARG;
    if (YOTRA_Json_Obj_Clone_Obj(list, &copy) != 0) return SABLO_ER_MEM_INSUFFICIENT;
    *out = YOTRA_Json_Obj_Create_Object();
    if (!*out || YOTRA_Json_Obj_Add_Sub_Obj(*out, "list", copy) != 0) {
        YOTRA_Json_Obj_Release(*out);
        *out = nullptr;
        return SABLO_ER_MEM_INSUFFICIENT;
    }
    return 0;
}

// Seals with the UDID as key. Any sealing failure is reported as SABLO_ER_MEM_INSUFFICIENT, and
// the old string is freed only after a new one exists.
int settingsToString(device_ctx* ctx) {
    char* text = nullptr;
    int rc = SabloSealJson(ctx->settings, ctx->udid, &text);
    if (rc != 0) return SABLO_ER_MEM_INSUFFICIENT;
    yotra_platform_free(ctx->settings_string);
    ctx->settings_string = text;
    return 0;
}

// The settings are replaced only by a string that opens under the UDID and holds a JSON object; on
// any failure they stay as they were.
int stringToSettings(device_ctx* ctx, const char* text) {
    YOTRA_Json_Obj* settings = nullptr;
    int rc = SabloOpenSealedJson(text, ctx->udid, &settings);
    if (rc != 0) return rc;
    if (YOTRA_Json_Obj_Get_Type(settings) != YOTRA_JSON_OBJECT) {
        YOTRA_Json_Obj_Release(settings);
        return SABLO_ER_INVALID_ARG;
    }
    YOTRA_Json_Obj_Release(ctx->settings);
    ctx->settings = settings;
    return 0;
}

int SabloSettingsAppendCommand(device_ctx* ctx, YOTRA_Json_Obj* args, int* changed) {
    *changed = 0;
    char* copy = nullptr;
    yotra_platform_mutex_lock(ctx->settings_lock);
    int rc = appendSettings(ctx, args);
    // The status is 400 for a bad request, 0 when nothing changed, and otherwise buildChange's 0
    // or 500. A handler failure afterwards gives 502, and 0 ends as 200, so re-adding an identical
    // entry returns 200 with *changed 0.
    int status = rc < 0 ? 400 : rc == 1 ? buildChange(ctx, &copy) : 0;
    yotra_platform_mutex_unlock(ctx->settings_lock);
    if (status == 0) status = passChangeOn(ctx, copy, 502, changed);
    return status == 0 ? 200 : status;
}

int SabloSettingsDeleteCommand(device_ctx* ctx, YOTRA_Json_Obj* args, int* changed) {
    *changed = 0;
    char* copy = nullptr;
    yotra_platform_mutex_lock(ctx->settings_lock);
    // Any successful delete builds and passes on a change, even when no entry matched.
    int status = deleteSettings(ctx, args) != 0 ? 400 : buildChange(ctx, &copy);
    yotra_platform_mutex_unlock(ctx->settings_lock);
    if (status == 0) status = passChangeOn(ctx, copy, 500, changed);
    return status == 0 ? 200 : status;
}

int SabloSettingsQueryCommand(device_ctx* ctx, YOTRA_Json_Obj** response) {
    yotra_platform_mutex_lock(ctx->settings_lock);
    int rc = querySettings(ctx, response);
    yotra_platform_mutex_unlock(ctx->settings_lock);
    // Any query failure, including one from memory, is answered 400.
    return rc == 0 ? 200 : 400;
}

int SabloSettingsSetLastWill(device_ctx* ctx, YOTRA_Json_Obj* args, int* changed) {
    *changed = 0;
    char* copy = nullptr;
    YOTRA_Json_Obj* will = nullptr;
    yotra_platform_mutex_lock(ctx->settings_lock);
    int rc = YOTRA_Json_Obj_Clone_Obj(args, &will);
    if (rc == 0) rc = YOTRA_Json_Obj_Add_Sub_Obj(ctx->settings, "LastWill", will);
    int status = 0;
    if (rc != 0) {
        SABLO_LOG(SABLO_WARN, "add last will error[%d]", rc);
        status = 400;
    } else {
        // The main bridge is marked last-will-pending while the lock is still held, before the
        // host hears of the change.
        SetBridgeServerState(ctx->main_bridge, BRIDGE_STATE_LASTWILL_PENDING, 1);
        status = buildChange(ctx, &copy);
    }
    yotra_platform_mutex_unlock(ctx->settings_lock);
    if (status == 0) status = passChangeOn(ctx, copy, 502, changed);
    return status == 0 ? 200 : status;
}

extern "C" SABLO_API int Sablo_Device_Load_Settings(device_ctx* ctx, const char* settings) {
    return SabloGuard(__func__, [&] {
        if (libraryState != SABLO_STATE_INITIALIZED) return SABLO_ER_NOT_INITIALIZE;
        if (!ctx || !settings) return SABLO_ER_INVALID_ARG;
        yotra_platform_mutex_lock(ctx->settings_lock);
        // A string that does not open leaves the current settings in place, and the code is
        // returned unchanged.
        int rc = stringToSettings(ctx, settings);
        yotra_platform_mutex_unlock(ctx->settings_lock);
        return rc;
    });
}
