// The JSON-RPC session: ids, pending responses, connect and reconnect, dispatch.
#include "printer_fixture.h"

#include "pki.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace moonraker_test {
namespace {

using fakeprinter::Reply;
using fakeprinter::Request;

class Session : public PrinterFixture {};

TEST_F(Session, IdsRunOneTo9999ThenZeroAndAReusedIdReplacesTheWaitingHandler) {
    // The first list request is left unanswered, so id 1 stays pending.
    printer.setHandler("printer.objects.list", [](const Request&) { return Reply::silent(); });
    printer.setHandler("test.silent", [](const Request&) { return Reply::silent(); });
    common::LogCapture log;
    connect(printer.address());
    auto first = printer.requests();
    ASSERT_EQ(first.size(), kSubscribeRequests);
    EXPECT_EQ(first.front().method, "printer.objects.list");
    EXPECT_EQ(first.front().id, 1);

    // Requests 7 to 9999, then the 10000th and the 10001st.
    for (int n = 7; n <= 9998; ++n)
        ASSERT_TRUE(client->send("test.silent", {}, nullptr));
    auto r9999 = client->send("test.silent", {}, nullptr);
    Answers idZero, idOne;
    auto r10000 = client->send("test.silent", {}, idZero.callback());
    auto r10001 = client->send("test.silent", {}, idOne.callback());
    ASSERT_TRUE(r9999 && r10000 && r10001);
    EXPECT_EQ(*r9999, 9999);
    EXPECT_EQ(*r10000, 0);
    EXPECT_EQ(*r10001, 1);
    ASSERT_TRUE(printer.waitForRequests("test.silent", 9995, 20s));
    EXPECT_EQ(printer.requests().back().id, 1);

    // A notification outside the dispatch table carries no id and reaches id 0.
    printer.notify("notify_filelist_changed",
                   fakeprinter::Json::array({{{"action", "create_file"}}}));
    ASSERT_TRUE(idZero.waitForCount(1));
    EXPECT_NE(idZero.raw()[0].find("notify_filelist_changed"), std::string::npos);

    // The answer to id 1 reaches the newest handler only.
    printer.respond(1, "late");
    ASSERT_TRUE(idOne.waitForCount(1));
    EXPECT_NE(idOne.raw()[0].find("\"late\""), std::string::npos);
    EXPECT_FALSE(log.contains("OnPrinterInfoResponse"));
}

class OneWorkerSession : public PrinterFixture {
  protected:
    static moonraker::ClientOptions oneWorker() {
        moonraker::ClientOptions o;
        o.handlerWorkers = 1; // handlers run in the order they were routed
        return o;
    }
    OneWorkerSession() : PrinterFixture({}, oneWorker()) {}
};

TEST_F(OneWorkerSession, UnknownAndRepeatedIdsAreDropped) {
    printer.setHandler("test.silent", [](const Request&) { return Reply::silent(); });
    connect(printer.address());
    Answers waiting, sentinel;
    auto id = client->send("test.silent", {}, waiting.callback());
    ASSERT_TRUE(id);
    ASSERT_TRUE(printer.waitForRequests("test.silent", 1, 10s));

    printer.respond(4321, "nobody asked"); // no entry under that id
    printer.respond(*id, "first");
    printer.respond(*id, "second");
    // The sentinel's answer is routed after both, and with one worker it runs after them.
    ASSERT_TRUE(client->send("printer.info", {}, sentinel.callback()));
    ASSERT_TRUE(sentinel.waitForCount(1));
    ASSERT_EQ(waiting.raw().size(), 1u);
    EXPECT_NE(waiting.raw()[0].find("\"first\""), std::string::npos);
}

TEST_F(Session, SendBeforeAnyConnectionFailsAndKeepsTheHandler) {
    Answers answers;
    auto r = client->send("printer.info", {}, answers.callback());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "moonraker websocket is nil");
    // The handler stays registered under id 1 (the session's own requests start at id 2)
    // and runs when that id comes back.
    connect(printer.address());
    EXPECT_EQ(printer.requests().front().id, 2);
    printer.respond(1, "for the early handler");
    ASSERT_TRUE(answers.waitForCount(1));
    EXPECT_NE(answers.raw()[0].find("for the early handler"), std::string::npos);
}

TEST_F(Session, EmptyAddressDialsThePreviousOneAndSendFailsWhileDisconnected) {
    EXPECT_EQ(client->serverAddress(), "127.0.0.1:7125");
    connect(printer.address());
    EXPECT_EQ(client->serverAddress(), printer.address());

    common::LogCapture log;
    dropAndWait();
    EXPECT_EQ(lastConnect, ""); // an established session ends without an error
    EXPECT_TRUE(log.contains("read: "));
    Answers never;
    auto r = client->send("printer.info", {}, never.callback());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message(), "moonraker websocket is nil");
    EXPECT_TRUE(log.contains("write: "));

    connect(""); // the remembered address
    EXPECT_EQ(client->serverAddress(), printer.address());
    Answers after;
    ASSERT_TRUE(client->send("printer.info", {}, after.callback()));
    ASSERT_TRUE(after.waitForCount(1));
}

TEST_F(Session, KlippyReadyResubscribesWithoutRootsOrANewAmsPoll) {
    common::LogCapture log;
    connect(printer.address());
    ASSERT_TRUE(clock.waitForSleepers(1)); // the AMS poll
    EXPECT_EQ(printer.requestsFor("server.files.roots").size(), 1u);
    printer.clearRequests();

    printer.notify("notify_klippy_ready");
    ASSERT_TRUE(printer.waitForRequests("", 4, 10s));
    Answers sentinel;
    ASSERT_TRUE(client->send("printer.info", {}, sentinel.callback()));
    ASSERT_TRUE(sentinel.waitForCount(1));
    auto got = printer.requests();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].method, "printer.objects.list");
    EXPECT_EQ(got[1].method, "printer.objects.query");
    EXPECT_EQ(got[2].method, "printer.objects.subscribe");
    EXPECT_EQ(got[3].method, "printer.gcode.script");
    EXPECT_EQ(got[3].params["script"], "P0 LED_GetState");
    EXPECT_EQ(got[4].method, "printer.info");
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_TRUE(log.contains("Klipper ready, re-subscribing..."));
}

TEST_F(Session, OneAmsPollPerProcessEvery300SecondsThroughTheCurrentConnection) {
    connect(printer.address());
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(printer.scripts(), (std::vector<std::string>{"P0 LED_GetState", "P114"}));
    dropAndWait();
    connect(""); // no second poll loop: only five requests, no P114
    EXPECT_EQ(printer.requestsFor("server.files.roots").size(), 2u);
    EXPECT_EQ(clock.sleepers(), 1u);

    printer.clearRequests();
    clock.advance(std::chrono::seconds(300));
    ASSERT_TRUE(printer.waitForRequests("printer.gcode.script", 1, 10s));
    EXPECT_EQ(printer.scripts(), std::vector<std::string>{"P114"});
    EXPECT_EQ(printer.requests()[0].session,
              printer.requestsFor("printer.gcode.script")[0].session);
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(clock.sleeps().back(), std::chrono::seconds(300));
}

TEST_F(Session, KlippyStateChangesAreOnlyLogged) {
    common::LogCapture log;
    connect(printer.address());
    printer.clearRequests();
    printer.notify("notify_klippy_shutdown");
    printer.notify("notify_klippy_disconnected");
    ASSERT_TRUE(log.waitFor("Klipper state changed: notify_klippy_disconnected"));
    EXPECT_TRUE(log.contains("Klipper state changed: notify_klippy_shutdown"));
    EXPECT_TRUE(printer.requests().empty());
}

TEST_F(Session, MalformedMessagesAreLoggedAndTheSessionGoesOn) {
    common::LogCapture log;
    connect(printer.address());
    printer.sendRaw("this is not json");
    printer.sendRaw(R"({"jsonrpc":"2.0","id":"seven","result":"ok"})");
    ASSERT_TRUE(log.waitFor("decode RPCMessage error: "));
    Answers after;
    ASSERT_TRUE(client->send("printer.info", {}, after.callback()));
    ASSERT_TRUE(after.waitForCount(1));
    EXPECT_EQ(log.count("decode RPCMessage error: "), 2u);
}

TEST_F(Session, OpeningEndsAfter45SecondsOnTheClockWhenTheHandshakeNeverComes) {
    // A listener that never answers: the TCP connection opens, the handshake does not.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    common::LogCapture log;
    startSession(address);
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(clock.sleeps().back(), std::chrono::seconds(45));
    EXPECT_EQ(sessionsEnded.load(), 0u);
    clock.advance(std::chrono::seconds(45));
    ASSERT_TRUE(waitUntil([&] { return sessionsEnded.load() == 1; }));
    session.join();
    EXPECT_NE(lastConnect.find("timed out"), std::string::npos) << lastConnect;
    EXPECT_TRUE(log.contains("dial: "));
    ::close(fd);
}

TEST_F(Session, RefusedConnectionReturnsTheDialError) {
    common::LogCapture log;
    std::string closed = "127.0.0.1:" + std::to_string(testsupport::freePort());
    auto st = client->Connect(closed);
    ASSERT_FALSE(st);
    EXPECT_TRUE(log.contains("dial: " + st.error().message()));
    EXPECT_EQ(client->serverAddress(), closed);
}

TEST_F(Session, CloseEndsTheSessionAndLaterConnects) {
    connect(printer.address());
    client->Close();
    ASSERT_TRUE(waitUntil([&] { return sessionsEnded.load() == 1; }));
    session.join();
    EXPECT_FALSE(client->Connect(printer.address()));
}

} // namespace
} // namespace moonraker_test
