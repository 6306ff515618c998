// Session frames from a peer: headers checked, payloads handed to the channel handling of a
// session with open, half-open and absent reliable channels.
#include <cstddef>
#include <cstdint>

#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pelx::Session s;
    s.sid = 0;
    for (int ch = 0; ch < 3; ++ch) {
        auto r = std::make_shared<pelx::Rdt>();
        r->channel = ch;
        r->remoteOpen = ch != 2;
        r->inflight = ch == 0 ? 100000 : 0;
        s.channels[ch] = r;
    }
    std::lock_guard lk(s.mu);
    while (size >= pelx::kFrameHeader && s.status == 0) {
        pelx::FrameHeader h;
        if (!pelx::ParseFrameHeader(data, h)) break;
        data += pelx::kFrameHeader;
        size -= pelx::kFrameHeader;
        if (h.length > size) break;
        if (!pelx::HandleFrame(s, h, data)) break;
        data += h.length;
        size -= h.length;
    }
    for (auto& r : s.channels)
        if (r) r->session.reset();
    return 0;
}
