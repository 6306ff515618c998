// Device settings: the list of push-notification services ("NotificationList") and the last
// will ("LastWill"), and their sealed string form. The caller holds ctx->settings_lock around
// the first five calls below; the inner commands further down take it themselves.
#ifndef SABLO_SETTINGS_H
#define SABLO_SETTINGS_H

#include "device_ctx.h"

// Adds a notification element: 0 when an equal one is there (nothing changes), 1 when added
// (replacing an element of the same "service"), SABLO_ER_INVALID_ARG when an element lacks a
// text "service", or another negative code.
int appendSettings(device_ctx* ctx, YOTRA_Json_Obj* element);
// Removes every element of the element's "service": 0 (also when none matched) or
// SABLO_ER_INVALID_ARG.
int deleteSettings(device_ctx* ctx, YOTRA_Json_Obj* element);
// {"list": copy of the notification list} into *out. 0 or a negative code.
int querySettings(device_ctx* ctx, YOTRA_Json_Obj** out);
// Seals the settings with the device UDID into ctx->settings_string. 0 or SABLO_ER_MEM_INSUFFICIENT.
int settingsToString(device_ctx* ctx);
// Opens a settings string and replaces the settings with it. 0 or a negative code.
int stringToSettings(device_ctx* ctx, const char* text);

// What the inner settings commands answer: the settings change is passed on to the host (a new
// settings string to the settings change handler) only when the settings really changed.
// Statuses: 200; 400 when the operation fails; 500 when the string cannot be built or (delete)
// the handler fails; 502 when the handler fails after an append. *changed tells whether the
// handler was called. The handler runs after the settings lock is released.
int SabloSettingsAppendCommand(device_ctx* ctx, YOTRA_Json_Obj* args, int* changed);
int SabloSettingsDeleteCommand(device_ctx* ctx, YOTRA_Json_Obj* args, int* changed);
int SabloSettingsQueryCommand(device_ctx* ctx, YOTRA_Json_Obj** response);
// Stores "LastWill" (a copy of args), makes a login carrying it due and passes the change on:
// 200, 400 when it cannot be stored, 500 or 502 as above.
int SabloSettingsSetLastWill(device_ctx* ctx, YOTRA_Json_Obj* args, int* changed);

#endif
