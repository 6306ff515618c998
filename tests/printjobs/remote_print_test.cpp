// Print orders from the cloud: options, refusals, the "url" road (download, verify, upload,
// settings, start, the delayed second settings write) and "local" prints.
#include "http_servers.h"

#include "../vostrel/recording_sender.h"
#include "common/clock.h"
#include "common/log.h"
#include "pki.h"
#include "vostrel/mqtt_remotePrint.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace printjobtest {
namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::writeFile;
using Json = nlohmann::ordered_json;

// Starting content of the feeder settings file: its zero values and empty access map let a test
// see whether RemotePrint wrote the file, and rewriting it resets the file so a second write can
// be detected.
const char* kSettings = R"({"Auto_Replace_state":0,"Tessel_Kit_state":1,"Tessel_Kit_num":0,"Tessel_Kit_access":{}})";

// RemotePrint with recording hooks in place of the printer link.
struct Rig {
    testsupport::TempDir dir;
    // Sleeps are recorded instead of waited, so the five-second delay before the second settings
    // write is checked at once; unixMillis also names the download file.
    common::FakeClock clock;
    // Captures every reply by topic, so tests count and read the remotePrint acknowledgements.
    vostreltest::RecordingSender mqtt;
    // Guards uploads, starts and answers: the hooks can run on the download pool's threads while
    // the test reads these vectors.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> uploads;  // remote name, content
    std::vector<std::pair<std::string, bool>> starts;          // file, calibration
    // Each start hands over a callback that the test calls later to play the printer's reply;
    // until then the delayed settings write and, for local orders, the acknowledgement do not
    // happen.
    std::vector<vostrel::PrinterAnswer> answers;
    // Declared last, so it is destroyed before the members its hooks use.
    std::unique_ptr<vostrel::RemotePrint> print;

    Rig() {
        // The settings file must exist before RemotePrint is built, because the options point it
        // at this path.
        writeFile(dir.file("precfg.json"), kSettings);
        vostrel::RemotePrintHooks hooks;
        // Copies the uploaded file's bytes at call time, so tests compare content rather than a
        // local path.
        hooks.upload = [this](const std::string& name, const std::string& local) -> common::Status {
            std::lock_guard l(mu);
            uploads.emplace_back(name, readFile(local));
            return {};
        };
        // Always reports success and keeps the answer callback unanswered, leaving the test in
        // charge of when the printer replies.
        hooks.printStart = [this](const std::string& file, bool calibration, vostrel::PrinterAnswer a) -> common::Status {
            std::lock_guard l(mu);
            starts.emplace_back(file, calibration);
            answers.push_back(std::move(a));
            return {};
        };
        vostrel::RemotePrintOptions options;
        options.downloadDir = dir.file("downloads");
        options.feederSettingsFile = dir.file("precfg.json");
        print = std::make_unique<vostrel::RemotePrint>(mqtt, clock, std::move(hooks), options);
    }
    // Close stops RemotePrint's background work before the unique_ptr and then the other members
    // are destroyed.
    ~Rig() { print->Close(); }

    // A failed ASSERT inside this void helper only returns from the helper; the calling test
    // carries on.
    void command(const std::string& dataJson) {
        vostrel::RemotePrintRequest r;
        // The JSON is parsed with nlohmann and converted into a RemotePrintRequest; if the
        // conversion fails, the order is never delivered.
        ASSERT_TRUE(common::json::fromValue(Json::parse(dataJson), r));
        print->onGetRemotePrintCmd(r);
    }
    // Reads the file again on each call, so it shows the latest write.
    Json settings() { return Json::parse(readFile(dir.file("precfg.json"))); }
    size_t startCount() {
        std::lock_guard l(mu);
        return starts.size();
    }
};

// Builds the order by plain string concatenation with no escaping, so arguments must not contain
// quotes. The sequence is fixed at 17, which every acknowledgement for a url order echoes.
std::string urlOrder(const std::string& url, const std::string& checksum, const std::string& params = "{}",
                     const std::string& name = "part.gcode") {
    return R"({"type":"url","url":")" + url + R"(","checksum":")" + checksum + R"(","fileName":")" + name +
           R"(","sequence":17,"params":)" + params + "}";
}

TEST(RemotePrintOptions, AreReadInOrderWithTheirDefaults) {
    Rig rig;
    struct Case {
        const char* params;
        bool calibration, refill;
        // Expected feeder.t values for t0 to t3, where -1 means the slot was not set.
        std::vector<int> slots;
    } cases[] = {
        {"{}", true, false, {-1, -1, -1, -1}},
        {R"({"t0":0})", true, false, {1, -1, -1, -1}},
        {R"({"t0":2.7,"t1":-2,"t3":1})", true, false, {3, -1, -1, 2}},
        {R"({"calibration":false,"autoSameColorRefill":true})", false, true, {-1, -1, -1, -1}},
        {R"({"calibration":"no","t2":"1","autoSameColorRefill":1})", true, false, {-1, -1, -1, -1}},
    };
    // One RemotePrint is reused for every case; the cases only read calibration, refill and the
    // slots, which each call rebuilds from its params.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        std::map<std::string, common::json::Value> params;
        Json parsed = Json::parse(c.params);
        // Copies each top-level key into the map that readParams takes, keeping the JSON value's
        // type, so strings and numbers reach it as they are.
        for (auto& [k, v] : parsed.items()) params[k] = v;
        auto o = rig.print->readParams(params);
        EXPECT_EQ(o.calibration, c.calibration);
        EXPECT_EQ(o.feeder.refill, c.refill);
        EXPECT_EQ(std::vector<int>(o.feeder.t, o.feeder.t + 4), c.slots);
    }
    // Capturing starts only here, so the log checks see just the next call.
    common::LogCapture logs;
    // A number is cut to a whole number and then raised by one: 0.4 is logged as 1, and in the
    // table 2.7 gives 3, -2 gives -1 and 1 gives 2. Strings and non-boolean flags leave the
    // defaults as they are.
    rig.print->readParams({{"timelapse", false}, {"t1", 0.4}});
    EXPECT_FALSE(rig.print->timelapseEnabled);
    EXPECT_TRUE(logs.contains("onGetRemotePrintCmd enableTimelapse: false"));
    EXPECT_TRUE(logs.contains("onGetRemotePrintCmd t1: 1"));
    rig.print->readParams({});
    EXPECT_FALSE(rig.print->timelapseEnabled) << "an order without the option keeps the switch";
}

TEST(RemotePrintOrder, UrlIsAnsweredBeforeTheFirstByteThenDownloadedUploadedAndStarted) {
    Rig rig;
    // Starts the download workers; local orders need no worker.
    rig.print->InitDownloadWorker();
    std::string data = patternBytes(300'000);
    RawHttpServer server([&](const RawRequest&, size_t) {
        RawReply r{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()), data};
        // hold keeps the reply back until release(), so the test can check the acknowledgement
        // while the download is still waiting for its first byte.
        r.hold = true;
        return r;
    });
    common::LogCapture logs;
    // With t1 set to 2, the settings later show 3 for T1; autoSameColorRefill true gives
    // Auto_Replace_state 1; calibration false reaches the start hook.
    rig.command(urlOrder(server.url(), sha256Hex(data), R"({"calibration":false,"t1":2,"autoSameColorRefill":true})"));
    auto acks = rig.mqtt.sent("remotePrint");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].text, R"({"code":200,"msg":"success","sequence":17})");
    // The acknowledgement is sent with QoS 1.
    EXPECT_EQ(acks[0].qos, 1);
    // Once the server has seen the request, the acknowledgement count is still one: no reply waits
    // for the download.
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(rig.mqtt.sent("remotePrint").size(), 1u);
    server.release();

    // Waits until the download, checksum check, upload and start have all run on the pool.
    ASSERT_TRUE(rig.print->pool().waitIdle(10s));
    {
        std::lock_guard l(rig.mu);
        ASSERT_EQ(rig.uploads.size(), 1u);
        EXPECT_EQ(rig.uploads[0].first, "part.gcode");
        EXPECT_TRUE(rig.uploads[0].second == data);
        ASSERT_EQ(rig.starts.size(), 1u);
        EXPECT_EQ(rig.starts[0], std::make_pair(std::string("part.gcode"), false));
    }
    // Written before the start, and again 5 seconds after the printer's answer.
    auto first = rig.settings();
    EXPECT_EQ(first["Auto_Replace_state"], 1);
    EXPECT_EQ(first["Tessel_Kit_num"], 2);
    EXPECT_EQ(first["Tessel_Kit_access"]["T1"], 3);
    // Resets the file and the recorded sleeps, so only the write triggered by the printer's answer
    // and its wait remain to be seen.
    writeFile(rig.dir.file("precfg.json"), kSettings);
    rig.clock.clearSleeps();
    rig.answers[0](R"({"jsonrpc":"2.0","result":"ok","id":3})");
    // Runs the work queued by the answer. On the fake clock the 5000 ms sleep is recorded, not
    // waited.
    rig.print->drain();
    EXPECT_EQ(rig.clock.sleeps(), std::vector<common::Millis>{5000ms});
    EXPECT_EQ(rig.settings()["Tessel_Kit_access"]["T1"], 3);
    EXPECT_TRUE(logs.contains(R"(SendPrinterPrintStart response: {"jsonrpc":"2.0","result":"ok","id":3})"));
    EXPECT_TRUE(logs.contains("Worker 1 downloading: part.gcode"));
    EXPECT_TRUE(logs.contains("Checksum verified for part.gcode"));
    EXPECT_EQ(rig.mqtt.sent("remotePrint").size(), 1u) << "no later reply reports the download's fate";
}

TEST(RemotePrintOrder, AServerIgnoringTheRangeStillGivesTheRightFileAndAStartedPrint) {
    Rig rig;
    rig.print->InitDownloadWorker();
    Nginx nginx(rig.dir.file("web"));
    ASSERT_TRUE(nginx.running());
    std::string data = patternBytes(2'000'000, 5);
    writeFile(nginx.filesDir() + "/big.gcode", data);
    // A partial file of this job from an earlier attempt.
    writeFile(vostrel::downloadPath(rig.dir.file("downloads"), "big.gcode", rig.clock.unixMillis() / 1000),
              data.substr(0, 700'000));
    // The norange location ignores the Range header and always sends the whole file.
    rig.command(urlOrder(nginx.url("norange", "big.gcode"), sha256Hex(data), "{}", "big.gcode"));
    ASSERT_TRUE(rig.print->pool().waitIdle(20s));
    // Exactly one request was made, asking for the bytes after the partial file.
    EXPECT_EQ(nginx.ranges(), std::vector<std::string>{"bytes=700000-"});
    std::lock_guard l(rig.mu);
    ASSERT_EQ(rig.uploads.size(), 1u);
    // The upload still equals the source, so the full body sent in answer to a range request was
    // not appended to the partial bytes.
    EXPECT_TRUE(rig.uploads[0].second == data);
    ASSERT_EQ(rig.starts.size(), 1u);
    // With empty params, calibration defaults to true.
    EXPECT_EQ(rig.starts[0], std::make_pair(std::string("big.gcode"), true));
}

TEST(RemotePrintOrder, AWrongChecksumFailsSixAttemptsAndTheJobIsGone) {
    Rig rig;
    rig.print->InitDownloadWorker();
    Nginx nginx(rig.dir.file("web"));
    ASSERT_TRUE(nginx.running());
    std::string data = patternBytes(50'000, 6);
    writeFile(nginx.filesDir() + "/w.gcode", data);
    // A well-formed digest that does not match the served bytes, so the order passes the format
    // check and fails only after download.
    std::string upperWrong = sha256Hex("other");
    common::LogCapture logs;
    rig.command(urlOrder(nginx.url("range", "w.gcode"), upperWrong, "{}", "w.gcode"));
    // The acknowledgement is 200 because the checksum can only be compared once the file has been
    // fetched.
    EXPECT_EQ(rig.mqtt.sent("remotePrint")[0].data["code"], 200);
    ASSERT_TRUE(rig.print->pool().waitIdle(20s));
    // Six attempts each log one mismatch, and each makes a request that the range location
    // records.
    EXPECT_EQ(logs.count("Worker 1 failed: checksum mismatch for w.gcode"), 6u);
    EXPECT_EQ(nginx.ranges().size(), 6u);
    // After the last attempt the job is dropped from the queue; nothing is uploaded or started.
    EXPECT_EQ(rig.print->pool().queued(), 0u);
    EXPECT_EQ(rig.startCount(), 0u);
    EXPECT_EQ(rig.uploads.size(), 0u);
}

TEST(RemotePrintOrder, BadOrdersAreRefusedBeforeAnyDownload) {
    Rig rig;
    rig.print->InitDownloadWorker();
    // Answers 404 to anything, but the final check shows it is never asked.
    RawHttpServer server([](const RawRequest&, size_t) { return RawReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0", ""}; });
    std::string good = sha256Hex("x");
    struct Case {
        std::string order;
        int code;
        std::string msg;
    } cases[] = {
        {urlOrder(server.url(), good.substr(1)), 400, "invalid checksum"},
        {urlOrder(server.url(), good.substr(1) + "z"), 400, "invalid checksum"},
        {urlOrder(server.url(), good, "{}", "../../etc/passwd"), 400, "invalid file name"},
        {urlOrder(server.url(), good, "{}", "/abs.gcode"), 400, "invalid file name"},
        {urlOrder(server.url(), good, "{}", ""), 400, "invalid file name"},
        {R"({"type":"local","fileName":"a/../../b.gcode","sequence":17})", 400, "invalid file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        // Counts replies before each case, since every refused order adds exactly one.
        size_t before = rig.mqtt.sent("remotePrint").size();
        rig.command(c.order);
        auto acks = rig.mqtt.sent("remotePrint");
        ASSERT_EQ(acks.size(), before + 1);
        EXPECT_EQ(acks.back().data["code"], c.code);
        EXPECT_EQ(acks.back().data["msg"], c.msg);
    }
    rig.command(R"({"type":"ftp","fileName":"a.gcode","sequence":1})");
    // The reply count equals the number of cases, so the ftp order added none.
    EXPECT_EQ(rig.mqtt.sent("remotePrint").size(), std::size(cases)) << "an unknown type gets no reply";
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(rig.startCount(), 0u);
}

TEST(RemotePrintOrder, LocalStartsThePrintThenWritesTheSettingsFiveSecondsAfterTheAnswer) {
    Rig rig;
    // No download worker is started, yet the print starts within the command call itself, keeping
    // the subfolder in the file name; calibration defaults to true.
    rig.command(R"({"type":"local","fileName":"sub/cube.gcode","sequence":8,"params":{"t0":1}})");
    ASSERT_EQ(rig.startCount(), 1u);
    EXPECT_EQ(rig.starts[0], std::make_pair(std::string("sub/cube.gcode"), true));
    // A local order is not acknowledged until the printer answers.
    EXPECT_TRUE(rig.mqtt.sent("remotePrint").empty());
    EXPECT_EQ(rig.settings()["Tessel_Kit_num"], 0) << "nothing written before the printer answered";
    // The answer is what queues both the settings write (five seconds later, on the fake clock)
    // and the acknowledgement with the order's sequence, 8.
    rig.answers[0](R"({"result":"ok"})");
    rig.print->drain();
    EXPECT_EQ(rig.clock.sleeps(), std::vector<common::Millis>{5000ms});
    EXPECT_EQ(rig.settings()["Tessel_Kit_num"], 1);
    // t0 set to 1 becomes 2 for T0, following the same cut-and-add-one rule as readParams.
    EXPECT_EQ(rig.settings()["Tessel_Kit_access"]["T0"], 2);
    auto acks = rig.mqtt.sent("remotePrint");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].text, R"({"code":200,"msg":"success","sequence":8})");
}

TEST(RemotePrintOrder, StartUpEmptiesOnlyTheDownloadFolderOfItsFiles) {
    Rig rig;
    std::filesystem::create_directories(rig.dir.file("downloads/keep"));
    writeFile(rig.dir.file("downloads/old.gcode_1"), "old");
    writeFile(rig.dir.file("downloads/keep/inner"), "inner");
    writeFile(rig.dir.file("beside"), "beside");
    // The folder cleanup runs when the workers start: it removes plain files in the download
    // folder and leaves subfolders and files next to the folder alone.
    rig.print->InitDownloadWorker();
    EXPECT_FALSE(std::filesystem::exists(rig.dir.file("downloads/old.gcode_1")));
    EXPECT_TRUE(std::filesystem::exists(rig.dir.file("downloads/keep/inner")));
    EXPECT_TRUE(std::filesystem::exists(rig.dir.file("beside")));
}

} // namespace
} // namespace printjobtest
