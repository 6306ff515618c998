// Push notifications against an in-process HTTPS server on loopback.
#include "device_ctx.h"
#include "https_server.h"
#include "sablo_fixture.h"
#include "failing_new.h"
#include "settings.h"
#include "yotra_https.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Tests push notifications sent from a device to services registered with
// SabloSettingsAppendCommand. The services are an in-process HTTPS server on loopback, and its CA
// file is handed to the curl layer. The fixture records each request's target, Authorization and
// X-Extra headers, method and upload part. Paths under /ok answer 200, /missing answers 404, and
// /slow waits until release is set or about 3 s pass. Each test registers services, pushes the
// shared event and checks the result code and the recorded requests.
int commandHandler(device_ctx*, const char*, const char*, YOTRA_Json_Obj*, YOTRA_Json_Obj**) { return 200; }
void identityHandler(device_ctx*, const char*, char* psk, unsigned) { psk[0] = '\0'; }

struct Seen {
    std::string target, auth, extra, method, upload;
};

class Push : public SabloLibrary {
protected:
    void SetUp() override {
        SabloLibrary::SetUp();
        // The server calls handlers on its own threads, so seen is guarded by lock and read
        // through requests, which returns a copy.
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock);
            Seen s{req.target, req.get_header_value("Authorization"), req.get_header_value("X-Extra"),
                   req.method, ""};
            if (req.has_file("upload")) {
                auto f = req.get_file_value("upload");
                s.upload = f.filename + "|" + f.content_type + "|" + f.content;
            }
            seen.push_back(s);
            res.status = req.path == "/missing" ? 404 : 200;
        };
        https.server().Get(R"(/(ok\d*|missing))", record);
        https.server().Post(R"(/(ok\d*|missing))", record);
        // /slow waits at most 300 × 10 ms, or less once release is set, so the time-out tests need
        // not sit out the full wait.
        https.server().Get("/slow", [this](const httplib::Request&, httplib::Response&) {
            for (int i = 0; i < 300 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        base = https.start();
        // Makes the device's HTTPS layer trust the test server's certificate.
        yotraCurlHttpsSetCaBundle(https.caFile().c_str());
        ASSERT_EQ(0, Sablo_Device_New(makeUdid().c_str(), "s", "{}", commandHandler, identityHandler, nullptr, &ctx));
        // The title holds a space and an ampersand to test escaping in the query.
        ASSERT_EQ(0, YOTRA_Json_Obj_Create_From_String("{\"title\":\"a b&c\",\"id\":\"7\"}", &event));
    }
    void TearDown() override {
        // Set first, so a /slow handler still running returns at once.
        release = true;
        YOTRA_Json_Obj_Release(event);
        EXPECT_EQ(0, Sablo_Device_Delete(ctx));
        yotraCurlHttpsSetCaBundle(nullptr);
        SabloLibrary::TearDown();
    }
    // Each registration is expected to answer 200.
    void addService(const std::string& json) {
        YOTRA_Json_Obj* e = nullptr;
        ASSERT_EQ(0, YOTRA_Json_Obj_Create_From_String(json.c_str(), &e));
        int changed = 0;
        EXPECT_EQ(200, SabloSettingsAppendCommand(ctx, e, &changed));
        YOTRA_Json_Obj_Release(e);
    }
    std::vector<Seen> requests() {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }

    testsupport::TempDir dir;
    testsupport::HttpsServer https{dir.path()};
    std::string base;
    std::mutex lock;
    std::vector<Seen> seen;
    std::atomic<bool> release{false};
    device_ctx* ctx = nullptr;
    YOTRA_Json_Obj* event = nullptr;
};

TEST_F(Push, EmptyListGivesNoNotificationList) {
    // With no services the push reports a missing list. A null event gives an argument error, so
    // the argument is checked before the list.
    EXPECT_EQ(SABLO_ER_NO_NOTIFICATION_LIST, Sablo_Device_Push_Notification(ctx, event, 5000, nullptr));
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Push_Notification(ctx, nullptr, 5000, nullptr));
}

TEST_F(Push, UrlCarriesEscapedEventMembersAndHeadersAsTextOrObject) {
    addService("{\"service\":\"one\",\"url\":\"" + base + "/ok1?k=v\",\"header\":\"Authorization: Bearer t1\"}");
    addService("{\"service\":\"two\",\"url\":\"" + base +
               "/ok2?k=v\",\"header\":{\"Authorization\":\"Bearer t2\",\"X-Extra\":\"e\"}}");
    ASSERT_EQ(0, Sablo_Device_Push_Notification(ctx, event, 5000, nullptr));
    auto r = requests();
    ASSERT_EQ(2u, r.size());
    // The event members follow the service's own query k=v, and "a b&c" becomes a%20b%26c.
    EXPECT_EQ("/ok2?k=v&title=a%20b%26c&id=7", r[0].target);  // last element first
    EXPECT_EQ("Bearer t2", r[0].auth);
    EXPECT_EQ("e", r[0].extra);
    EXPECT_EQ("/ok1?k=v&title=a%20b%26c&id=7", r[1].target);
    EXPECT_EQ("Bearer t1", r[1].auth);
    EXPECT_EQ("GET", r[1].method);
}

TEST_F(Push, WalkStopsAtTheFirstFailureFromTheEnd) {
    addService("{\"service\":\"first\",\"url\":\"" + base + "/ok1?\"}");
    addService("{\"service\":\"second\",\"url\":\"" + base + "/missing?\"}");
    addService("{\"service\":\"third\",\"url\":\"" + base + "/ok3?\"}");
    // Services are walked from the last one registered: ok3 succeeds, missing answers 404 and the
    // walk stops, so first is never requested.
    EXPECT_EQ(SABLO_ER_HTTP_ERROR, Sablo_Device_Push_Notification(ctx, event, 5000, nullptr));
    auto r = requests();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(0u, r[0].target.rfind("/ok3?", 0));
    EXPECT_EQ(0u, r[1].target.rfind("/missing?", 0));
}

TEST_F(Push, TimeOutAndStopFlag) {
    addService("{\"service\":\"slow\",\"url\":\"" + base + "/slow?\"}");
    // 300 ms is shorter than /slow's wait, so this push times out. The next push is allowed 20 s
    // but is ended by the stop flag set after 100 ms.
    EXPECT_EQ(SABLO_ER_TIMEOUT, Sablo_Device_Push_Notification(ctx, event, 300, nullptr));
    volatile int stop = 0;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = 1;
    });
    EXPECT_EQ(SABLO_ER_FORCE_STOP, Sablo_Device_Push_Notification(ctx, event, 20000, &stop));
    stopper.join();
}

TEST_F(Push, UnreachableServiceIsACurlError) {
    // A port from testsupport::freePort with no server started on it.
    addService("{\"service\":\"gone\",\"url\":\"https://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/x?\"}");
    EXPECT_EQ(SABLO_ER_CURL_ERROR, Sablo_Device_Push_Notification(ctx, event, 5000, nullptr));
}

TEST_F(Push, BadEventsHeadersAndUrlsAreRefused) {
    addService("{\"service\":\"a\",\"url\":\"" + base + "/ok?\"}");
    YOTRA_Json_Obj* numeric = nullptr;
    YOTRA_Json_Obj_Create_From_String("{\"n\":1}", &numeric);
    // A member with a numeric value is refused as an argument error.
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Push_Notification(ctx, numeric, 5000, nullptr));
    YOTRA_Json_Obj_Release(numeric);
    YOTRA_Json_Obj* longEvent = nullptr;
    YOTRA_Json_Obj_Create_From_String(("{\"v\":\"" + std::string(2100, 'x') + "\"}").c_str(), &longEvent);
    // A 2100-character member gives a resource error.
    EXPECT_EQ(SABLO_ER_RESOURCE_ERROR, Sablo_Device_Push_Notification(ctx, longEvent, 5000, nullptr));
    YOTRA_Json_Obj_Release(longEvent);
    // A header object with a non-string value, and then header text with an embedded CR LF, are
    // both argument errors.
    addService("{\"service\":\"a\",\"url\":\"" + base + "/ok?\",\"header\":{\"X\":1}}");
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Push_Notification(ctx, event, 5000, nullptr));
    addService("{\"service\":\"a\",\"url\":\"" + base + "/ok?\",\"header\":\"X: a\\r\\nY: b\"}");
    EXPECT_EQ(SABLO_ER_INVALID_ARG, Sablo_Device_Push_Notification(ctx, event, 5000, nullptr));
    // None of the refused pushes reached the server.
    EXPECT_TRUE(requests().empty());
}

TEST_F(Push, ThumbnailGoesAsMultipartToUploadServicesOnly) {
    addService("{\"service\":\"plain\",\"url\":\"" + base + "/ok1?\"}");
    addService("{\"service\":\"img\",\"url\":\"" + base +
               "/ok2?\",\"method\":\"POST\",\"supportImageUpload\":true}");
    const unsigned char jpeg[] = {0xff, 0xd8, 'j', 'p', 0xff, 0xd9};
    Sablo_Thumbnail thumb{0, sizeof jpeg, jpeg};
    // Only the service marked supportImageUpload gets a POST carrying the bytes as the upload part
    // event.jpg of type image/jpeg. The plain service gets a GET.
    ASSERT_EQ(0, Sablo_Device_Push_Thumbnail(ctx, event, 5000, nullptr, &thumb));
    auto r = requests();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ("POST", r[0].method);
    EXPECT_EQ("event.jpg|image/jpeg|" + std::string(reinterpret_cast<const char*>(jpeg), sizeof jpeg), r[0].upload);
    EXPECT_EQ("GET", r[1].method);

    Sablo_Thumbnail badType{2, sizeof jpeg, jpeg};
    // With 2 as its first field and data present, the thumbnail fails as a curl error. With the
    // same first field and no data, it is pushed as plain GETs.
    EXPECT_EQ(SABLO_ER_CURL_ERROR, Sablo_Device_Push_Thumbnail(ctx, event, 5000, nullptr, &badType));
    Sablo_Thumbnail empty{2, 0, nullptr};  // no file: pushed as a plain notification
    EXPECT_EQ(0, Sablo_Device_Push_Thumbnail(ctx, event, 5000, nullptr, &empty));
    r = requests();
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ("GET", r[2].method);
    EXPECT_EQ("GET", r[3].method);
}

}  // namespace

namespace {

class PushLimits : public Push {
protected:
    // /chatty is added before Push::SetUp starts the server.
    void SetUp() override {
        https.server().Get("/chatty", [](const httplib::Request&, httplib::Response& res) {
            // 2u << 20 is a 2 MiB answer body.
            res.set_content(std::string(2u << 20, 'z'), "text/plain");
        });
        Push::SetUp();
    }
};

TEST_F(PushLimits, AnAnswerAboveTheLimitIsNotReadWhole) {
    addService("{\"service\":\"chatty\",\"url\":\"" + base + "/chatty?\"}");
    EXPECT_EQ(SABLO_ER_CURL_ERROR, Sablo_Device_Push_Notification(ctx, event, 5000, nullptr));
}

TEST(PushTimeOut, NoTimeOutFromTheCallerStillGivesABoundedOne) {
    // Worked example: 0 gives 30, 1 ms gives 1 and 4001 ms gives 5, so milliseconds are rounded up
    // to whole seconds.
    EXPECT_EQ(30, SabloPushTimeoutSeconds(0));
    EXPECT_EQ(1, SabloPushTimeoutSeconds(1));
    EXPECT_EQ(5, SabloPushTimeoutSeconds(4001));
}

TEST_F(Push, AnAllocationFailureInsideTheMemberWalkIsAResultNotAnException) {
    addService("{\"service\":\"a\",\"url\":\"" + base + "/ok?\"}");
    YOTRA_Json_Obj* longEvent = nullptr;
    ASSERT_EQ(0, YOTRA_Json_Obj_Create_From_String(("{\"v\":\"" + std::string(100000, 'x') + "\"}").c_str(),
                                                   &longEvent));
    int rc = 0;
    {
        // The 100000-character member is larger than the 64 << 10 = 65536 handed to
        // FailingAllocations, which applies only inside this block.
        testsupport::FailingAllocations failing(64u << 10);
        EXPECT_NO_THROW(rc = Sablo_Device_Push_Notification(ctx, longEvent, 5000, nullptr));
    }
    // The allocation failure comes back as SABLO_ER_MEM_INSUFFICIENT, and no request was sent.
    EXPECT_EQ(SABLO_ER_MEM_INSUFFICIENT, rc);
    YOTRA_Json_Obj_Release(longEvent);
    EXPECT_TRUE(requests().empty());
}

}  // namespace
