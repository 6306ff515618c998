/*
 * Exercises the connection manager over loopback sockets: stream echo and peer loss, refused and
 * stalled connects, timeout checks, posted functions, datagrams with shared and busy ports, and
 * closing from inside a callback. Each test builds connections with the ConnTest helpers,
 * registers Recorder callbacks before calling setup, then waits on the Recorder for callback
 * counts or data, since every result arrives on the manager's thread. Ports move between setup
 * calls in the form setup writes back, the same as sin_port. Connections are closed through the
 * manager at the end, or left for TearDown to destroy.
 */
#include "conn_fixture.h"
#include "pki.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace {

TEST_F(ConnTest, StreamEchoOverLoopback) {
    Recorder server, client;
    uint16_t port = 0;
    TConnection* l = listenStream(server, Recorder::echo, port);
    ASSERT_NE(0, port);
    EXPECT_EQ(port, TConnection_getLocalPort(l));
    TConnection* c = connectStream(client, port);
    ASSERT_EQ(0, TConnection_setup(c, "127.0.0.1", &port, Recorder::onOk, Recorder::onFail, &client));
    ASSERT_TRUE(client.waitFor([&] { return client.ok == 1; }));
    // 300000 bytes in a repeating a-to-z pattern, so a lost or reordered chunk shows in the
    // comparison.
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // The whole buffer is taken in one send; the echo arrives in chunks that onRecv joins in data.
    ASSERT_EQ(static_cast<int>(big.size()), send(c, big));
    ASSERT_TRUE(client.waitFor([&] { return client.data.size() >= big.size(); }));
    EXPECT_EQ(big, client.data);
    EXPECT_EQ("127.0.0.1", client.peerIp);
    EXPECT_EQ(1u, server.accepted.size());
    EXPECT_EQ(0, TConnManager_close(mgr, c));
    EXPECT_EQ(0, TConnManager_close(mgr, l));
}

TEST_F(ConnTest, PeerCloseReachesTheErrorCallbackAndResetDropsAcceptedConnection) {
    Recorder server, client;
    uint16_t port = 0;
    TConnection* l = listenStream(server, Recorder::onRecv, port);
    TConnection* c = connectStream(client, port);
    ASSERT_EQ(0, TConnection_setup(c, "127.0.0.1", &port, Recorder::onOk, Recorder::onFail, &client));
    ASSERT_TRUE(server.waitFor([&] { return server.accepted.size() == 1; }));
    // Resetting the server's accepted end reaches the client's error callback once, and the
    // client's later send reports YOTRA_ER_CLOSED.
    EXPECT_EQ(0, TConnManager_resetConnection(mgr, server.accepted[0]));
    ASSERT_TRUE(client.waitFor([&] { return client.errors == 1; }));
    EXPECT_EQ(YOTRA_ER_CLOSED, send(c, "late"));
    // The listener goes on accepting.
    TConnection* c2 = connectStream(client, port);
    ASSERT_EQ(0, TConnection_setup(c2, "127.0.0.1", &port, Recorder::onOk, Recorder::onFail, &client));
    ASSERT_TRUE(server.waitFor([&] { return server.accepted.size() == 2; }));
    TConnManager_close(mgr, c);
    TConnManager_close(mgr, c2);
    TConnManager_close(mgr, l);
}

TEST_F(ConnTest, RefusedConnectionEndsInTheFailureCallback) {
    // htons gives the same network byte order that sin_port holds in the hang test; the test
    // expects nothing to listen there, so the connect is refused.
    uint16_t port = static_cast<uint16_t>(htons(static_cast<uint16_t>(testsupport::freePort())));
    Recorder client;
    TConnection* c = connectStream(client, port);
    ASSERT_EQ(0, TConnection_setup(c, "127.0.0.1", &port, Recorder::onOk, Recorder::onFail, &client));
    ASSERT_TRUE(client.waitFor([&] { return client.fail == 1; }));
    EXPECT_EQ(0, client.ok);
    TConnManager_close(mgr, c);
}

TEST_F(ConnTest, ConnectThatHangsTimesOut) {
    // A listener that never accepts, with its backlog filled: further handshakes stall.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(fd, 0));
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = a.sin_port;
    // A short manager timeout and a connect timeout of 300 let stalled connects fail within the
    // 5000 wait.
    ASSERT_EQ(0, TConnManager_setTimeout(mgr, 20));
    ASSERT_EQ(0, TConnManager_setConnectTimeout(mgr, 300));
    Recorder r;
    std::vector<TConnection*> conns;
    for (int i = 0; i < 4; ++i) {
        TConnection* c = connectStream(r, port);
        ASSERT_EQ(0, TConnection_setup(c, "127.0.0.1", &port, Recorder::onOk, Recorder::onFail, &r));
        conns.push_back(c);
    }
    // Each connect ends in exactly one of the two callbacks; at least one must fail because the
    // backlog cannot take all four.
    ASSERT_TRUE(r.waitFor([&] { return r.ok + r.fail == 4; }));
    EXPECT_GE(r.fail, 1);
    for (TConnection* c : conns) TConnManager_close(mgr, c);
    close(fd);
}

TEST_F(ConnTest, TimeoutSettingIsChecked) {
    EXPECT_EQ(0, TConnManager_setTimeout(mgr, 500));
    // A zero timeout and a null manager are both refused.
    EXPECT_EQ(YOTRA_ER_INVALID_ARG, TConnManager_setTimeout(mgr, 0));
    EXPECT_EQ(YOTRA_ER_INVALID_ARG, TConnManager_setTimeout(nullptr, 500));
}

TEST_F(ConnTest, PostedFunctionsRunOnTheManagerThreadInOrder) {
    // The Recorder inside State gives the waiting thread a lock and condition to wait on, and
    // order records which function ran first.
    struct State {
        Recorder r;
        std::vector<int> order;
    } s;
    auto fn1 = [](void* a) { static_cast<State*>(a)->r.touch([a] { static_cast<State*>(a)->order.push_back(1); }); };
    auto fn2 = [](void* a) { static_cast<State*>(a)->r.touch([a] { static_cast<State*>(a)->order.push_back(2); }); };
    ASSERT_EQ(0, TConnManager_post(mgr, fn1, &s));
    ASSERT_EQ(0, TConnManager_post(mgr, fn2, &s));
    ASSERT_TRUE(s.r.waitFor([&] { return s.order.size() == 2; }));
    EXPECT_EQ((std::vector<int>{1, 2}), s.order);
}

TEST_F(ConnTest, DatagramsBetweenTwoConnections) {
    Recorder r;
    // The receiver binds a system-chosen port; the sender binds any port and names the target on
    // each send.
    TConnection* rx = TConnManager_createNewConnection(mgr, YOTRA_CONN_DATAGRAM, 1, 0);
    TConnection_registerRecvMessageCb(rx, Recorder::onRecv, &r);
    uint16_t port = 0;
    ASSERT_EQ(0, TConnection_setup(rx, "127.0.0.1", &port, nullptr, nullptr, nullptr));
    TConnection* tx = TConnManager_createNewConnection(mgr, YOTRA_CONN_DATAGRAM, 0, 0);
    uint16_t any = 0;
    ASSERT_EQ(0, TConnection_setup(tx, nullptr, &any, nullptr, nullptr, nullptr));
    size_t taken = 0;
    ASSERT_EQ(0, TConnection_send(tx, "127.0.0.1", port, "one", 3, &taken));
    EXPECT_EQ(3u, taken);
    ASSERT_EQ(0, TConnection_send(tx, "127.0.0.1", port, "two", 3, &taken));
    ASSERT_TRUE(r.waitFor([&] { return r.datagrams.size() == 2; }));
    // Each datagram arrives as its own callback, in send order.
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), r.datagrams);
    TConnManager_close(mgr, rx);
    TConnManager_close(mgr, tx);
}

TEST_F(ConnTest, SharedDatagramListenersBothReceiveBroadcasts) {
    Recorder a, b;
    uint16_t port = 0;
    // YOTRA_CONN_OPT_SHARED_DGRAM lets the second listener bind the port the first one got.
    TConnection* first = TConnManager_createNewConnection(mgr, YOTRA_CONN_DATAGRAM, 1, YOTRA_CONN_OPT_SHARED_DGRAM);
    TConnection_registerRecvMessageCb(first, Recorder::onRecv, &a);
    ASSERT_EQ(0, TConnection_setup(first, nullptr, &port, nullptr, nullptr, nullptr));
    uint16_t same = port;
    TConnection* second = TConnManager_createNewConnection(mgr, YOTRA_CONN_DATAGRAM, 1, YOTRA_CONN_OPT_SHARED_DGRAM);
    TConnection_registerRecvMessageCb(second, Recorder::onRecv, &b);
    ASSERT_EQ(0, TConnection_setup(second, nullptr, &same, nullptr, nullptr, nullptr));
    EXPECT_EQ(port, same);
    // Without the option a third listener cannot take the port.
    TConnection* plain = TConnManager_createNewConnection(mgr, YOTRA_CONN_DATAGRAM, 1, 0);
    uint16_t p3 = port;
    // A listener without the option is refused the shared port with YOTRA_ER_SOCKET.
    EXPECT_EQ(YOTRA_ER_SOCKET, TConnection_setup(plain, nullptr, &p3, nullptr, nullptr, nullptr));
    size_t taken = 0;
    // Sent to the loopback broadcast address, so both listeners on the port receive it, the sender
    // included.
    ASSERT_EQ(0, TConnection_send(first, "127.255.255.255", port, "hello", 5, &taken));
    ASSERT_TRUE(a.waitFor([&] { return !a.datagrams.empty(); }));
    ASSERT_TRUE(b.waitFor([&] { return !b.datagrams.empty(); }));
    EXPECT_EQ("hello", b.datagrams[0]);
    for (TConnection* c : {first, second, plain}) TConnManager_close(mgr, c);
}

TEST_F(ConnTest, StreamListenerCannotTakeABusyPort) {
    Recorder r;
    uint16_t port = 0;
    TConnection* l = listenStream(r, Recorder::onRecv, port);
    TConnection* again = TConnManager_createNewConnection(mgr, YOTRA_CONN_STREAM, 1, YOTRA_CONN_OPT_STREAM);
    uint16_t same = port;
    // A second stream listener on a bound port fails with YOTRA_ER_SOCKET.
    EXPECT_EQ(YOTRA_ER_SOCKET, TConnection_setup(again, "127.0.0.1", &same, nullptr, nullptr, nullptr));
    TConnManager_close(mgr, again);
    TConnManager_close(mgr, l);
}

// Carries the manager into the receive callback so it can close the connection it is called on.
struct CloseOnRecv {
    Recorder r;
    TConnManager* mgr;
};

TEST_F(ConnTest, CloseFromInsideACallbackAndDestroyWithOpenConnections) {
    CloseOnRecv server{{}, mgr};
    Recorder client;
    uint16_t port = 0;
    // Closes the accepted connection from inside its own receive callback, then records that it
    // ran.
    auto closeSelf = [](TConnection* c, const char*, uint16_t, const unsigned char*, size_t, void* a) {
        auto* s = static_cast<CloseOnRecv*>(a);
        EXPECT_EQ(0, TConnManager_close(s->mgr, c));
        s->r.touch([s] { s->r.ok++; });
    };
    TConnection* l = TConnManager_createNewConnection(mgr, YOTRA_CONN_STREAM, 1, YOTRA_CONN_OPT_STREAM);
    TConnection_registerRecvMessageCb(l, closeSelf, &server);
    ASSERT_EQ(0, TConnection_setup(l, "127.0.0.1", &port, nullptr, nullptr, nullptr));
    TConnection* c = connectStream(client, port);
    // No failure callback is registered, so only success and errors are observed.
    ASSERT_EQ(0, TConnection_setup(c, "127.0.0.1", &port, Recorder::onOk, nullptr, &client));
    ASSERT_TRUE(client.waitFor([&] { return client.ok == 1; }));
    ASSERT_EQ(4, send(c, "data"));
    ASSERT_TRUE(server.r.waitFor([&] { return server.r.ok == 1; }));
    ASSERT_TRUE(client.waitFor([&] { return client.errors == 1; }));  // the server end went away
    // TearDown destroys the manager with the listener and the client still open.
}

}  // namespace
