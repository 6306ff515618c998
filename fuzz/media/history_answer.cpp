// Moonraker's "server.history.list" answer as the history piece handles it. Without credentials
// and without a video folder an upload ends before any network request.
#include "vostrel/upload_history.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vostrel::Identity identity;
    static vostrel::CloudApi cloud("http://127.0.0.1:1", vostrel::CloudOptions{});
    static vostrel::PrinterInfo status;
    static vostrel::PrintHistory history(
        [] {
            vostrel::MediaCloud m;
            m.identity = &identity;
            m.cloud = &cloud;
            m.credentials = [](std::stop_token) { return std::optional<vostrel::Credentials>(); };
            return m;
        }(),
        common::systemClock(),
        [] {
            vostrel::HistoryHooks h;
            h.updateStatus = [](const std::function<void(vostrel::PrinterInfo&)>& f) { f(status); };
            h.videoDir = [] { return std::string("/nonexistent-video-folder"); };
            return h;
        }());
    history.onServerHistoryList(std::string(reinterpret_cast<const char*>(data), size));
    history.drain();
    return 0;
}
