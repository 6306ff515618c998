// The receiving side of the fuzz targets: for now each completed packet's payload is parsed as
// the JSON text it carries.
#pragma once

#include "yotra_json.h"

#include <cstdint>

class FuzzDevice {
public:
    static FuzzDevice& instance() {
        static FuzzDevice device;
        return device;
    }
    static void onPacket(void*, uint8_t, uint8_t, const unsigned char* payload, uint32_t len, const char*,
                         const char*) {
        YOTRA_Json_Obj* obj = nullptr;
        if (YOTRA_Json_Obj_Create_From_Buffer(reinterpret_cast<const char*>(payload), len, &obj) == 0)
            YOTRA_Json_Obj_Release(obj);
    }
};
