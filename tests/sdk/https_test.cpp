/*
 * Tests the HTTPS client against a local HTTPS server whose routes are defined in the fixture. The
 * client's CA bundle is pointed at that server's CA file, and each test drives the yotraCurlHttps
 * handle or its one-call Get/Post helpers, then checks the returned status, the body, or what the
 * handler saw. lastHeader is written by the /hello handler, and the release flag lets /slow answer
 * early. The CA bundle is a client-wide setting, so TearDown resets it. A separate test covers how
 * the gateway host is chosen per realm.
 */
#include "failing_new.h"
#include "https_server.h"
#include "yotra_https.h"
#include "yotra_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

class YotraHttps : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = https.server();
        // Stores the X-Test header for the test to read, and answers "hi " followed by the decoded
        // q parameter.
        s.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
            lastHeader = req.get_header_value("X-Test");
            res.set_content("hi " + req.get_param_value("q"), "text/plain");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
        });
        s.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
            // A request without a file part named "upload" gets 400. Otherwise the reply is
            // filename, content type and content, joined by '|'.
            if (!req.has_file("upload")) return void(res.status = 400);
            auto f = req.get_file_value("upload");
            res.set_content(f.filename + "|" + f.content_type + "|" + f.content, "text/plain");
        });
        s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Polls release up to 300 times with 10 ms sleeps, so it answers after about 3 s
            // unless TearDown sets release first.
            for (int i = 0; i < 300 && !release.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            res.set_content("late", "text/plain");
        });
        s.Get("/large", [](const httplib::Request& req, httplib::Response& res) {
            // Answers with n bytes of 'L', where n is taken from the query string.
            res.set_content(std::string(std::stoul(req.get_param_value("n")), 'L'), "text/plain");
        });
        base = https.start();
        // Trusts only the test server's CA. TearDown passes nullptr to undo this.
        yotraCurlHttpsSetCaBundle(https.caFile().c_str());
    }
    void TearDown() override {
        release = true;
        yotraCurlHttpsSetCaBundle(nullptr);
    }

    testsupport::TempDir dir;
    testsupport::HttpsServer https{dir.path()};
    std::string base;
    std::string lastHeader;
    // Atomic because it is written on the test thread and read on the server's handler thread.
    std::atomic<bool> release{false};
};

TEST_F(YotraHttps, GetReturnsStatusBodyAndSendsHeaders) {
    // "a%20b" is decoded by the server as "a b", giving the answer "hi a b".
    yotraCurlHttps* h = yotraCurlHttpsCreateHandle(YOTRA_HTTPS_GET, (base + "/hello?q=a%20b").c_str(),
                                                   nullptr, 5);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, yotraCurlHttpsAddHeader(h, "X-Test: yes"));
    // A value containing CR LF is refused, so only the X-Test header is sent.
    EXPECT_EQ(YOTRA_ER_INVALID_ARG, yotraCurlHttpsAddHeader(h, "X-Bad: a\r\nX-Injected: b"));
    EXPECT_EQ(200, yotraCurlHttpsPerform(h, nullptr));
    EXPECT_STREQ("hi a b", yotraCurlHttpsGetResponseString(h));
    EXPECT_EQ("yes", lastHeader);
    yotraCurlHttpsReleaseHandle(h);
}

TEST_F(YotraHttps, StatusesAndEmptyBodies) {
    // body starts as a non-null dummy value, so the checks show that the call writes nullptr for
    // the 404 and the 204.
    char* body = reinterpret_cast<char*>(1);
    EXPECT_EQ(404, yotraCurlHttpsGet((base + "/missing").c_str(), 5, nullptr, &body));
    EXPECT_EQ(nullptr, body);
    EXPECT_EQ(204, yotraCurlHttpsGet((base + "/empty").c_str(), 5, nullptr, &body));
    EXPECT_EQ(nullptr, body);
}

TEST_F(YotraHttps, PostSendsJsonAndMultipartFiles) {
    char* body = nullptr;
    // A string body is sent as application/json, and /echo returns the content type and the body
    // separated by '|'. The body is freed with yotra_platform_free.
    ASSERT_EQ(200, yotraCurlHttpsPost((base + "/echo").c_str(), "{\"a\":1}", 5, nullptr, &body));
    EXPECT_STREQ("application/json|{\"a\":1}", body);
    yotra_platform_free(body);

    yotraCurlHttps* h = yotraCurlHttpsCreateHandle(YOTRA_HTTPS_POST, (base + "/upload").c_str(),
                                                   nullptr, 5);
    const char jpeg[] = "\xff\xd8jpeg\xff\xd9";
    // 8 is the number of bytes before the array's terminating NUL, so the NUL is not uploaded.
    ASSERT_EQ(0, yotraCurlHttpsAddFormFile(h, "upload", "event.jpg", "image/jpeg", jpeg, 8));
    EXPECT_EQ(200, yotraCurlHttpsPerform(h, nullptr));
    EXPECT_EQ(std::string("event.jpg|image/jpeg|") + std::string(jpeg, 8),
              yotraCurlHttpsGetResponseString(h));
    yotraCurlHttpsReleaseHandle(h);
}

TEST_F(YotraHttps, AnswersAreReadUpToTheHandlesLimit) {
    struct Case {
        size_t limit, body;
        int expected;
    } cases[] = {{0, YOTRA_HTTPS_DEFAULT_MAX_RESPONSE, 200},
                 {0, YOTRA_HTTPS_DEFAULT_MAX_RESPONSE + 1, YOTRA_ER_TOO_LARGE},
                 {1000, 1000, 200},
                 {1000, 1001, YOTRA_ER_TOO_LARGE}};
    for (const Case& c : cases) {
        yotraCurlHttps* h = yotraCurlHttpsCreateHandle(YOTRA_HTTPS_GET,
                                                       (base + "/large?n=" + std::to_string(c.body)).c_str(),
                                                       nullptr, 10);
        if (c.limit) {
            ASSERT_EQ(0, yotraCurlHttpsSetMaxResponse(h, c.limit));
        }
        EXPECT_EQ(c.expected, yotraCurlHttpsPerform(h, nullptr)) << c.limit << " " << c.body;
        const char* text = yotraCurlHttpsGetResponseString(h);
        EXPECT_EQ(c.expected == 200 ? c.body : 0u, text ? std::string(text).size() : 0u);
        yotraCurlHttpsReleaseHandle(h);
    }
}

TEST_F(YotraHttps, AnAllocationFailureInsideCurlsCallbackEndsTheRequestWithAnError) {
    yotraCurlHttps* h =
        yotraCurlHttpsCreateHandle(YOTRA_HTTPS_GET, (base + "/large?n=200000").c_str(), nullptr, 10);
    int rc = 0;
    {
        // 64u << 10 is 65536. While failing lives, allocations of that many bytes or more on this
        // thread throw, and reading the 200000-byte body must end in rc <= 0 without an exception
        // leaving Perform.
        testsupport::FailingAllocations failing(64u << 10);
        EXPECT_NO_THROW(rc = yotraCurlHttpsPerform(h, nullptr));
    }
    EXPECT_LE(rc, 0);
    yotraCurlHttpsReleaseHandle(h);
}

TEST_F(YotraHttps, TimeOutGivesMinus4) {
    // With a timeout argument of 1, /slow does not answer in time and the call returns -4.
    EXPECT_EQ(-4, yotraCurlHttpsGet((base + "/slow").c_str(), 1, nullptr, nullptr));
}

TEST_F(YotraHttps, StopFlagGivesMinus3) {
    // Another thread sets stop after 100 ms while the request waits on /slow. The second call
    // shows that a flag already set makes even a fast route return -3.
    volatile int stop = 0;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = 1;
    });
    EXPECT_EQ(-3, yotraCurlHttpsGet((base + "/slow").c_str(), 10, &stop, nullptr));
    stopper.join();
    EXPECT_EQ(-3, yotraCurlHttpsGet((base + "/hello").c_str(), 10, &stop, nullptr));
}

TEST_F(YotraHttps, OnlyHttpsUrlsAreFollowed) {
    // substr(5) drops "https", so the URL becomes plain http to the same server.
    std::string plain = "http" + base.substr(5) + "/hello";
    EXPECT_LE(yotraCurlHttpsGet(plain.c_str(), 5, nullptr, nullptr), 0);
    EXPECT_LE(yotraCurlHttpsGet("file:///etc/hostname", 5, nullptr, nullptr), 0);
}

TEST_F(YotraHttps, UntrustedServerFails) {
    // A CA unrelated to the server's certificate. TearDown restores the default bundle.
    testsupport::TempDir other;
    testsupport::TestCa otherCa(other.path());
    yotraCurlHttpsSetCaBundle(otherCa.certFile().c_str());
    EXPECT_LE(yotraCurlHttpsGet((base + "/hello").c_str(), 5, nullptr, nullptr), 0);
}

TEST(YotraGateway, HostComesFromRealmSettingThenGeneralSettingThenDefault) {
    char* host = nullptr;
    // A 4-character realm and a realm containing '/' are refused. A 5-character realm gets a
    // default host that contains the realm in lowercase.
    EXPECT_EQ(YOTRA_ER_INVALID_ARG, GetSabloGatewayDomainName(&host, "ABCD"));
    EXPECT_EQ(YOTRA_ER_INVALID_ARG, GetSabloGatewayDomainName(&host, "AB/CD"));
    ASSERT_EQ(0, GetSabloGatewayDomainName(&host, "ABCDE"));
    EXPECT_NE(nullptr, strstr(host, "abcde"));
    yotra_platform_free(host);
    // A host set with a nullptr realm applies to every realm that has no host of its own, and a
    // per-realm host takes precedence for its realm. The calls at the end clear both hosts.
    ASSERT_EQ(0, YOTRA_SDK_Set_Gateway_Host(nullptr, "127.0.0.1:4443"));
    ASSERT_EQ(0, YOTRA_SDK_Set_Gateway_Host("WXYZ1", "127.0.0.1:5443"));
    ASSERT_EQ(0, GetSabloGatewayDomainName(&host, "ABCDE"));
    EXPECT_STREQ("127.0.0.1:4443", host);
    yotra_platform_free(host);
    ASSERT_EQ(0, GetSabloGatewayDomainName(&host, "WXYZ1"));
    EXPECT_STREQ("127.0.0.1:5443", host);
    yotra_platform_free(host);
    YOTRA_SDK_Set_Gateway_Host(nullptr, nullptr);
    YOTRA_SDK_Set_Gateway_Host("WXYZ1", nullptr);
}

}  // namespace
