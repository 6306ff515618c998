// The feeder settings file as the printer's software left it, rewritten with a choice.
#include "vostrel/feeder_settings.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    vostrel::FeederChoice choice{size % 2 == 0, {1, -1, size % 3 == 0 ? 4 : -1, -1}};
    (void)vostrel::applyFeederChoice(text, choice);
    return 0;
}
