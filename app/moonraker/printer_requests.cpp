// G-code scripts, the print start, and the handlers that only log the printer's answer.
#include "common/log.h"
#include "moonraker/client.h"

namespace moonraker {

common::Result<int64_t> Client::SendPrinterGcode(const std::string& script,
                                                 OnGetMessageCallback callback) {
    if (!callback) callback = [](const std::string& raw) { OnPrinterGcodeResponse(raw); };
    return send("printer.gcode.script", {{"script", script}}, std::move(callback));
}

common::Result<int64_t> Client::SendPrinterPrintStart(const std::string& filename, bool calibration,
                                                      OnGetMessageCallback callback) {
    common::logf("Remote Start Print file: `{}` with calibration: {}", filename, calibration);
    if (!callback) callback = [](const std::string& raw) { OnPrinterPrintStartResponse(raw); };
    // The print starts only once the printer has answered the preparation script, whatever
    // the printer says. When the link lost the script, the caller gets that error instead.
    auto start = [this, filename, callback = std::move(callback)](const std::string& raw) {
        if (auto error = responseError(raw); error && error->Code == kLinkErrorCode)
            return callback(raw);
        (void)send("printer.print.start", {{"filename", filename}}, callback);
    };
    return SendPrinterGcode(calibration ? "TP_PUT" : "TP_OUT", std::move(start));
}

void Client::OnPrinterGcodeResponse(const std::string& raw) {
    common::logf("OnPrinterGcodeResponse {}", raw);
}
void Client::OnPrinterInfoResponse(const std::string& raw) {
    common::logf("OnPrinterInfoResponse {}", raw);
}
void Client::OnLedStateResponse(const std::string& raw) {
    common::logf("OnLedStateResponse {}", raw);
}
// The AMS state arrives as a console line, not in this answer.
void Client::OnAmsStateResponse(const std::string&) {}
void Client::OnPrinterPrintStartResponse(const std::string& raw) {
    common::logf("OnPrinterPrintStartResponse {}", raw);
}
void Client::OnPrinterPrintPauseResponse(const std::string& raw) {
    common::logf("OnPrinterPrintPauseResponse {}", raw);
}
void Client::OnPrinterPrintResumeResponse(const std::string& raw) {
    common::logf("OnPrinterPrintResumeResponse {}", raw);
}
void Client::OnPrinterPrintCancelResponse(const std::string& raw) {
    common::logf("OnPrinterPrintCancelResponse {}", raw);
}

} // namespace moonraker
