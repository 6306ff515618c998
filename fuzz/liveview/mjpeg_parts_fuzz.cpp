// Feeds a camera stream to the multipart reader in pieces the input chooses (with a small part
// limit so that oversized parts are exercised), and parses the first line as a Content-Type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "yotra/mjpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t piece = size_t(data[0]) + 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nl = rest.find('\n');
    if (nl != std::string_view::npos) {
        auto boundary = yotra::multipartBoundary(rest.substr(0, nl));
        if (boundary && boundary.value().size() > yotra::MjpegPartReader::kMaxBoundary)
            __builtin_trap();
    }
    yotra::MjpegPartReader reader("frame", 4096, [](const yotra::MjpegPart& p) {
        if ((p.tooLarge && !p.body.empty()) || (!p.tooLarge && p.body.size() != p.size))
            __builtin_trap();
        return true;
    });
    for (size_t off = 0; off < rest.size(); off += piece)
        if (!reader.feed(rest.substr(off, piece))) break;
    return 0;
}
