// One console line ("notify_gcode_response") through the recognisers: AMS state, case light and
// firmware error.
#include "moonraker/notifications.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    moonraker::StatusHandler sink = [](moonraker::PrinterStatus) {};
    moonraker::RPCMessage msg;
    msg.Method = "notify_gcode_response";
    msg.Params.push_back(line);
    moonraker::parseNotifyNotifyGcode(msg, sink);
    // The recognisers on their own too, so each sees the whole line.
    (void)moonraker::parseAmsState(line, sink);
    (void)moonraker::parseLedState(line, sink);
    (void)moonraker::parseGCodeError(line, sink);
    return 0;
}
