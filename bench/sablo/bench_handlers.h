// Handlers the benchmark devices register: a fixed pre-shared key for every identity, 404 for
// requests nobody handles, and an echo of the request's arguments.
#pragma once

#include "device_ctx.h"

#include <cstdio>

namespace bench {

inline void identity(device_ctx*, const char*, char* psk, unsigned size) { std::snprintf(psk, size, "%s", "bench-psk"); }
inline int fallback(device_ctx*, const char*, const char*, YOTRA_Json_Obj*, YOTRA_Json_Obj**) { return 404; }
inline int echo(device_ctx*, const char*, const char*, YOTRA_Json_Obj* args, YOTRA_Json_Obj** response, int* handled,
                int, void*) {
    *handled = 1;
    YOTRA_Json_Obj_Clone_Obj(args, response);
    return 200;
}

}  // namespace bench
