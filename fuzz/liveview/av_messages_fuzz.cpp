// Feeds bytes to the AV channel's message reader in pieces whose sizes the input chooses, and
// decodes every JSON request that comes out, as a server's reader does.
#include <cstddef>
#include <cstdint>

#include "AvChannelAPIs.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the piece size (1 .. 256 bytes, or everything at once for 0).
    const size_t piece = data[0] == 0 ? size : data[0];
    ++data;
    --size;
    av::MessageReader reader;
    size_t off = 0;
    while (off < size && !reader.Failed()) {
        size_t n = piece < size - off ? piece : size - off;
        size_t used = 0;
        while (used < n && !reader.Failed()) {
            used += reader.Feed(data + off + used, n - used);
            av::Message m;
            while (reader.Next(m)) {
                if (m.type == av::kFrame && m.body.size() < 4u + m.infoLen) __builtin_trap();
                if (m.type == av::kJsonRequest) {
                    av::JsonRequest req;
                    if (av::DecodeJsonRequest(m.body, req) &&
                        (req.func.empty() || req.func.size() > AV_MAX_FUNC_NAME || !req.args))
                        __builtin_trap();
                }
            }
        }
        off += n;
    }
    return 0;
}
