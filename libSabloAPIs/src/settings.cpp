// Device settings and their sealed string.
#include "settings.h"
#include "library.h"
#include "sablo_guard.h"
#include "sablo_log.h"
#include "sealed.h"

#include <cstring>

namespace {

int serviceOf(YOTRA_Json_Obj* element, const char** service) {
    return YOTRA_Json_Obj_Get_Sub_Obj_String(element, "service", service) == 0 ? 0
                                                                              : SABLO_ER_INVALID_ARG;
}

YOTRA_Json_Obj* notificationList(device_ctx* ctx) {
    YOTRA_Json_Obj* list = nullptr;
    YOTRA_Json_Obj_Get_Sub_Obj(ctx->settings, "NotificationList", &list);
    return YOTRA_Json_Obj_Get_Type(list) == YOTRA_JSON_ARRAY ? list : nullptr;
}

// Builds the settings string and hands it to the host: 0, or the failing status.
int passChangeOn(device_ctx* ctx, int handlerFailStatus, int* changed) {
    if (!ctx->settings_change_handler) return 0;
    if (settingsToString(ctx) != 0) return 500;
    *changed = 1;
    return ctx->settings_change_handler(ctx, ctx->settings_string) < 0 ? handlerFailStatus : 0;
}

}  // namespace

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
        if (std::strcmp(service, oldService) == 0) YOTRA_Json_Obj_Array_Del(list, i);
    }
    if (serviceOf(element, &service) != 0) return SABLO_ER_INVALID_ARG;
    YOTRA_Json_Obj* copy = nullptr;
    if (YOTRA_Json_Obj_Clone_Obj(element, &copy) != 0 || YOTRA_Json_Obj_Array_Add(list, copy) != 0)
        return SABLO_ER_MEM_INSUFFICIENT;
    return 1;
}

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

int settingsToString(device_ctx* ctx) {
    char* text = nullptr;
    int rc = SabloSealJson(ctx->settings, ctx->udid, &text);
    if (rc != 0) return SABLO_ER_MEM_INSUFFICIENT;
    yotra_platform_free(ctx->settings_string);
    ctx->settings_string = text;
    return 0;
}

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
    int rc = appendSettings(ctx, args);
    if (rc < 0) return 400;
    if (rc == 1) rc = passChangeOn(ctx, 502, changed);
    return rc == 0 ? 200 : rc;
}

int SabloSettingsDeleteCommand(device_ctx* ctx, YOTRA_Json_Obj* args, int* changed) {
    *changed = 0;
    if (deleteSettings(ctx, args) != 0) return 400;
    int rc = passChangeOn(ctx, 500, changed);
    return rc == 0 ? 200 : rc;
}

int SabloSettingsQueryCommand(device_ctx* ctx, YOTRA_Json_Obj** response) {
    return querySettings(ctx, response) == 0 ? 200 : 400;
}

extern "C" SABLO_API int Sablo_Device_Load_Settings(device_ctx* ctx, const char* settings) {
    return SabloGuard(__func__, [&] {
        if (libraryState != SABLO_STATE_INITIALIZED) return SABLO_ER_NOT_INITIALIZE;
        if (!ctx || !settings) return SABLO_ER_INVALID_ARG;
        yotra_platform_mutex_lock(ctx->settings_lock);
        int rc = stringToSettings(ctx, settings);
        yotra_platform_mutex_unlock(ctx->settings_lock);
        return rc;
    });
}
