// A received MQTT payload decoded as the dispatcher does, then the "remotePrint" order's
// options, checksum and file name read as the handler reads them.
#include "common/clock.h"
#include "common/json.h"
#include "vostrel/mqtt_message.h"
#include "vostrel/mqtt_remotePrint.h"

#include "null_sender.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzprintjobs::NullSender sender;
    static common::FakeClock clock;
    static vostrel::RemotePrint print(sender, clock, {}, {});
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = common::json::decode<vostrel::DefaultMqttRequest>(text);
    if (!request || request->Data.is_discarded()) return 0;
    vostrel::RemotePrintRequest order;
    if (!common::json::fromValue(request->Data, order)) return 0;
    print.readParams(order.Params);
    (void)vostrel::validChecksum(order.Checksum);
    if (vostrel::checkGcodeName(order.FileName))
        (void)vostrel::downloadPath("/downloads", order.FileName, 1700000000);
    return 0;
}
