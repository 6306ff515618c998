// The command dispatcher: exact kinds and actions, the codec's decoding rules, and "data" that
// does not fit logged and dropped.
#include "common/clock.h"
#include "common/log.h"
#include "vostrel/check_bind.h"
#include "vostrel/handle_mqtt_message.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using namespace vostrel;

// One row: the raw payload, the single call line expected from the handlers, and a log text that
// must appear.
struct DispatchCase {
    const char* payload;
    const char* handled;  // "" when no handler may run
    const char* logged;   // "" when nothing may be logged
};

class DispatcherTest : public ::testing::TestWithParam<DispatchCase> {
protected:
    // Each handler records one line naming what it decoded, so a test can check both which handler
    // ran and what it received.
    DispatcherTest() {
        auto note = [this](std::string what) {
            std::lock_guard l(mu);
            calls.push_back(std::move(what));
        };
        dispatcher.handle<BindInfo>("bind", [note](const BindInfo& b) { note("bind " + b.Uid); });
        dispatcher.handle<RemotePrintRequest>("remotePrint", [note](const RemotePrintRequest& r) {
            note("remotePrint " + std::to_string(r.Sequence));
        });
        dispatcher.handle<FileListRequest>("fileList", [note](const FileListRequest& r) {
            note("fileList " + std::to_string(r.Page) + " " + r.UploadThumbnailsPolicy.PostURL);
        });
        dispatcher.handleWithoutData("devInfo", [note] { note("devInfo"); });
        dispatcher.handlePrinterAction("state", [note](const PrinterActionCmd&) { note("state"); });
        dispatcher.handlePrinterAction("control", [note](const PrinterActionCmd& c) {
            note("control " + c.Control.Target + " " + std::to_string(c.Control.Sequence) + " " +
                 std::to_string(c.Control.Parms.size()));
        });
    }

    MqttDispatcher dispatcher;
    std::mutex mu;
    std::vector<std::string> calls;
};

// Each payload runs through onGetMessage, and `calls` must hold exactly the expected line or
// nothing. With no expected log text, any log line at all fails the test, and the first one is
// printed.
TEST_P(DispatcherTest, RoutesOrDropsTheMessage) {
    const DispatchCase& c = GetParam();
    common::LogCapture logs;
    dispatcher.onGetMessage(c.payload);
    std::vector<std::string> expected;
    if (*c.handled) expected.push_back(c.handled);
    EXPECT_EQ(calls, expected);
    if (*c.logged) EXPECT_TRUE(logs.contains(c.logged)) << "missing: " << c.logged;
    else EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

// Kinds and printer actions match exactly, so "Bind", "BIND" and "State" are ignored without a log
// line, while keys in the envelope and in data match in any case ("KIND", "UID"). Numbers must be
// integers where the field is one, so "200", 200.5 and 2.5 fail decoding. A missing data fails for
// fileList but null gives defaults, devInfo ignores data entirely, and known kinds or actions
// without a handler log that they are unhandled.
INSTANTIATE_TEST_SUITE_P(
    Messages, DispatcherTest,
    ::testing::Values(
        DispatchCase{R"({"kind":"bind","data":{"code":200,"uid":"u1","user":"alice"}})", "bind u1", ""},
        DispatchCase{R"({"kind":"Bind","data":{"code":200,"uid":"u1"}})", "", ""},
        DispatchCase{R"({"kind":"BIND","data":{"code":200,"uid":"u1"}})", "", ""},
        DispatchCase{R"({"kind":"somethingElse","data":{}})", "", ""},
        DispatchCase{R"({"KIND":"bind","DATA":{"UID":"u2"}})", "bind u2", ""},
        DispatchCase{R"({"kind":"bind","data":"u1"})", "", "Unmarshal mqtt message error: json: "},
        DispatchCase{R"({"kind":"bind","data":{"code":"200"}})", "", "Unmarshal mqtt message error: json: "},
        DispatchCase{R"({"kind":"bind","data":{"code":200.5}})", "", "Unmarshal mqtt message error: json: "},
        DispatchCase{R"({"kind":"printer","data":{"ac":"control","control":{"target":"toolhead","sequence":2.5}}})",
                     "", "Unmarshal mqtt message error: json: "},
        DispatchCase{R"({"kind":"printer","data":{"ac":"control","control":{"target":"toolhead","parms":["X",1.5,null],"sequence":2}}})",
                     "control toolhead 2 3", ""},
        DispatchCase{R"({"kind":"printer","data":{"ac":"state"}})", "state", ""},
        DispatchCase{R"({"kind":"printer","data":{"ac":"State"}})", "", ""},
        DispatchCase{R"({"kind":"printer","data":{"ac":"teleport"}})", "", ""},
        DispatchCase{R"({"kind":"devInfo"})", "devInfo", ""},
        DispatchCase{R"({"kind":"devInfo","data":"anything"})", "devInfo", ""},
        DispatchCase{R"({"kind":"fileList"})", "", "Unmarshal mqtt message error: unexpected end of JSON input"},
        DispatchCase{R"({"kind":"fileList","data":null})", "fileList 0 ", ""},
        DispatchCase{R"({"kind":"fileList","data":{"page":2,"upload_thumbnails_policy":{"postURL":"https://s","formData":{"k":"v"}}}})",
                     "fileList 2 https://s", ""},
        DispatchCase{R"({"kind":"fileList","data":{"upload_thumbnails_policy":{"formData":{"k":1}}}})", "",
                     "Unmarshal mqtt message error: json: "},
        DispatchCase{R"({"kind":"remotePrint","data":{"sequence":9,"params":{"a":[1],"b":"x"}}})", "remotePrint 9", ""},
        DispatchCase{R"({"kind":"remotePrint","data":{"sequence":9,"params":[1]}})", "",
                     "Unmarshal mqtt message error: json: "},
        DispatchCase{R"({"kind":"thumbnail","data":{}})", "", "no handler for cloud command thumbnail yet"},
        DispatchCase{R"({"kind":"printer","data":{"ac":"live"}})", "", "no handler for cloud command printer live yet"},
        DispatchCase{R"([1,2])", "", "Unmarshal mqtt message error: json: "},
        DispatchCase{R"({"kind":7})", "", "Unmarshal mqtt message error: json: "},
        DispatchCase{"not json", "", "Unmarshal mqtt message error: json: "}));

} // namespace

namespace {

using namespace vostrel;

// A message of kind "bind" padded with blanks to exactly `size` bytes.
std::string bindMessageOfSize(size_t size, const std::string& uid = "u1") {
    // Spaces are inserted right after the opening brace, so the JSON stays valid. The unpadded
    // message with uid "u1" is 46 bytes, so a size of 1048576 inserts 1048530 spaces; `size` must
    // be at least the unpadded length.
    std::string m = R"({"kind":"bind","data":{"code":200,"uid":")" + uid + R"("}})";
    m.insert(1, size - m.size(), ' ');
    return m;
}

// The logged limit is 1048576 bytes: a message of exactly kMaxCloudMessageBytes is handled, one
// byte more is refused, and the log line reports the refused size.
TEST(Dispatcher, MessagesAboveOneMebibyteAreRefusedBeforeDecoding) {
    struct Case {
        size_t size;
        bool handled;
    };
    for (const Case& c : {Case{kMaxCloudMessageBytes, true}, Case{kMaxCloudMessageBytes + 1, false},
                          Case{2'000'000, false}}) {
        MqttDispatcher dispatcher;
        int binds = 0;
        dispatcher.handle<BindInfo>("bind", [&](const BindInfo&) { ++binds; });
        common::LogCapture logs;
        dispatcher.onGetMessage(bindMessageOfSize(c.size));
        EXPECT_EQ(binds, c.handled ? 1 : 0) << c.size;
        EXPECT_EQ(logs.contains(fmt::format("cloud message refused: {} bytes, above the limit of 1048576", c.size)),
                  !c.handled);
    }
}

// Up to 128 bytes are taken for uid and user name; 129 in either is refused, the bound uid stays
// empty and no UI message is sent.
TEST(Dispatcher, OverlongUserNamesAndIdsLeaveTheBindingAsItWas) {
    struct Case {
        std::string uid;
        std::string user;
        const char* refused;  // "" when the binding is taken
    };
    const std::string longest(128, 'a'), tooLong(129, 'b');
    for (const Case& c : {Case{longest, longest, ""}, Case{tooLong, "ivy", "bound user id refused: 129 bytes"},
                          Case{"u1", tooLong, "bound user name refused: 129 bytes"}}) {
        std::vector<UiMessage> ui;
        // The sender discards everything, so the binding can be built without a channel.
        struct NullSender : MqttSender {
            void sendMqttMessage(std::string_view, std::string_view, int) override {}
        } mqtt;
        common::FakeClock clock;
        Identity identity;
        CloudApi api("https://127.0.0.1:1", {});
        Binding binding(identity, api, mqtt, [&](const UiMessage& m) { ui.push_back(m); }, clock);
        common::LogCapture logs;
        // Code 200 with an empty message and serial.
        binding.onGetBind(200, "", c.uid, c.user, "");
        if (*c.refused) {
            EXPECT_TRUE(logs.contains(c.refused)) << c.refused;
            EXPECT_EQ(binding.boundUid(), "");
            EXPECT_TRUE(ui.empty());
        } else {
            EXPECT_EQ(binding.boundUid(), c.uid);
            ASSERT_EQ(ui.size(), 1u);
        }
    }
}

} // namespace

namespace {

// The envelope is level 1, data level 2 and control level 3, so 97 nested arrays reach 100 levels
// and pass, while 98 reach 101 and are refused; the 20000-deep case is refused by the same depth
// check.
TEST(Dispatcher, DeeplyNestedMessagesAreRefusedBeforeDecoding) {
    struct Case {
        size_t depth;  // of the "parms" array inside data.control
        bool handled;
    };
    for (const Case& c : {Case{97, true}, Case{98, false}, Case{20000, false}}) {
        vostrel::MqttDispatcher dispatcher;
        int controls = 0;
        dispatcher.handlePrinterAction("control", [&](const vostrel::PrinterActionCmd&) { ++controls; });
        // The closing "}}}" ends control, data and the envelope in that order.
        std::string payload = R"({"kind":"printer","data":{"ac":"control","control":{"parms":)" +
                              std::string(c.depth, '[') + std::string(c.depth, ']') + "}}}";
        common::LogCapture logs;
        dispatcher.onGetMessage(payload);
        EXPECT_EQ(controls, c.handled ? 1 : 0) << c.depth;
        EXPECT_EQ(logs.contains("cloud message refused: nested deeper than 100 levels"), !c.handled) << c.depth;
    }
}

} // namespace

namespace {

// The handler throws a text containing a newline; onGetMessage must catch it and log it rather
// than let it reach the caller.
TEST(Dispatcher, AHandlerThatThrowsIsLoggedAndTheCallerGoesOn) {
    vostrel::MqttDispatcher dispatcher;
    dispatcher.handle<vostrel::BindInfo>("bind", [](const vostrel::BindInfo&) { throw std::runtime_error("boom\nforged"); });
    common::LogCapture logs;
    EXPECT_NO_THROW(dispatcher.onGetMessage(R"({"kind":"bind","data":{"code":200}})"));
    // The C++ literal "\\n" is a backslash followed by n: the newline is logged escaped, so the
    // handler's text cannot start a line of its own in the log.
    EXPECT_TRUE(logs.contains("cloud message handler error: boom\\nforged"));
}

} // namespace
