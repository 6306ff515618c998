// Bytes from the screen as the link's reader takes them: split into JSON values by the stream
// splitter, each value handled as one screen message (nesting check, decoding, name, version
// and shield answers, replies with no screen to send them to).
#include "common/clock.h"
#include "common/json_stream.h"
#include "myEnv/env.h"
#include "vostrel/ui.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

struct Target {
    common::FakeClock clock;
    myEnv::Env env{"ENABLE_UI=true\n"};
    std::atomic<bool> uiConnected{false};
    vostrel::UiLink ui{env, clock, uiConnected, [] {
                           vostrel::UiHooks hooks;
                           hooks.SendUnBind = [] {};
                           hooks.stateData = [] { return vostrel::UiStateData{"sn", "VOZ300", "uid"}; };
                           hooks.shieldStatus = [](std::optional<bool>, std::optional<std::string>) {};
                           hooks.setShieldSetting = [](const std::string&) {};
                           return hooks;
                       }()};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target target;
    common::json::StreamSplitter splitter(vostrel::UiOptions{}.maxMessageBytes);
    splitter.feed(std::string_view(reinterpret_cast<const char*>(data), size));
    for (int i = 0; i < 100000; ++i) {
        auto value = splitter.next();
        if (!value || !*value) break;
        target.ui.onReceiveUiMessage(**value);
    }
    if (auto last = splitter.finish(); last && *last) target.ui.onReceiveUiMessage(**last);
    return 0;
}
