// One cloud message through the dispatcher as the channel hands it over: size and nesting
// checks, the envelope, and the "data" record of whichever kind (and "ac") it names, with the
// binding and screen-name handlers of the agent behind it.
#include "common/clock.h"
#include "myEnv/env.h"
#include "vostrel/check_bind.h"
#include "vostrel/handle_mqtt_message.h"
#include "vostrel/ui.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

struct NullSender final : vostrel::MqttSender {
    void sendMqttMessage(std::string_view, std::string_view, int) override {}
};

struct Target {
    common::FakeClock clock;
    myEnv::Env env{"ENABLE_UI=false\n"};
    std::atomic<bool> uiConnected{false};
    NullSender mqtt;
    vostrel::Identity identity;
    vostrel::CloudApi api{"https://127.0.0.1:1", {}};
    vostrel::UiLink ui{env, clock, uiConnected, {}};
    vostrel::Binding binding{identity, api, mqtt, [this](const vostrel::UiMessage& m) { ui.sendMessageToUi(m); },
                             clock};
    vostrel::MqttDispatcher dispatcher;

    Target() {
        auto onBind = [this](const vostrel::BindInfo& b) { binding.onGetBind(b.Code, b.Msg, b.Uid, b.User, b.Sn); };
        dispatcher.handle<vostrel::BindInfo>("bind", onBind);
        dispatcher.handle<vostrel::BindInfo>("bindInfo", onBind);
        dispatcher.handle<vostrel::UnBindInfo>("unbind", [this](const vostrel::UnBindInfo& u) {
            binding.onGetUnBind(u.Code, u.Uid, u.User, u.Sn);
        });
        dispatcher.handle<vostrel::ChangeNameRequest>(
            "printer_name", [this](const vostrel::ChangeNameRequest& r) { ui.onGetChangeNameCmd(r.Name); });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target target;
    target.dispatcher.onGetMessage(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
