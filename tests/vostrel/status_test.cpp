/*
 * Drives StatusReporter with decoded printer-status fragments and checks what it publishes through
 * a RecordingSender. StatusFixture owns the collaborators: a FakeClock, an address list behind a
 * lock that the interface lister returns, and hooks that record history requests, snapshot frames
 * and video encodes. merge feeds one JSON fragment to onUpdatePrinterStatus. The reporter folds it
 * into its cumulative PrinterInfo, sets HaveUpdate when something counts as a change, and sends a
 * "printer" record at most once a second, leaving later changes to checkNeedSendPrinterInfo. The
 * flush task and the address watch run on jthreads and are paced by advancing the clock.
 */
#include "common/clock.h"
#include "common/log.h"
#include "recording_sender.h"
#include "vostrel/status_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using moonraker::PrinterStatus;
using vostrel::NetInterface;
using vostreltest::RecordingSender;

namespace {

// A decode failure is reported as a test failure, but an empty status is still returned so the
// caller can go on.
PrinterStatus decode(const std::string& text) {
    auto s = common::json::decode<PrinterStatus>(text);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : PrinterStatus{};
}

struct StatusFixture {
    RecordingSender mqtt;
    common::FakeClock clock{0, false};
    // Address of the wireless entry; tests replace it under ipMu while the address watch may be
    // reading it through the lister on another thread.
    std::vector<std::string> interfacesIp{"192.168.1.20"};
    std::mutex ipMu;
    std::vector<std::pair<std::string, int64_t>> snapshots;
    // Filled by the encodeVideo hook, which the test reads under videoMu and polls for, since the
    // encode may run on another thread.
    std::vector<std::string> videos;
    std::mutex videoMu;
    std::atomic<int> historyRequests{0};
    // Built by an immediately invoked lambda so that moduleId 12 is set before the reporter is
    // constructed with it.
    vostrel::Identity identity = [] {
        vostrel::Identity id;
        id.moduleId = 12;
        return id;
    }();
    // Declared after every member it uses, so mqtt, clock, identity and the fields its hooks
    // capture are already built when its constructor runs.
    vostrel::StatusReporter reporter;

    StatusFixture()
        : reporter(mqtt, clock, identity,
                   [this] {
                       std::lock_guard l(ipMu);
                       return common::Result<std::vector<NetInterface>>(std::vector<NetInterface>{
                           {"lo", 1, true, true, "", {"127.0.0.1"}},
                           {"wlan0", 2, true, false, "\x01\x02", interfacesIp}});
                   },
                   hooks()) {}

    vostrel::StatusHooks hooks() {
        vostrel::StatusHooks h;
        h.deviceName = [] { return std::string("Bench"); };
        h.checkVersion = [] { return vostrel::VersionData{"1.0", "2.0"}; };
        h.requestNewestHistory = [this] { ++historyRequests; };
        h.takeSnapShot = [this](const std::string& id, int64_t layer) { snapshots.emplace_back(id, layer); };
        h.encodeVideo = [this](const std::string& id) {
            std::lock_guard l(videoMu);
            videos.push_back(id);
        };
        return h;
    }
    void merge(const std::string& text) { reporter.onUpdatePrinterStatus(decode(text)); }
    // HaveUpdate stays true while a change waits to be sent, and a send clears it.
    bool changed() const { return reporter.snapshot().FdmStatus.HaveUpdate; }
};

} // namespace

TEST(StatusReport, TemperaturesCountAsChangesOnlyWhenTheWholeDegreeMoves) {
    StatusFixture fx;
    fx.merge(R"({"extruder":{"temperature":210.2}})");
    EXPECT_EQ(fx.mqtt.sent("printer").size(), 1u);
    EXPECT_EQ(fx.mqtt.sent("printer")[0].data["fdmStatus"]["extruder"]["temperature"], 210);
    // Moves past the one-second limit so the next counted change is sent at once; without this,
    // the send count could not show whether the change counted.
    fx.clock.advance(5s);
    // 210.9 still rounds down to 210, so the whole degree has not moved and no change is marked.
    fx.merge(R"({"extruder":{"temperature":210.9}})");
    EXPECT_FALSE(fx.changed());
    EXPECT_EQ(fx.mqtt.sent("printer").size(), 1u);
    fx.merge(R"({"extruder":{"temperature":211.0}})");
    EXPECT_EQ(fx.mqtt.sent("printer").size(), 2u);
    // A target counts whenever it is present, even unchanged; the temperature stays.
    fx.clock.advance(5s);
    fx.merge(R"({"extruder":{"target":0}})");
    // The record carries the cumulative state, so the earlier temperature of 211 is still present
    // next to the new target.
    auto last = fx.mqtt.sent("printer").back().data["fdmStatus"]["extruder"];
    EXPECT_EQ(fx.mqtt.sent("printer").size(), 3u);
    EXPECT_EQ(last["temperature"], 211);
    EXPECT_EQ(last["target"], 0);
}

TEST(StatusReport, AtMostOneRecordASecondTheRestByTheFlushTask) {
    StatusFixture fx;
    fx.merge(R"({"toolhead":{"position":[1,2,3,4]}})");
    ASSERT_EQ(fx.mqtt.sent("printer").size(), 1u);
    // 300 ms after the first send, the second change is held as pending (HaveUpdate) instead of
    // being sent.
    fx.clock.advance(300ms);
    fx.merge(R"({"toolhead":{"position":[5,6,7,8]}})");
    EXPECT_EQ(fx.mqtt.sent("printer").size(), 1u);
    EXPECT_TRUE(fx.changed());

    // The flush task sleeps on the clock and sends the pending record once a second has passed
    // since the last send.
    std::jthread flush([&](std::stop_token st) { fx.reporter.checkNeedSendPrinterInfo(st); });
    ASSERT_TRUE(fx.clock.waitForSleepers(1));
    EXPECT_EQ(fx.mqtt.sent("printer").size(), 1u);  // 0.3 s after the first: not yet
    fx.clock.advance(1s);                            // 1.3 s after the first send
    ASSERT_TRUE(fx.mqtt.waitFor("printer", 2));
    auto second = fx.mqtt.sent("printer")[1];
    EXPECT_EQ(second.data["fdmStatus"]["toolhead"]["position"], nlohmann::json({5, 6, 7, 8}));
    // Records sent by the flush task use QoS 0.
    EXPECT_EQ(second.qos, 0);
    flush.request_stop();
}

TEST(StatusReport, TheRecordHasItsKeysInOrderAndAlwaysCarriesTheSpeedFactor) {
    StatusFixture fx;
    // A zero speed factor must still be sent, and "fan_generic cooling_fan" is reported under
    // part_fan.
    fx.merge(R"({"gcode_move":{"speed_factor":0}, "fan_generic cooling_fan":{"speed":0.5}})");
    auto rec = fx.mqtt.sent("printer").at(0);
    // rfind with position 0 is a prefix test: the serialized text must begin with these keys in
    // this order, so member order is part of the format.
    EXPECT_EQ(rec.text.rfind(R"({"ac":"printInfo","state":"","exception":"","printData":{"file":"","name":"",)", 0), 0u)
        << rec.text;
    std::vector<std::string> keys;
    for (auto it = rec.data["fdmStatus"].begin(); it != rec.data["fdmStatus"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"toolhead", "extruder", "heater_bed", "part_fan", "auxiliary_fan",
                                              "ams_status", "case_light_status", "display_status", "chamber_fan",
                                              "shield", "gcode_move"}));
    EXPECT_EQ(rec.data["fdmStatus"]["gcode_move"]["speed_factor"], 0);
    // display_status.message is sent as null when no message has been set.
    EXPECT_TRUE(rec.data["fdmStatus"]["display_status"]["message"].is_null());
    EXPECT_EQ(rec.data["fdmStatus"]["part_fan"]["speed"], 0.5);
}

TEST(StatusReport, ProgressGivesTheTotalTimeFromTheTimeSoFar) {
    StatusFixture fx;
    // Duration 600.7 s at progress 0.25 gives 600 / 0.25 = 2400, so the seconds are truncated
    // before dividing (600.7 / 0.25 would give 2402).
    fx.merge(R"({"print_stats":{"print_duration":600.7}})");
    fx.merge(R"({"display_status":{"progress":0.25}})");
    EXPECT_EQ(fx.reporter.snapshot().PrintData.ProgData.TotalTime, 2400);
    // Progress 0 cannot give a total time, so the earlier 2400 is kept.
    fx.merge(R"({"display_status":{"progress":0}})");
    EXPECT_EQ(fx.reporter.snapshot().PrintData.ProgData.TotalTime, 2400);
}

TEST(StatusReport, APrintFromFileNameToCompleteAndTheResetAfterIt) {
    StatusFixture fx;
    common::LogCapture logs;
    // File keeps only the base name, FilePath keeps the full path, and "printing" maps to the
    // state "print".
    fx.merge(R"({"print_stats":{"filename":"sub/dir/part.gcode","state":"printing","info":{"total_layer":40,"current_layer":1}}})");
    auto s = fx.reporter.snapshot();
    EXPECT_EQ(s.State, "print");
    EXPECT_EQ(s.PrintData.File, "part.gcode");
    EXPECT_EQ(s.PrintData.FilePath, "sub/dir/part.gcode");
    EXPECT_EQ(s.PrintData.ProgData.TotalNum, 40);
    EXPECT_EQ(fx.historyRequests, 2);  // the file name and a print without an id
    EXPECT_TRUE(logs.contains("Printing but no printid. SendPrinterObjectsQuery"));
    EXPECT_TRUE(fx.snapshots.empty());  // no frame without a print id

    // Setting a print id through update is what lets later layer changes take snapshot frames.
    fx.reporter.update([](vostrel::PrinterInfo& info) {
        info.PrintData.ProgData.PrintId = "p-77";
        info.PrintData.ProgData.StartTime = 1700000000;
    });
    fx.merge(R"({"print_stats":{"info":{"current_layer":2}}})");
    // Merging the same layer twice gives one frame, so only a change of layer takes a snapshot.
    fx.merge(R"({"print_stats":{"info":{"current_layer":2}}})");
    EXPECT_EQ(fx.snapshots, (std::vector<std::pair<std::string, int64_t>>{{"p-77", 2}}));

    fx.merge(R"({"print_stats":{"state":"paused"}})");
    EXPECT_EQ(fx.reporter.snapshot().State, "pause");
    // Completion resets the print data to idle and restores the name from the deviceName hook; the
    // video encode for the finished print id may arrive later, so the loop below polls for up to
    // about two seconds.
    fx.merge(R"({"print_stats":{"state":"complete"}})");
    s = fx.reporter.snapshot();
    EXPECT_EQ(s.State, "idle");
    EXPECT_EQ(s.PrintData.Name, "Bench");
    EXPECT_EQ(s.PrintData.File, "");
    EXPECT_EQ(s.PrintData.ProgData.PrintId, "");
    EXPECT_EQ(s.PrintData.ProgData.StartTime, 0);
    EXPECT_EQ(s.PrintData.ProgData.TotalNum, 0);
    for (int i = 0; i < 2000; ++i) {
        std::lock_guard l(fx.videoMu);
        if (!fx.videos.empty()) break;
        std::this_thread::sleep_for(1ms);
    }
    std::lock_guard l(fx.videoMu);
    EXPECT_EQ(fx.videos, std::vector<std::string>{"p-77"});
}

TEST(StatusReport, StatesMapAndFirmwareErrorsWin) {
    struct Case {
        const char* state;
        const char* want;
    };
    StatusFixture fx;
    // error, cancelled, standby and unknown states map to "idle"; only printing and paused have
    // their own states.
    for (auto c : {Case{"printing", "print"}, Case{"paused", "pause"}, Case{"standby", "idle"},
                   Case{"error", "idle"}, Case{"cancelled", "idle"}, Case{"weird", "idle"}}) {
        fx.merge(std::string(R"({"print_stats":{"state":")") + c.state + "\"}}");
        EXPECT_EQ(fx.reporter.snapshot().State, c.want) << c.state;
    }
    // When both messages arrive in one update, the firmware's custom_gcode_error text wins over
    // print_stats.
    fx.merge(R"({"print_stats":{"message":"from stats"},"custom_gcode_error":{"message":"!! Move out of range"}})");
    EXPECT_EQ(fx.reporter.snapshot().Exception, "!! Move out of range");
    // A later firmware error replaces the earlier one.
    fx.merge(R"({"custom_gcode_error":{"message":"!! MCU shutdown"}})");
    EXPECT_EQ(fx.reporter.snapshot().Exception, "!! MCU shutdown");
}

TEST(StatusReport, OverlongPrinterTextsAreRefusedOrCut) {
    StatusFixture fx;
    common::LogCapture logs;
    fx.merge(R"({"print_stats":{"filename":"a/ok.gcode"}})");
    // A file name of 4097 bytes is refused as a whole, and the earlier path is kept.
    fx.merge(R"({"print_stats":{"filename":")" + std::string(4097, 'f') + "\"}}");
    EXPECT_EQ(fx.reporter.snapshot().PrintData.FilePath, "a/ok.gcode");
    EXPECT_TRUE(logs.contains("printer file name refused: 4097 bytes, above the limit of 4096"));

    // Error texts keep their first 1024 bytes, never half a character.
    std::string message = std::string(1023, 'e') + "\u00e9 and more";
    fx.merge(R"({"print_stats":{"message":")" + message + "\"}}");
    // The é is two bytes in UTF-8, starting at byte 1023, so a cut at 1024 would split it; the
    // text is cut back to 1023 bytes.
    EXPECT_EQ(fx.reporter.snapshot().Exception, std::string(1023, 'e'));
    fx.merge(R"({"custom_gcode_error":{"message":")" + std::string(5000, 'm') + "\"}}");
    // An ASCII message of 5000 bytes keeps exactly its first 1024.
    EXPECT_EQ(fx.reporter.snapshot().Exception, std::string(1024, 'm'));
}

TEST(StatusReport, AmsAndShieldMarkOnlyRealChanges) {
    StatusFixture fx;
    fx.merge(R"({"ams_status":{"mc_state":1,"ma_state":2,"entry_state":3,"park_state":4,"dev_id":9}})");
    fx.clock.advance(5s);
    // Only dev_id differs from the earlier record, and that alone does not count as a change.
    fx.merge(R"({"ams_status":{"mc_state":1,"ma_state":2,"entry_state":3,"park_state":4,"dev_id":8}})");
    EXPECT_FALSE(fx.changed());
    fx.reporter.onShieldStatus(true, "PLA");
    EXPECT_TRUE(fx.changed());
    // More than a second has passed since the last send, so this empty update sends the pending
    // shield change and clears the flag.
    fx.merge(R"({})");  // sends
    EXPECT_FALSE(fx.changed());
    // The same shield values again are not a change.
    fx.reporter.onShieldStatus(true, "PLA");
    EXPECT_FALSE(fx.changed());
    // An absent connected value leaves the stored one as it is, while the new setting counts as a
    // change.
    fx.reporter.onShieldStatus(std::nullopt, "TPU");
    EXPECT_TRUE(fx.changed());
    EXPECT_EQ(fx.reporter.snapshot().FdmStatus.Shield.Setting, "TPU");
}

TEST(StatusReport, DevInfoCarriesModelVersionsAndThePrivateAddress) {
    StatusFixture fx;
    // model is the module id as text, the versions come from the checkVersion hook, wifi is the
    // private interface address, and screenSize is empty.
    fx.reporter.SendDevInfo();
    auto d = fx.mqtt.sent("devInfo").at(0);
    EXPECT_EQ(d.text, R"({"model":"12","hardVersion":"1.0","softVersion":"2.0","wifi":"192.168.1.20","screenSize":""})");
    EXPECT_EQ(d.qos, 0);

    struct Case {
        std::vector<std::string> ips;
        std::string want;
    };
    const Case cases[] = {{{"8.8.8.8"}, ""},
                          {{"8.8.8.8", "172.20.1.2"}, "172.20.1.2"},
                          {{"172.32.0.1", "10.0.0.7"}, "10.0.0.7"},
                          {{"172.15.0.1"}, ""},
                          {{}, ""}};
    for (const auto& c : cases) {
        {
            std::lock_guard l(fx.ipMu);
            fx.interfacesIp = c.ips;
        }
        EXPECT_EQ(fx.reporter.getMyIp(), c.want);
    }
}

TEST(StatusReport, TheAddressWatchReportsAMoveWithinAMinute) {
    StatusFixture fx;
    common::LogCapture logs;
    std::jthread watch([&](std::stop_token st) { fx.reporter.checkIpChanged(st); });
    ASSERT_TRUE(fx.clock.waitForSleepers(1));
    fx.clock.advance(60s);  // the first check only records the address
    ASSERT_TRUE(fx.clock.waitForSleeps(2));
    ASSERT_TRUE(fx.clock.waitForSleepers(1));
    EXPECT_TRUE(fx.mqtt.sent("devInfo").empty());
    {
        std::lock_guard l(fx.ipMu);
        fx.interfacesIp = {"10.0.0.7"};
    }
    // The next check sees the new address, logs the move and sends devInfo with it.
    fx.clock.advance(60s);
    ASSERT_TRUE(logs.waitFor("IP changed from 192.168.1.20 to 10.0.0.7"));
    ASSERT_TRUE(fx.mqtt.waitFor("devInfo", 1));
    EXPECT_EQ(fx.mqtt.sent("devInfo")[0].data["wifi"], "10.0.0.7");
    watch.request_stop();
}
