// Bridge packets as a device receives them from a bridge server: the input's first byte picks the
// chunk size the stream arrives in, the rest is the stream. Every completed packet goes through
// the device's packet handling.
#include "fuzz_device.h"
#include "packet.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = static_cast<size_t>(data[0]) * 37 + 1;
    BridgeResponseBufferNode buf{};
    FuzzDevice& device = FuzzDevice::instance();
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        if (SabloStreamReceive(&buf, data + at, n, "127.0.0.1", 0x1234, FuzzDevice::onPacket, &device, 0) != 0)
            break;
    }
    SabloResetResponseBuffer(&buf);
    return 0;
}
