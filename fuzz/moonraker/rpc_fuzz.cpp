// One message from the printer, through every decoder it can reach: the JSON-RPC envelope, the
// three notification decoders, and the decoders of every answer (errors first).
#include "moonraker/client.h"

#include <cstdint>

namespace {

template <typename T>
void decodeAnswer(const std::string& raw) {
    auto r = moonraker::decodeResponse<T>(raw);
    if (r) (void)common::json::encode(*r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string raw(reinterpret_cast<const char*>(data), size);
    moonraker::StatusHandler sink = [](moonraker::PrinterStatus s) { (void)common::json::encode(s); };
    auto msg = common::json::decode<moonraker::RPCMessage>(raw);
    if (msg) {
        moonraker::parseNotifyStatusUpdate(*msg, sink);
        moonraker::parseNotifyNotifyGcode(*msg, sink);
        moonraker::parseNotifyProcStatUpdate(*msg);
    }
    (void)moonraker::responseError(raw);
    decodeAnswer<moonraker::FileDirectoryResponse>(raw);
    decodeAnswer<moonraker::FileMetadataResponse>(raw);
    decodeAnswer<moonraker::FileRootResponse>(raw);
    decodeAnswer<moonraker::FileThumbnailsResponse>(raw);
    decodeAnswer<moonraker::HistoryResponse>(raw);
    decodeAnswer<moonraker::WebcamsListResponse>(raw);
    moonraker::ObjectQueryResponse query;
    (void)moonraker::decodeObjectQueryResponse(raw, query);
    return 0;
}
