// The JSON-RPC session: ids, pending responses, connect and reconnect, dispatch.
#include "printer_fixture.h"

#include "pki.h"

#include <future>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace moonraker_test {
namespace {

using fakeprinter::Reply;
using fakeprinter::Request;

class Session : public PrinterFixture {};

// The unanswered objects.list keeps id 1 registered. When the counter wraps back to 1, the new
// request replaces that waiting handler rather than sitting beside it.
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
    // The six connect requests took ids 1 to 6 and the loop took 7 to 9998. The next three sends
    // get 9999, then 0, then 1, so after 9999 the counter wraps to 0.
    auto r9999 = client->send("test.silent", {}, nullptr);
    Answers idZero, idOne;
    auto r10000 = client->send("test.silent", {}, idZero.callback());
    auto r10001 = client->send("test.silent", {}, idOne.callback());
    ASSERT_TRUE(r9999 && r10000 && r10001);
    EXPECT_EQ(*r9999, 9999);
    EXPECT_EQ(*r10000, 0);
    EXPECT_EQ(*r10001, 1);
    // The loop's 9992 requests plus the three just sent make 9995.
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
        moonraker::ClientOptions o = quietOptions();
        o.handlerWorkers = 1; // handlers run in the order they were routed
        return o;
    }
    OneWorkerSession() : PrinterFixture({}, oneWorker()) {}
};

// An answer under an id nobody waits for is dropped. An id's entry is gone after its first answer,
// so a second answer to the same id is dropped too.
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
    // When the sentinel's handler has run, the three earlier answers were already handled or
    // dropped. So a single call to the waiting handler means 'first' was delivered and 'second'
    // was not.
    ASSERT_TRUE(sentinel.waitForCount(1));
    ASSERT_EQ(waiting.raw().size(), 1u);
    EXPECT_NE(waiting.raw()[0].find("\"first\""), std::string::npos);
}

// A send with no link fails at once, yet its handler still hears an error answer built by
// linkErrorAnswer under id 1, the id the send used up. That is why the connect's first request
// gets 2, and nothing stays registered under 1.
TEST_F(Session, SendBeforeAnyConnectionFailsAndTheHandlerHearsTheErrorAtOnce) {
    Answers answers;
    auto r = client->send("printer.info", {}, answers.callback());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "moonraker websocket is nil");
    ASSERT_TRUE(answers.waitForCount(1));
    EXPECT_EQ(answers.raw()[0], moonraker::linkErrorAnswer(1, "moonraker websocket is nil"));
    // Nothing stays registered: a late answer under that id finds no handler.
    connect(printer.address());
    EXPECT_EQ(printer.requests().front().id, 2);
    printer.respond(1, "for the early handler");
    Answers sentinel;
    // The sentinel round trip follows the late answer to id 1, so any handler for that id would
    // have run by now. The early handler still has only its one call.
    ASSERT_TRUE(client->send("printer.info", {}, sentinel.callback()));
    ASSERT_TRUE(sentinel.waitForCount(1));
    EXPECT_EQ(answers.raw().size(), 1u);
}

// Each request still waiting when the link drops receives an error answer under its own id. The
// message is 'moonraker session ended' and the code is kLinkErrorCode, so no caller is left
// waiting.
TEST_F(Session, RequestsPendingWhenTheSessionEndsGetAnErrorAnswer) {
    printer.setHandler("test.silent", [](const Request&) { return Reply::silent(); });
    connect(printer.address());
    Answers a, b;
    auto idA = client->send("test.silent", {}, a.callback());
    auto idB = client->send("test.silent", {}, b.callback());
    ASSERT_TRUE(idA && idB);
    ASSERT_TRUE(printer.waitForRequests("test.silent", 2, 10s));
    common::LogCapture log;
    dropAndWait();
    ASSERT_TRUE(a.waitForCount(1));
    ASSERT_TRUE(b.waitForCount(1));
    EXPECT_EQ(a.raw()[0], moonraker::linkErrorAnswer(*idA, "moonraker session ended"));
    EXPECT_EQ(b.raw()[0], moonraker::linkErrorAnswer(*idB, "moonraker session ended"));
    EXPECT_TRUE(log.contains("moonraker session ended: failing "));
    auto decoded = moonraker::responseError(a.raw()[0]);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Code, moonraker::kLinkErrorCode);
}

TEST_F(Session, EmptyAddressDialsThePreviousOneAndSendFailsWhileDisconnected) {
    EXPECT_EQ(client->serverAddress(), "127.0.0.1:7125");
    connect(printer.address());
    EXPECT_EQ(client->serverAddress(), printer.address());

    common::LogCapture log;
    dropAndWait();
    EXPECT_EQ(lastConnect, ""); // an established session ends without an error
    EXPECT_TRUE(log.contains("read: "));
    Answers failed;
    auto r = client->send("printer.info", {}, failed.callback());
    ASSERT_FALSE(r);
    // The link was opened once and is now gone, so the send fails on its write rather than with
    // the 'nil' message. The handler's error answer carries that same message.
    EXPECT_NE(r.error().message(), "moonraker websocket is nil");
    EXPECT_TRUE(log.contains("write: "));
    ASSERT_TRUE(failed.waitForCount(1));
    auto error = moonraker::responseError(failed.raw()[0]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message, r.error().message());

    // connect expects five new requests here, not six, because the AMS poll started with the first
    // session.
    connect(""); // the remembered address
    EXPECT_EQ(client->serverAddress(), printer.address());
    Answers after;
    ASSERT_TRUE(client->send("printer.info", {}, after.callback()));
    ASSERT_TRUE(after.waitForCount(1));
}

// On notify_klippy_ready the client sends only list, query, subscribe and the LED query, four
// requests; neither roots nor P114 is sent. The sentinel goes fifth, so a total of five shows
// nothing else followed. The single sleeper is still the one AMS poll loop.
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

// The first pass of the poll loop sends P114 after the LED query. A reconnect repeats the roots
// request but adds no second loop. Advancing the clock 300 s makes the one loop send P114 again
// and then sleep another 300 s.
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

// Shutdown and disconnected notifications are logged and send nothing. The wait is on the later
// notification's line, and the earlier one's line is checked after it.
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

// A non-JSON text and an answer whose id is a string both fail to decode and are logged. The
// printer.info round trip on the same link comes after them, so by its answer both were read and
// the count is exactly two.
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

// Binding to port 0 lets the system pick a free port, which getsockname reads back. The TCP
// connection opens but no handshake comes. The opening sleeps 45 s on the fake clock, and only
// advancing the clock that far ends it with a 'timed out' error.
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

// Connect runs in the test thread here and returns the dial error at once. The refused address is
// still remembered as the server address.
TEST_F(Session, RefusedConnectionReturnsTheDialError) {
    common::LogCapture log;
    std::string closed = "127.0.0.1:" + std::to_string(testsupport::freePort());
    auto st = client->Connect(closed);
    ASSERT_FALSE(st);
    EXPECT_TRUE(log.contains("dial: " + st.error().message()));
    EXPECT_EQ(client->serverAddress(), closed);
}

// After Close, a later Connect to the same printer fails.
TEST_F(Session, CloseEndsTheSessionAndLaterConnects) {
    connect(printer.address());
    client->Close();
    ASSERT_TRUE(waitUntil([&] { return sessionsEnded.load() == 1; }));
    session.join();
    EXPECT_FALSE(client->Connect(printer.address()));
}

class KeepAlive : public PrinterFixture {
  protected:
    KeepAlive() : PrinterFixture({}, moonraker::ClientOptions{}) {} // 10 s pings, 20 s idle

    // Advances the clock by one ping interval once the keep-alive sleeps, and waits until it
    // has checked the link (it then sleeps again, or has closed the session).
    void nextPing() {
        ASSERT_TRUE(clock.waitForSleepers(2)); // the keep-alive and the AMS poll
        size_t before = clock.sleeps().size();
        clock.advance(std::chrono::seconds(10));
        ASSERT_TRUE(waitUntil([&] { return clock.sleeps().size() > before || sessionsEnded.load() > 0; }));
    }
};

// At most ten pings, 100 s on the clock, are allowed; the 20 s idle limit must end the session
// well within that. The waiting request then gets the session-ended answer.
TEST_F(KeepAlive, AFrozenPrinterEndsTheSessionWithinTheIdleTimeout) {
    connect(printer.address());
    // Waiting for the connect's answers first keeps their frames from counting as activity after
    // the freeze.
    ASSERT_TRUE(waitUntil([&] { return client->framesReceived() >= kSubscribeRequests; }));
    printer.setHandler("test.silent", [](const Request&) { return Reply::silent(); });
    Answers waiting;
    ASSERT_TRUE(client->send("test.silent", {}, waiting.callback()));
    ASSERT_TRUE(printer.waitForRequests("test.silent", 1, 10s));
    printer.freeze();
    common::LogCapture log;
    // Checks every 10 s: frames still in flight may count once more, then 20 s of silence.
    for (int i = 0; i < 10 && sessionsEnded.load() == 0; ++i)
        nextPing();
    ASSERT_TRUE(waitUntil([&] { return sessionsEnded.load() == 1; }));
    EXPECT_TRUE(log.contains("moonraker link silent for 20s, closing it"));
    ASSERT_TRUE(waiting.waitForCount(1)); // the waiting request hears of it
    EXPECT_NE(waiting.raw()[0].find("moonraker session ended"), std::string::npos);
    printer.thaw();
}

// Six rounds move the clock 60 s, three times the 20 s idle limit. Each round waits for a new
// frame, the pong, so the session stays up.
TEST_F(KeepAlive, APrinterThatAnswersPingsKeepsTheSession) {
    connect(printer.address());
    for (int i = 0; i < 6; ++i) {
        uint64_t before = client->framesReceived();
        nextPing();
        // The pong of this round arrives before the next check.
        ASSERT_TRUE(waitUntil([&] { return client->framesReceived() > before; }));
    }
    EXPECT_EQ(sessionsEnded.load(), 0u);
}

// A frame header announcing 2^62 bytes ends only the session, with a logged read error. A new
// connect to the remembered address then works.
TEST_F(Session, AFrameHeaderAnnouncingTooMuchEndsTheSessionNotTheProcess) {
    connect(printer.address());
    common::LogCapture log;
    printer.sendFrameHeader(1ull << 62);
    ASSERT_TRUE(waitUntil([&] { return sessionsEnded.load() == 1; }));
    EXPECT_TRUE(log.contains("read: "));
    // The next session works.
    connect("");
    Answers after;
    ASSERT_TRUE(client->send("printer.info", {}, after.callback()));
    ASSERT_TRUE(after.waitForCount(1));
}

// Three hundred updates set the extruder target to 1 through 300. Only the query answer carries
// print_stats, so filtering those statuses out leaves exactly the updates, whose targets must read
// 1, 2, up to 300 in order.
TEST_F(Session, StatusNotificationsReachTheHandlerInArrivalOrder) {
    connect(printer.address());
    // The query's answer first (it carries print_stats; the updates below do not).
    ASSERT_TRUE(statuses.waitFor([](const moonraker::PrinterStatus& s) { return s.PrintStats.has_value(); }));
    constexpr int kUpdates = 300;
    for (int i = 1; i <= kUpdates; ++i)
        printer.notify("notify_status_update",
                       fakeprinter::Json::array({{{"extruder", {{"target", i}}}}, 1.0}));
    ASSERT_TRUE(statuses.waitFor([](const moonraker::PrinterStatus& s) {
        return s.Extruder && s.Extruder->Target && *s.Extruder->Target == kUpdates;
    }));
    std::vector<double> targets;
    for (const auto& s : statuses.items())
        if (s.Extruder && s.Extruder->Target && !s.PrintStats) targets.push_back(*s.Extruder->Target);
    ASSERT_EQ(targets.size(), static_cast<size_t>(kUpdates));
    for (int i = 0; i < kUpdates; ++i)
        ASSERT_EQ(targets[i], i + 1) << i;
}

// One worker and a handler queue of two, so the queue is full as soon as that worker is held.
class TinyQueueSession : public PrinterFixture {
  protected:
    static moonraker::ClientOptions tiny() {
        moonraker::ClientOptions o = quietOptions();
        o.handlerWorkers = 1;
        o.handlerQueue = 2;
        return o;
    }
    TinyQueueSession() : PrinterFixture({}, tiny()) {}
};

// The blocker's handler holds the only worker until released while fifty more answers are routed.
// That is far beyond a queue of two, yet every one must be delivered once the worker is free.
TEST_F(TinyQueueSession, AnswersToWaitingRequestsAreNeverDroppedWhenTheQueueIsFull) {
    connect(printer.address());
    // The only worker is held by a handler that waits; every answer routed meanwhile queues.
    std::promise<void> release;
    auto released = release.get_future().share();
    Answers blocker;
    auto blockFn = blocker.callback();
    // The shared future is copied into the handler and the blocker's callback is taken by
    // reference, so the handler records its answer and then blocks until release.
    ASSERT_TRUE(client->send("printer.info", {}, [&, released](const std::string& raw) {
        blockFn(raw);
        released.wait();
    }));
    ASSERT_TRUE(blocker.waitForCount(1));
    Answers many;
    constexpr size_t kRequests = 50;
    for (size_t i = 0; i < kRequests; ++i)
        ASSERT_TRUE(client->send("printer.info", {}, many.callback()));
    // Fifty-one printer.info requests: the blocker's plus the fifty.
    ASSERT_TRUE(printer.waitForRequests("printer.info", kRequests + 1, 10s));
    release.set_value();
    ASSERT_TRUE(many.waitForCount(kRequests));
}

} // namespace
} // namespace moonraker_test
