// The one message shape of the screen UI link, and the sender the agent's pieces hand their
// screen messages to.
#pragma once

#include "common/json.h"

#include <functional>
#include <string>

namespace vostrel {

struct UiMessage {
    std::string Cmd;
    common::json::Value Data;  // null when the command has none
    std::string Sender = "Hestavo";
    static auto jsonFields() {
        using common::json::field;
        return std::tuple{field("cmd", &UiMessage::Cmd), field("data", &UiMessage::Data),
                          field("sender", &UiMessage::Sender)};
    }
};

template <typename T>
UiMessage makeUiMessage(std::string cmd, const T& data) {
    return UiMessage{std::move(cmd), common::json::toValue(data), "Hestavo"};
}

// sendMessageToUi: sends the message or logs why not; never fails to the caller.
using UiSender = std::function<void(const UiMessage&)>;

} // namespace vostrel
