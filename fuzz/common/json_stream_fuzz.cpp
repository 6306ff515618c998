// Feeds any bytes to the stream splitter in pieces whose sizes come from the input itself, and
// parses each value it hands out.
#include "common/json.h"
#include "common/json_stream.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    common::json::StreamSplitter splitter(64 << 10);
    while (!rest.empty()) {
        size_t n = std::min(piece, rest.size());
        splitter.feed(rest.substr(0, n));
        rest.remove_prefix(n);
        for (;;) {
            auto value = splitter.next();
            if (!value) return 0; // the stream is unusable after an error
            if (!*value) break;
            if (!common::json::parse(**value)) __builtin_trap(); // handed out only when valid
        }
    }
    (void)splitter.finish();
    return 0;
}
