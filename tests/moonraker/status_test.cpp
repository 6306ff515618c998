// The status model: query answers, status updates and console lines into PrinterStatus.
#include "fixtures.h"
#include "printer_fixture.h"

#include "common/log.h"
#include "moonraker/notifications.h"

#include <gtest/gtest.h>

namespace moonraker_test {
namespace {

using moonraker::PrinterStatus;
using moonraker::RPCMessage;

// Decodes raw JSON-RPC text into an RPCMessage. On a decode failure it marks the test failed with
// the decoder's message and returns an empty RPCMessage, so the calling test still runs to its own
// checks.
RPCMessage message(const std::string& raw) {
    auto m = common::json::decode<RPCMessage>(raw);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : RPCMessage{};
}

// Wraps one console line as a notify_gcode_response whose only parameter is that line, which is
// where parseNotifyNotifyGcode takes its text from (Params[0]).
RPCMessage consoleMessage(const std::string& line) {
    RPCMessage m;
    m.Method = "notify_gcode_response";
    m.Params.push_back(line);
    return m;
}

// What the console-line decoder hands on for one line (nothing when no recogniser took it).
std::vector<PrinterStatus> console(const std::string& line) {
    std::vector<PrinterStatus> got;
    moonraker::parseNotifyNotifyGcode(consoleMessage(line),
                                      [&](PrinterStatus s) { got.push_back(std::move(s)); });
    return got;
}

// A status object holding only an extruder target must give exactly one PrinterStatus where
// Extruder is the only set member and Target its only set field. The trailing 12.5 in params sits
// after the status object and shows up in none of the members checked here.
TEST(StatusUpdate, ExtruderTargetOnlyLeavesEveryOtherMemberAbsent) {
    std::vector<PrinterStatus> got;
    moonraker::parseNotifyStatusUpdate(
        message(
            R"({"jsonrpc":"2.0","method":"notify_status_update","params":[{"extruder":{"target":210.0}},12.5]})"),
        [&](PrinterStatus s) { got.push_back(std::move(s)); });
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].Extruder);
    EXPECT_EQ(got[0].Extruder->Target, 210.0);
    EXPECT_FALSE(got[0].Extruder->Temperature);
    // Finding no "heater_bed":{ in the encoded text shows that an absent member is left out of the
    // output rather than written as an empty object.
    EXPECT_EQ(common::json::encode(got[0]).find("heater_bed\":{"), std::string::npos);
    EXPECT_FALSE(got[0].HeaterBed || got[0].PrintStats || got[0].Toolhead || got[0].AmsStatus);
}

// The recording must hold exactly one update. Its print state "complete" comes through as is here,
// unlike the query-answer path below, where a finished state is turned into "standby". A field
// missing from the recording, such as PrintDuration, stays unset.
TEST(StatusUpdate, RecordedFinishedPrintPassesCompleteUnchanged) {
    auto raw = recordedNotifications("notify_status_update");
    ASSERT_EQ(raw.size(), 1u);
    std::vector<PrinterStatus> got;
    moonraker::parseNotifyStatusUpdate(message(raw[0]),
                                       [&](PrinterStatus s) { got.push_back(std::move(s)); });
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].PrintStats && got[0].PrintStats->State);
    EXPECT_EQ(*got[0].PrintStats->State, "complete");
    EXPECT_EQ(*got[0].PrintStats->Filename, "tiny.gcode");
    EXPECT_FALSE(got[0].PrintStats->PrintDuration);
    ASSERT_TRUE(got[0].DisplayStatus);
    EXPECT_EQ(got[0].DisplayStatus->Progress, 1.0);
    EXPECT_EQ(got[0].VirtualSDCard->FileSize, 117);
}

// A single member of the wrong type (file_size 1.5 where a whole number is expected) drops the
// whole update and logs an error. Position lists come out with exactly four numbers whatever
// length arrived.
TEST(StatusUpdate, WrongTypesDropTheUpdateAndCoordinatesComeOutWithFourNumbers) {
    common::LogCapture log;
    std::vector<PrinterStatus> got;
    auto collect = [&](PrinterStatus s) { got.push_back(std::move(s)); };
    moonraker::parseNotifyStatusUpdate(
        message(
            R"({"method":"notify_status_update","params":[{"virtual_sdcard":{"file_size":1.5}}]})"),
        collect);
    // Nothing was delivered at all, so the bad field discards the update rather than only its
    // virtual_sdcard part.
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(log.contains("parseNotifyStatusUpdate error: "));

    moonraker::parseNotifyStatusUpdate(
        message(
            R"({"method":"notify_status_update","params":[{"toolhead":{"position":[1,2,3]},"gcode_move":{"position":[1,2,3,4,5]}}]})"),
        collect);
    ASSERT_EQ(got.size(), 1u);
    // Three numbers are padded with a zero, so [1,2,3] becomes [1,2,3,0]. Five are cut to four, so
    // [1,2,3,4,5] becomes [1,2,3,4]. An AxisMaximum that never arrived still reads as four zeros.
    EXPECT_EQ(got[0].Toolhead->Position, (std::vector<double>{1, 2, 3, 0}));
    EXPECT_EQ(got[0].GcodeMove->Position, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(got[0].Toolhead->AxisMaximum, (std::vector<double>{0, 0, 0, 0}));
}

// Keys holding a space map to their own members. With both "fan" (0.9) and "fan_generic
// cooling_fan" (0.5) present, Fan ends up with 0.5. The layer counts are read from the info object
// nested inside print_stats.
TEST(StatusUpdate, EveryKeyReachesItsMember) {
    auto status = common::json::decode<PrinterStatus>(R"({
        "fan_generic cooling_fan":{"speed":0.5},"output_pin fan_assist":{"value":0.25},
        "fan_generic Chamber_fan":{"speed":0.75,"temperature":30,"target":40},
        "mcu MKS_THR":{"mcu_version":"v1"},"heater_fan Fan0":{"speed":1},
        "stepper_enable":{"steppers":{"stepper_x":true}},"fan":{"speed":0.9},
        "print_stats":{"info":{"total_layer":12,"current_layer":3}}})");
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->Fan->Speed, 0.5);
    EXPECT_EQ(status->OutputPinFanAssist->Value, 0.25);
    EXPECT_EQ(status->FanGenericChamberFan->Target, 40);
    EXPECT_EQ(status->MCU_MKS_THR->MCUVersion, "v1");
    // The "mcu MKS_THR" key fills only MCU_MKS_THR; the plain MCU member stays unset.
    EXPECT_FALSE(status->MCU);
    EXPECT_EQ(status->HeaterFanFan0->Speed, 1);
    EXPECT_TRUE(status->StepperEnable->Steppers.at("stepper_x"));
    EXPECT_EQ(*status->PrintStats->Info->TotalLayer, 12);
    EXPECT_EQ(*status->PrintStats->Info->CurrentLayer, 3);
}

// One case: the print state written into the recorded answer, and the state the status handler is
// expected to deliver for it.
struct QueryCase {
    std::string state;
    std::string delivered;
};

class QueryAnswer : public ::testing::TestWithParam<QueryCase> {};

// A recorded query answer is sent with its print state swapped for each case. The finished states
// complete, error and cancelled arrive as "standby", while printing, paused and standby arrive
// unchanged. Filename and file position must be untouched by the swap.
TEST_P(QueryAnswer, FinishedStatesAreReportedAsStandby) {
    common::FakeClock clock(0, false);
    moonraker::Client client(clock);
    StatusLog statuses;
    client.setStatusHandler(statuses.handler());
    auto raw = recordedResponse("sim_65_printer.objects.query_after_print.json");
    auto at = raw.find("\"complete\"");
    ASSERT_NE(at, std::string::npos);
    // The 10 replaced characters are "complete" with its two quotes (8 + 2). Only the first
    // occurrence of the state is replaced.
    raw.replace(at, 10, "\"" + GetParam().state + "\"");
    client.OnPrinterObjectsQueryResponse(raw);
    auto got = statuses.items();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0].PrintStats->State, GetParam().delivered);
    EXPECT_EQ(*got[0].PrintStats->Filename, "tiny.gcode");
    EXPECT_EQ(got[0].VirtualSDCard->FilePosition, 117);
}

INSTANTIATE_TEST_SUITE_P(
    States, QueryAnswer,
    ::testing::Values(QueryCase{"complete", "standby"}, QueryCase{"error", "standby"},
                      QueryCase{"cancelled", "standby"}, QueryCase{"printing", "printing"},
                      QueryCase{"paused", "paused"}, QueryCase{"standby", "standby"}));

// The recorded query answer goes through the client and its handler. The subscription answer is
// decoded directly and never reaches the handler. The hand-written third answer is partly broken.
TEST(QueryAnswerDecoding, RecordedAnswersAndAPartlyBrokenOne) {
    common::FakeClock clock(0, false);
    moonraker::Client client(clock);
    StatusLog statuses;
    client.setStatusHandler(statuses.handler());
    common::LogCapture log;
    client.OnPrinterObjectsQueryResponse(recordedResponse("sim_61_printer.objects.query.json"));
    // The subscription answer has the same shape and decodes the same way.
    moonraker::ObjectQueryResponse subscribed;
    ASSERT_TRUE(moonraker::decodeObjectQueryResponse(
        recordedResponse("sim_62_printer.objects.subscribe.json"), subscribed));
    EXPECT_EQ(subscribed.Result.Status.Extruder->SmoothTime, 0.04);
    EXPECT_FALSE(subscribed.Result.Status.DisplayStatus->Message);

    // "heater_bed" is fine, then "print_stats" has a wrong type: what came before is kept.
    client.OnPrinterObjectsQueryResponse(
        R"({"jsonrpc":"2.0","result":{"eventtime":1,"status":{"heater_bed":{"target":60},"print_stats":{"state":5}}},"id":3})");
    auto got = statuses.items();
    // There are two deliveries: one for the recorded answer and one for the broken answer. The
    // broken answer still yields its heater_bed part even though print_stats carried a number as
    // its state.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Webhooks->State, "ready");
    EXPECT_EQ(*got[0].Extruder->Temperature, 0.0);
    EXPECT_EQ(*got[0].PrintStats->State, "standby");
    EXPECT_EQ(*got[1].HeaterBed->Target, 60.0);
    EXPECT_TRUE(log.contains("parse ObjectQueryResponse error: "));
    // Besides the decode error, the raw answer text is logged under the handler's name.
    EXPECT_TRUE(log.contains("OnPrinterObjectsQueryResponse {\"jsonrpc\""));
}

// An answer carrying an error member delivers no status. Its code and message are logged as
// "moonraker error <code>: <message>".
TEST(QueryAnswerDecoding, AnErrorAnswerPassesNoStatusOn) {
    common::FakeClock clock(0, false);
    moonraker::Client client(clock);
    StatusLog statuses;
    client.setStatusHandler(statuses.handler());
    common::LogCapture log;
    // Recorded while Klipper was away.
    client.OnPrinterObjectsQueryResponse(
        R"({"jsonrpc":"2.0","error":{"code":503,"message":"Klippy Host not connected"},"id":3})");
    EXPECT_TRUE(statuses.items().empty());
    EXPECT_TRUE(
        log.contains("parse ObjectQueryResponse error: moonraker error 503: Klippy Host not connected"));
}

// After the "//" marks are stripped, any JSON object counts as an AMS state. AMS fields missing
// from the line come out as zero.
TEST(ConsoleLine, AmsStateIsAnyJsonObjectAfterRemovingTheCommentMarks) {
    auto got = console("// {\"mc_state\": 2}");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].AmsStatus);
    EXPECT_EQ(got[0].AmsStatus->McState, 2);
    // All ten AMS fields are written, and every one absent from the line is 0, so unset AMS fields
    // default to zero instead of staying empty.
    EXPECT_EQ(
        common::json::encode(*got[0].AmsStatus),
        R"({"dev_id":0,"active_dev_id":0,"dev_mode":0,"cache_empty":0,"cache_full":0,"cache_exist":0,"mc_state":2,"ma_state":0,"entry_state":0,"park_state":0})");
    EXPECT_FALSE(got[0].CaseLightStatus || got[0].CustomGCodeError);

    got = console("{}");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].AmsStatus->McState, 0);

    // Taken as AMS whatever keys it holds, before the other recognisers.
    got = console("// {\"note\": \"P0 LED_State=1\"}");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].AmsStatus);
    EXPECT_FALSE(got[0].CaseLightStatus);

    // The second "//" inside the object is removed as well, so both dev_id 3 and park_state 1 are
    // read.
    got = console("// {\"dev_id\": 3, // \"park_state\": 1}");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].AmsStatus->DeviceId, 3);
    EXPECT_EQ(got[0].AmsStatus->ParkState, 1);
}

// One console line and the single recogniser expected to take it; None means no status is
// delivered.
struct LineCase {
    std::string line;
    enum Kind { None, Ams, LightOn, LightOff, Error } kind;
};

class ConsoleLines : public ::testing::TestWithParam<LineCase> {};

// A recognised line gives exactly one status, and the member set is the one for its kind. An error
// keeps the whole line as its message.
TEST_P(ConsoleLines, RecognisedInOrder) {
    auto got = console(GetParam().line);
    if (GetParam().kind == LineCase::None) {
        EXPECT_TRUE(got.empty());
        return;
    }
    ASSERT_EQ(got.size(), 1u);
    const auto& s = got[0];
    switch (GetParam().kind) {
    case LineCase::Ams:
        EXPECT_TRUE(s.AmsStatus);
        break;
    case LineCase::LightOn:
        ASSERT_TRUE(s.CaseLightStatus);
        EXPECT_TRUE(s.CaseLightStatus->Enable);
        break;
    case LineCase::LightOff:
        ASSERT_TRUE(s.CaseLightStatus);
        EXPECT_FALSE(s.CaseLightStatus->Enable);
        break;
    case LineCase::Error:
        ASSERT_TRUE(s.CustomGCodeError);
        EXPECT_EQ(*s.CustomGCodeError->Message, GetParam().line);
        break;
    default:
        break;
    }
}

// LED_State=1 counts as on only when the 1 is not followed by more digits. Values 0, 10, 01, 2, a
// long run of 7s, or 1 followed by zeros all mean off, and an empty value yields nothing. A match
// without a digit ("x") is passed over for a later one. "!!" must start the line. JSON that is not
// an object, a non-integer mc_state, or text after the object yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConsoleLines,
    ::testing::Values(LineCase{"P0 LED_State=1", LineCase::LightOn},
                      LineCase{"P0 LED_State=0", LineCase::LightOff},
                      LineCase{"P0 LED_State=10", LineCase::LightOff},
                      LineCase{"P0 LED_State=01", LineCase::LightOff},
                      LineCase{"P0 LED_State=2", LineCase::LightOff},
                      LineCase{"// echo: P0 LED_State=1 done", LineCase::LightOn},
                      LineCase{"P0 LED_State=", LineCase::None},
                      LineCase{"P0 LED_State=x, P0 LED_State=1", LineCase::LightOn},
                      LineCase{"P0 LED_State=" + std::string(50000, '7'), LineCase::LightOff},
                      LineCase{"P0 LED_State=1" + std::string(50000, '0'), LineCase::LightOff},
                      LineCase{"!! Must home axis first: 131.000 108.000 105.000 [0.000]",
                               LineCase::Error},
                      LineCase{"!!", LineCase::Error}, LineCase{"! single mark", LineCase::None},
                      LineCase{" !! not at the start", LineCase::None},
                      LineCase{"ok", LineCase::None}, LineCase{"// action:paused", LineCase::None},
                      LineCase{"// Unknown command:\"NOT_A_COMMAND\"", LineCase::None},
                      LineCase{"42", LineCase::None}, LineCase{"// 42", LineCase::None},
                      LineCase{"\"text\"", LineCase::None}, LineCase{"[1, 2]", LineCase::None},
                      LineCase{"null", LineCase::None},
                      LineCase{"{\"mc_state\": 2.5}", LineCase::None},
                      LineCase{"{} trailing", LineCase::None}, LineCase{"// {}", LineCase::Ams}));

// Only the first kMaxConsoleLine bytes of a line are examined. The LED text placed after
// kMaxConsoleLine spaces is never seen, and a 100003-byte error line keeps just its first
// kMaxConsoleLine bytes as the message.
TEST(ConsoleLine, LongLinesAreLookedAtOnlyUpToTheLimit) {
    // A light state beyond the limit is not seen; a firmware error keeps its first bytes.
    auto got = console(std::string(moonraker::kMaxConsoleLine, ' ') + "P0 LED_State=1");
    EXPECT_TRUE(got.empty());
    std::string error = "!! " + std::string(100000, 'e');
    got = console(error);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0].CustomGCodeError->Message, error.substr(0, moonraker::kMaxConsoleLine));
}

TEST(ConsoleLine, RecordedLinesAndANonTextParameter) {
    for (const auto& raw : recordedNotifications("notify_gcode_response")) {
        auto msg = message(raw);
        std::vector<PrinterStatus> got;
        moonraker::parseNotifyNotifyGcode(msg, [&](PrinterStatus s) { got.push_back(s); });
        // rfind("!!", 0) == 0 is a starts-with test. Each recorded line yields one status exactly
        // when it begins with "!!".
        bool error = msg.Params[0].get<std::string>().rfind("!!", 0) == 0;
        EXPECT_EQ(got.size(), error ? 1u : 0u) << raw;
    }
    common::LogCapture log;
    RPCMessage number;
    number.Params.push_back(42);
    // A parameter that is not text must log an error and never call the callback; the FAIL inside
    // the callback catches any call.
    moonraker::parseNotifyNotifyGcode(number, [](PrinterStatus) { FAIL(); });
    EXPECT_TRUE(log.contains("parseNotifyNotifyGcode gcodeResponse error: "));
}

// The process-statistics decoder takes no callback, so the log is the only thing checked. It stays
// quiet for the recorded updates and reports a memory value given as text.
TEST(ProcStats, RecordedStatisticsPassTheShapeCheckAndAWrongShapeIsLogged) {
    common::LogCapture log;
    auto recorded = recordedNotifications("notify_proc_stat_update");
    ASSERT_FALSE(recorded.empty());
    for (const auto& raw : recorded)
        moonraker::parseNotifyProcStatUpdate(message(raw));
    EXPECT_FALSE(log.contains("parseNotifyProcStatUpdate error"));
    moonraker::parseNotifyProcStatUpdate(message(
        R"({"method":"notify_proc_stat_update","params":[{"moonraker_stats":{"memory":"lots"}}]})"));
    EXPECT_TRUE(log.contains("parseNotifyProcStatUpdate error: "));
}

// The decoders run in the client's tasks when the printer sends notifications.
class Notifications : public PrinterFixture {};

// End to end: the recorded update and two console lines go over a real connection. Each wait
// succeeds once a delivered status of that kind matches.
TEST_F(Notifications, ReachTheStatusHandlerThroughTheSession) {
    connect(printer.address());
    for (const auto& raw : recordedNotifications("notify_status_update"))
        printer.sendRaw(raw);
    printer.consoleLine("P0 LED_State=1");
    printer.consoleLine("// {\"mc_state\": 1}");
    EXPECT_TRUE(statuses.waitFor([](const PrinterStatus& s) {
        return s.PrintStats && s.PrintStats->State && *s.PrintStats->State == "complete";
    }));
    EXPECT_TRUE(statuses.waitFor(
        [](const PrinterStatus& s) { return s.CaseLightStatus && s.CaseLightStatus->Enable; }));
    EXPECT_TRUE(statuses.waitFor(
        [](const PrinterStatus& s) { return s.AmsStatus && s.AmsStatus->McState == 1; }));
}

} // namespace
} // namespace moonraker_test
