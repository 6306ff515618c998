// A G-code file as a slicer (or anyone) wrote it: metadata comments, durations, the Base64
// thumbnail block, read from disk in pieces as the agent reads it.
#include "vostrel/gcode_metadata.h"
#include "vostrel/thumbnails.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path = [] {
        char name[] = "/tmp/fuzz_gcode_XXXXXX";
        int fd = ::mkstemp(name);
        ::close(fd);
        return std::string(name);
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    vostrel::GcodeComments found;
    (void)vostrel::scanGcodeFile(path, found);
    (void)vostrel::extractThumbnail(path, 1 << 20);
    (void)vostrel::parseDurationString(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
