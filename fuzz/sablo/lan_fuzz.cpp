// Local-network readers of the device: datagrams on the shared advertisement port (advertisements
// and discovery probes) and the bytes of a local connection (one forward request). The first
// input byte chooses the reader and the read size.
#include "lan.h"
#include "library.h"

#include <cstdlib>
#include <thread>

namespace {

device_ctx* device = nullptr;

int command(device_ctx*, const char*, const char*, YOTRA_Json_Obj*, YOTRA_Json_Obj** response) {
    *response = nullptr;
    return 200;
}
void identity(device_ctx*, const char*, char* psk, unsigned size) { std::snprintf(psk, size, "%s", "app-psk"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SABLO_LAN_INTERFACES", "lo", 1);
    Sablo_Initialize();
    static const std::string udid(SABLO_UDID_LEN, 'F');
    Sablo_Device_New(udid.c_str(), "secret", "{}", command, identity, nullptr, &device);
    if (device) Sablo_Device_Max_Command_Handler_Thread_Count(device, 0);  // requests run on the forward task
    std::atexit([] {
        if (device) Sablo_Device_Delete(device);
        device = nullptr;
        Sablo_DeInitialize();
    });
    for (int i = 0; i < 500 && device && SabloLanTcpPort(device) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !device) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (mode & 1) {
        AdvertisementHandler(nullptr, "127.0.0.1", 0, data, size, nullptr);
    } else {
        SabloLanFeed(device, data, size, 1 + (mode >> 1) * 37);
    }
    return 0;
}
