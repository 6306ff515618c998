// A camera picture as the screenshot turns it by 180 degrees.
#include "vostrel/device_image.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto rotated = vostrel::rotateJPEG180(std::string(reinterpret_cast<const char*>(data), size));
    if (rotated) (void)vostrel::rotateJPEG180(*rotated);
    return 0;
}
