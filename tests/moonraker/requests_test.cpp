// Files, history, webcams, print start and upload against the fake printer.
#include "fixtures.h"
#include "printer_fixture.h"

#include "pki.h"

#include <gtest/gtest.h>

namespace moonraker_test {
namespace {

using fakeprinter::Json;
using fakeprinter::Reply;
using fakeprinter::Request;

// An empty 'sent' marks a path that directoryParam must refuse.
struct PathCase {
    std::string path;
    std::string sent; // empty: refused
};

class DirectoryPath : public ::testing::TestWithParam<PathCase> {};

// directoryParam removes at most one leading slash and prefixes 'gcodes/'. So '//sub' keeps its
// second slash and becomes 'gcodes//sub', while '' and '/' both give 'gcodes/'. A '..' path
// component is refused in each case below, but two dots inside a name such as 'a..b' are kept.
TEST_P(DirectoryPath, OneLeadingSlashIsRemovedAndParentsAreRefused) {
    auto dir = moonraker::Client::directoryParam(GetParam().path);
    if (GetParam().sent.empty()) {
        EXPECT_FALSE(dir);
    } else {
        ASSERT_TRUE(dir) << dir.error().message();
        EXPECT_EQ(*dir, GetParam().sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, DirectoryPath,
                         ::testing::Values(PathCase{"/sub/dir", "gcodes/sub/dir"},
                                           PathCase{"sub/dir", "gcodes/sub/dir"},
                                           PathCase{"//sub", "gcodes//sub"},
                                           PathCase{"", "gcodes/"}, PathCase{"/", "gcodes/"},
                                           PathCase{"/a..b/c", "gcodes/a..b/c"},
                                           PathCase{"../config", ""},
                                           PathCase{"/sub/../../config", ""}, PathCase{"..", ""}));

struct RootsCase {
    std::string name;
    std::string answer;
    std::string root;
};

class FilesRoots : public ::testing::TestWithParam<RootsCase> {};

// Before any answer the folder is the built-in '/home/pi/printer_data/gcodes'. With two 'gcodes'
// entries the later one wins ('/b'), and the name must match exactly, so 'Gcodes' is ignored. A
// path that is not a string, or an error answer, leaves the built-in folder. Every answer, good or
// bad, is logged.
TEST_P(FilesRoots, TheLastRootNamedGcodesSetsTheFolder) {
    common::FakeClock clock(0, false);
    moonraker::Client client(clock);
    EXPECT_EQ(client.gcodesRoot(), "/home/pi/printer_data/gcodes");
    common::LogCapture log;
    client.OnServerFilesRootResponse(GetParam().answer);
    EXPECT_EQ(client.gcodesRoot(), GetParam().root);
    EXPECT_TRUE(log.contains("OnServerFilesRootResponse "));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FilesRoots,
    ::testing::Values(
        RootsCase{"recorded", recordedResponse("10_server.files.roots.json"),
                  "/home/pi/printer_data/gcodes"},
        RootsCase{"two",
                  R"({"result":[{"name":"gcodes","path":"/a"},{"name":"gcodes","path":"/b"}]})",
                  "/b"},
        RootsCase{"none",
                  R"({"result":[{"name":"config","path":"/c"},{"name":"Gcodes","path":"/x"}]})",
                  "/home/pi/printer_data/gcodes"},
        RootsCase{"broken", R"({"result":[{"name":"gcodes","path":7}]})",
                  "/home/pi/printer_data/gcodes"},
        RootsCase{
            "error",
            R"({"jsonrpc":"2.0","error":{"code":503,"message":"Klippy Host not connected"},"id":3})",
            "/home/pi/printer_data/gcodes"}),
    [](const auto& info) { return info.param.name; });

class Requests : public PrinterFixture {};

// Each of the five requests gets a callback. The test waits for all five answers before reading
// what the printer received, so the recorded params are complete.
TEST_F(Requests, ParamsOfEachRequestAndTheRootFromTheSession) {
    connect(printer.address());
    Answers answers;
    ASSERT_TRUE(client->SendServerFilesGetDirectory("/sub/dir", answers.callback()));
    ASSERT_TRUE(client->SendServerFilesMetadata("a.gcode", answers.callback()));
    ASSERT_TRUE(client->SendServerFilesThumbnails("a.gcode", answers.callback()));
    // The trailing 0 is the 'since' value. It is sent as 0.0 after start and limit, which the
    // string comparison of the history params pins down, key order included.
    ASSERT_TRUE(client->SendServerHistoryList(0, 1, "desc", answers.callback(), 0));
    ASSERT_TRUE(client->SendServerWebcamsList(answers.callback()));
    ASSERT_TRUE(answers.waitForCount(5));
    EXPECT_EQ(printer.requestsFor("server.files.get_directory")[0].params,
              Json::parse(R"({"path":"gcodes/sub/dir","extended":true})"));
    EXPECT_EQ(printer.requestsFor("server.files.metadata")[0].params,
              Json::parse(R"({"filename":"a.gcode"})"));
    EXPECT_EQ(printer.requestsFor("server.files.thumbnails")[0].params,
              Json::parse(R"({"filename":"a.gcode"})"));
    EXPECT_EQ(printer.requestsFor("server.history.list")[0].params.dump(),
              R"({"start":0,"limit":1,"since":0.0,"order":"desc"})");
    EXPECT_EQ(printer.requestsFor("server.webcams.list")[0].params, Json::object());
    // Every request carries "params", an object, even when empty.
    for (const auto& r : printer.requests())
        EXPECT_NE(r.raw.find("\"params\":{"), std::string::npos) << r.raw;
    // The roots request of the connect set the folder to the fake's.
    EXPECT_TRUE(waitUntil([&] { return client->gcodesRoot() == printer.filesDir(); }));
    // A path leaving the root sends nothing.
    size_t before = printer.requests().size();
    // The refused path makes the call return false before anything is written, so the printer's
    // request count stays where it was.
    EXPECT_FALSE(client->SendServerFilesGetDirectory("../config", answers.callback()));
    EXPECT_EQ(printer.requests().size(), before);
}

// Calls without a callback fall back to default handlers that log each answer. The capture starts
// before connect, so the final 'error' check covers the connect's own traffic as well as these six
// answers.
TEST_F(Requests, DefaultHandlersLogTheAnswers) {
    common::LogCapture log;
    connect(printer.address());
    // Creates the file that the metadata and thumbnail requests name, so both ask about a file
    // that exists.
    testsupport::writeFile(printer.filesDir() + "/cube.gcode", ";TIME:60\nG1 X1\n");
    ASSERT_TRUE(client->SendServerFilesGetDirectory(""));
    ASSERT_TRUE(client->SendServerFilesMetadata("cube.gcode"));
    ASSERT_TRUE(client->SendServerFilesThumbnails("cube.gcode"));
    ASSERT_TRUE(client->SendServerHistoryList(0, 1, "desc"));
    ASSERT_TRUE(client->SendServerWebcamsList());
    ASSERT_TRUE(client->SendPrinterGcode("G28"));
    for (const char* line : {"OnServerFilesGetDirectoryResponse {", "OnServerFilesListResponse {",
                             "OnServerFilesThumbnailsResponse {", "HistoryListResponse: {",
                             "WebcamsListResponse: {", "OnPrinterGcodeResponse {"})
        EXPECT_TRUE(log.waitFor(line)) << line;
    EXPECT_FALSE(log.contains("error"));
}

// Decodes recorded printer answers from the fixtures folder. The orcaslicer metadata sets Modified
// but has no EstimatedTime, and the decode still succeeds with that field left empty.
TEST(RecordedAnswers, DecodeIntoTheirRecords) {
    auto dir = common::json::decode<moonraker::FileDirectoryResponse>(
        recordedResponse("11_server.files.get_directory_gcodes_extended.json"));
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_FALSE(dir->Result.Files.empty());
    EXPECT_EQ(dir->Result.RootInfo.Name, "gcodes");
    auto meta = common::json::decode<moonraker::FileMetadataResponse>(
        recordedResponse("21_server.files.metadata_orcaslicer.json"));
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_TRUE(meta->Result.Modified);
    EXPECT_FALSE(meta->Result.EstimatedTime);
    auto thumbs = common::json::decode<moonraker::FileThumbnailsResponse>(
        recordedResponse("30_server.files.thumbnails_prusaslicer.json"));
    ASSERT_TRUE(thumbs) << thumbs.error().message();
    EXPECT_EQ(thumbs->Result.at(0).ThumbnailPath, ".thumbs/prusaslicer_mini_cube-32x32.png");
    auto history = common::json::decode<moonraker::HistoryResponse>(
        recordedResponse("40_server.history.list.json"));
    ASSERT_TRUE(history) << history.error().message();
    EXPECT_EQ(history->Result.Jobs.at(0).JobID, "000001");
    EXPECT_EQ(history->Result.Jobs.at(0).Status, "completed");
    auto cams = common::json::decode<moonraker::WebcamsListResponse>(
        recordedResponse("50_server.webcams.list.json"));
    ASSERT_TRUE(cams) << cams.error().message();
    EXPECT_EQ(cams->Result.Webcams.at(0).Snapshot_url, "/webcam/?action=snapshot");
    EXPECT_EQ(cams->Result.Webcams.at(0).Target_fps, 15);
}

// decodeResponse turns any JSON-RPC error into 'moonraker error <code>: <message>', whatever
// record type was asked for. So one error text serves all six decoders checked here.
TEST(RecordedAnswers, ErrorAnswersFailEveryDecoderWithThePrinterMessage) {
    // Recorded error answers: a missing folder, missing metadata, an unknown method.
    const std::string missingDir =
        R"x({"jsonrpc":"2.0","error":{"code":400,"message":"Directory does not exist (/home/pi/printer_data/gcodes/does_not_exist)"},"id":7})x";
    const std::string missingMeta =
        R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Metadata not available for <nope.gcode>"},"id":14})";
    const std::string noMethod = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":33})";
    auto expectError = [](const auto& decoded, const std::string& want) {
        ASSERT_FALSE(decoded) << want;
        EXPECT_EQ(decoded.error().message(), want);
    };
    const std::string dirError =
        "moonraker error 400: Directory does not exist (/home/pi/printer_data/gcodes/does_not_exist)";
    expectError(moonraker::decodeResponse<moonraker::FileDirectoryResponse>(missingDir), dirError);
    expectError(moonraker::decodeResponse<moonraker::FileMetadataResponse>(missingMeta),
                "moonraker error -32601: Metadata not available for <nope.gcode>");
    const std::string methodError = "moonraker error -32601: Method not found";
    expectError(moonraker::decodeResponse<moonraker::HistoryResponse>(noMethod), methodError);
    expectError(moonraker::decodeResponse<moonraker::FileThumbnailsResponse>(noMethod), methodError);
    expectError(moonraker::decodeResponse<moonraker::FileRootResponse>(noMethod), methodError);
    expectError(moonraker::decodeResponse<moonraker::WebcamsListResponse>(noMethod), methodError);

    // The default handlers log the error; the roots keep their folder.
    common::FakeClock clock(0, false);
    // A client is needed only for the roots handler, which changes that client's folder. The
    // directory and history handlers are static and are called without one.
    moonraker::Client client(clock);
    common::LogCapture log;
    moonraker::Client::OnServerFilesGetDirectoryResponse(missingDir);
    moonraker::Client::OnServerHistoryListResponse(noMethod);
    client.OnServerFilesRootResponse(noMethod);
    EXPECT_TRUE(log.contains("parse FileDirectoryResponse error: " + dirError));
    EXPECT_TRUE(log.contains("parse HistoryResponse error: " + methodError));
    EXPECT_TRUE(log.contains("parse FileRootResponse error: " + methodError));
    // The failed roots answer leaves the built-in folder in place.
    EXPECT_EQ(client.gcodesRoot(), "/home/pi/printer_data/gcodes");

    // An error that is not an object still counts as one; a null error does not.
    auto odd = moonraker::responseError(R"({"jsonrpc":"2.0","error":"broken","id":1})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->Message, "broken");
    EXPECT_FALSE(moonraker::responseError(R"({"jsonrpc":"2.0","error":null,"result":"ok","id":1})"));
}

// Whether the print starts with calibration, and the preparation script this must produce.
struct StartCase {
    bool calibration;
    std::string script;
};

class PrintStart : public PrinterFixture, public ::testing::WithParamInterface<StartCase> {};

// The printer never answers the preparation script on its own, so the test decides when it
// completes; print.start answers ok at once. Clearing the requests after connect removes the
// connect's own LED and P114 scripts, so the first recorded script is the preparation.
TEST_P(PrintStart, StartsOnlyAfterThePreparationScriptIsAnswered) {
    printer.setHandler("printer.gcode.script", [](const Request&) { return Reply::silent(); });
    printer.setHandler("printer.print.start", [](const Request&) { return Reply::ok(); });
    connect(printer.address());
    printer.clearRequests();
    common::LogCapture log;
    Answers started;
    ASSERT_TRUE(client->SendPrinterPrintStart("sub/cube.gcode", GetParam().calibration,
                                              started.callback()));
    EXPECT_TRUE(log.contains("Remote Start Print file: `sub/cube.gcode` with calibration: " +
                             std::string(GetParam().calibration ? "true" : "false")));
    ASSERT_TRUE(printer.waitForRequests("printer.gcode.script", 1, 10s));
    auto script = printer.requestsFor("printer.gcode.script")[0];
    // Calibration true sends TP_PUT and false sends TP_OUT, as the instantiation below sets out.
    EXPECT_EQ(script.params["script"], GetParam().script);

    // Without the script's answer there is no start: a later request overtakes nothing.
    Answers sentinel;
    // printer.info is sent after the start and gets answered. Once its answer is in and
    // print.start still has not appeared, the start is held back by the missing script answer, not
    // merely slow.
    ASSERT_TRUE(client->send("printer.info", {}, sentinel.callback()));
    ASSERT_TRUE(sentinel.waitForCount(1));
    EXPECT_TRUE(printer.requestsFor("printer.print.start").empty());

    // Answering the script under its own id releases print.start, whose only param is the file
    // name as given.
    printer.respond(*script.id, "ok");
    ASSERT_TRUE(printer.waitForRequests("printer.print.start", 1, 10s));
    EXPECT_EQ(printer.requestsFor("printer.print.start")[0].params,
              Json::parse(R"({"filename":"sub/cube.gcode"})"));
    ASSERT_TRUE(started.waitForCount(1));
}

// The requests are not cleared here, so the awaited count includes the connect's two scripts.
// Dropping the link with the preparation unanswered gives the start callback an error answer,
// 'moonraker session ended', and print.start is never sent.
TEST_F(Requests, APrintStartWhosePreparationIsLostWithTheSessionReportsTheError) {
    printer.setHandler("printer.gcode.script", [](const Request&) { return Reply::silent(); });
    connect(printer.address());
    Answers started;
    ASSERT_TRUE(client->SendPrinterPrintStart("cube.gcode", false, started.callback()));
    ASSERT_TRUE(printer.waitForRequests("printer.gcode.script", 3, 10s)); // LED, P114, TP_OUT
    dropAndWait();
    ASSERT_TRUE(started.waitForCount(1));
    auto error = moonraker::responseError(started.raw()[0]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message, "moonraker session ended");
    EXPECT_TRUE(printer.requestsFor("printer.print.start").empty());
}

INSTANTIATE_TEST_SUITE_P(Calibration, PrintStart,
                         ::testing::Values(StartCase{true, "TP_PUT"}, StartCase{false, "TP_OUT"}));

// Each call writes local.gcode in the same temporary folder, so a second call overwrites the first
// file.
class Upload : public PrinterFixture {
  protected:
    std::string localFile(const std::string& content) {
        std::string path = dir.file("local.gcode");
        testsupport::writeFile(path, content);
        return path;
    }
    testsupport::TempDir dir;
};

// About 300 KB of G-code is uploaded: 20000 lines averaging some 15 bytes. The saved copy must
// match byte for byte, and the local file must remain.
TEST_F(Upload, SendsRootAndFilePartsStreamedFromDisk) {
    connect(printer.address());
    std::string content = ";TIME:60\n";
    for (int i = 0; i < 20000; ++i)
        content += "G1 X" + std::to_string(i % 200) + " Y1 E0.1\n";
    auto path = localFile(content);
    common::LogCapture log;
    // The folder does not exist yet: it goes in "path", the file part carries the bare name.
    auto st = client->UploadGCodeFile("sub/new/remote name.gcode", path);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(printer.uploads().size(), 1u);
    auto up = printer.uploads()[0];
    EXPECT_EQ(up.fields,
              (std::map<std::string, std::string>{{"root", "gcodes"}, {"path", "sub/new"}}));
    EXPECT_EQ(up.fileField, "file");
    EXPECT_EQ(up.fileName, "remote name.gcode");
    // The saved path joins the printer's folder, the 'path' field and the bare name, so the file
    // lands in the folder that did not exist before.
    EXPECT_EQ(up.savedPath, printer.filesDir() + "/sub/new/remote name.gcode");
    EXPECT_EQ(up.fileContentType, "application/octet-stream");
    EXPECT_EQ(up.status, 201);
    EXPECT_EQ(testsupport::readFile(up.savedPath), content);
    EXPECT_EQ(testsupport::readFile(path), content); // the local file stays
    EXPECT_TRUE(log.contains("server_files_upload Status Code: 201"));
    EXPECT_TRUE(log.contains("server_files_upload Response Body: {\"action\":\"create_file\""));
}

// Upload needs no websocket session: this client is never connected and reaches the printer
// through serverAddress alone. A 400 reply makes the call fail, with both the status and the reply
// body in its message.
TEST_F(Upload, AnswerOutside2xxIsAnErrorWithStatusAndBody) {
    auto path = localFile("G28\n");
    const std::string body = R"({"error":{"code":400,"message":"Bad Request"}})";
    printer.setUploadReply(400, body);
    common::LogCapture log;
    moonraker::Client direct(clock, [&] {
        moonraker::ClientOptions o;
        o.serverAddress = printer.address();
        return o;
    }());
    auto st = direct.UploadGCodeFile("x.gcode", path);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("400"), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find(body), std::string::npos);
    EXPECT_TRUE(log.contains("server_files_upload Status Code: 400"));
}

// The printer is frozen before the upload begins, so no byte moves once buffers fill. With a
// one-second stall limit the upload fails and logs its error instead of hanging.
TEST_F(Upload, AnUploadThatMovesNoByteForTheStallLimitIsAborted) {
    // Big enough to fill the socket buffers of loopback, so the frozen printer stops the flow.
    testsupport::writeFile(dir.file("big.gcode"), std::string(32u << 20, 'G'));
    moonraker::ClientOptions o = quietOptions();
    o.serverAddress = printer.address();
    o.uploadStallTimeout = std::chrono::seconds(1); // 60 s in service
    moonraker::Client direct(clock, o);
    printer.freeze();
    common::LogCapture log;
    auto st = direct.UploadGCodeFile("big.gcode", dir.file("big.gcode"));
    printer.thaw();
    ASSERT_FALSE(st);
    EXPECT_TRUE(log.contains("server_files_upload error: ")) << st.error().message();
}

// freePort gives a port nothing listens on, so the dial fails. The call returns an error and logs
// it rather than ending the process.
TEST_F(Upload, ClosedPortReturnsAnErrorAndTheProcessGoesOn) {
    auto path = localFile("G28\n");
    moonraker::ClientOptions o;
    o.serverAddress = "127.0.0.1:" + std::to_string(testsupport::freePort());
    moonraker::Client unreachable(clock, o);
    common::LogCapture log;
    auto st = unreachable.UploadGCodeFile("x.gcode", path);
    ASSERT_FALSE(st);
    EXPECT_TRUE(log.contains("server_files_upload error: "));
    // Still here: a second attempt fails the same way.
    EXPECT_FALSE(unreachable.UploadGCodeFile("x.gcode", path));
}

// Every bad name is refused before any byte reaches the printer, as the empty upload list shows:
// empty, absolute, parent steps, a line break and a double quote. A missing local file fails with
// a message starting 'failed to open file: '.
TEST_F(Upload, RefusesNamesOutsideTheRootAndMissingFilesBeforeSending) {
    auto path = localFile("G28\n");
    moonraker::ClientOptions o;
    o.serverAddress = printer.address();
    moonraker::Client direct(clock, o);
    for (const char* bad :
         {"", "/abs.gcode", "../x.gcode", "a/../../x.gcode", "a\nb.gcode", "q\"uote.gcode"})
        EXPECT_FALSE(direct.UploadGCodeFile(bad, path)) << bad;
    auto missing = direct.UploadGCodeFile("x.gcode", dir.file("nope.gcode"));
    ASSERT_FALSE(missing);
    // rfind from position 0 only matches at the very start, so this is a prefix check.
    EXPECT_EQ(missing.error().message().rfind("failed to open file: ", 0), 0u);
    EXPECT_TRUE(printer.uploads().empty());
    // Two dots inside a name are not a parent step, so 'a..b.gcode' is accepted.
    EXPECT_TRUE(direct.UploadGCodeFile("a..b.gcode", path));
}

} // namespace
} // namespace moonraker_test
