// Moonraker's directory answer as the file list handler decodes, pages and replies to it.
#include "vostrel/mqtt_fileList.h"

#include "null_sender.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzprintjobs::NullSender sender;
    static vostrel::FileList list(sender, [] {
        vostrel::FileListHooks h;
        h.gcodesRoot = [] { return std::string("/nonexistent-gcodes-root"); };
        return h;
    }());
    std::string raw(reinterpret_cast<const char*>(data), size);
    vostrel::AwsPostPolicy policy{"http://127.0.0.1:1/", {{"key", "t/"}}};
    list.onDirectory(raw, size % 2 ? "/" : "sub/", static_cast<int64_t>(size % 3), 2, policy);
    return 0;
}
