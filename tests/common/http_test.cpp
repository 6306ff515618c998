/*
 * Exercises the HTTP client against a local HTTPS test server whose certificate comes from a test
 * CA. The tests cover posting JSON with the CA trusted and untrusted, ending a request that gets
 * no answer by a time limit or by a cancel flag, and uploading multipart form data from a file
 * while streaming the response into a sink. The last test checks URL escaping.
 */
#include "common/http.h"

#include "https_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using testsupport::HttpsServer;
using testsupport::TempDir;

TEST(HttpClient, PostsJsonOverTlsVerifiedAgainstTheGivenCa) {
    TempDir dir;
    HttpsServer https(dir.path());
    std::string seenType, seenBody;
    https.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        seenType = req.get_header_value("Content-Type");
        seenBody = req.body;
        res.status = 201;
        res.set_content(R"({"ok":true})", "application/json");
    });
    auto base = https.start();

    common::http::Options opts;
    opts.caFile = https.caFile();
    auto r = common::http::postJson(base + "/echo", R"({"a":1})", opts);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_EQ(seenType, "application/json");
    EXPECT_EQ(seenBody, R"({"a":1})");
    // The lookup uses a lower-case name for a header the server set as "Content-Type", so a match
    // shows that header names are compared without regard to case.
    EXPECT_EQ(r->header("content-type"), "application/json");

    // Without the test CA the server is not trusted.
    auto untrusted = common::http::postJson(base + "/echo", "{}", {});
    EXPECT_FALSE(untrusted);
}

TEST(HttpClient, TimeLimitAndStopFlagEndASilentServer) {
    TempDir dir;
    HttpsServer https(dir.path());
    std::atomic<bool> release{false};
    https.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        // The handler holds the answer for up to 500 × 10 ms = 5 s unless released, far beyond the
        // 200 ms limit.
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
        res.set_content("late", "text/plain");
    });
    auto base = https.start();
    common::http::Options opts;
    opts.caFile = https.caFile();
    opts.totalTimeout = 200ms;
    common::http::Request req;
    req.url = base + "/slow";
    auto r = common::http::perform(req, opts);
    EXPECT_FALSE(r);

    std::atomic<bool> cancel{true};
    opts.totalTimeout = 0ms;
    opts.cancel = &cancel;
    // The cancel flag is set before the call, so the request ends with an error whose message
    // names cancellation.
    r = common::http::perform(req, opts);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("canceled"), std::string::npos) << r.error().message();
    // Lets handlers still waiting return at once instead of after up to 5 s.
    release = true;
}

TEST(HttpClient, StreamsMultipartFilesAndBodiesIntoSinks) {
    TempDir dir;
    testsupport::writeFile(dir.file("part.bin"), std::string(100000, 'x'));
    HttpsServer https(dir.path());
    std::string fileName, fileContent, field;
    https.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        auto f = req.get_file_value("file");
        fileName = f.filename;
        fileContent = f.content;
        field = req.get_file_value("root").content;
        res.set_content(std::string(70000, 'y'), "text/plain");
    });
    auto base = https.start();
    common::http::Options opts;
    opts.caFile = https.caFile();
    common::http::Request req;
    req.method = "POST";
    req.url = base + "/upload";
    // The text part's content is given inline, while the file part is read from disk and sent
    // under a file name containing a space, which must arrive unchanged.
    req.multipart = {{"root", "gcodes", "", "", ""}, {"file", "", dir.file("part.bin"), "a b.gcode", ""}};
    size_t received = 0;
    // The 70000-byte response is handed to the sink in pieces and not kept, which is why the body
    // is checked to be empty.
    req.sink = [&](std::string_view piece) {
        received += piece.size();
        return true;
    };
    auto r = common::http::perform(req, opts);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fileName, "a b.gcode");
    EXPECT_EQ(fileContent.size(), 100000u);
    EXPECT_EQ(field, "gcodes");
    EXPECT_EQ(received, 70000u);
    EXPECT_TRUE(r->body.empty());
}

TEST(HttpClient, EscapeKeepsUnreservedCharacters) {
    // Space, "/", "?" and "=" are percent-encoded, "é" becomes its two UTF-8 bytes, and "~" is
    // kept as it is.
    EXPECT_EQ(common::http::escape("a b/c?d=é~"), "a%20b%2Fc%3Fd%3D%C3%A9~");
}
