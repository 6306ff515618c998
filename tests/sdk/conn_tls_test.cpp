// Pre-shared-key TLS on stream connections: each attribute, and wrong keys failing.
#include "conn_fixture.h"

#include <cstring>
#include <ostream>

namespace {

// Per-side key store, passed to the lookup callbacks as their context. Only serverLookup writes
// seenIdentity, so it stays empty unless the server callback ran.
struct Keys {
    std::string identity;
    std::string key;
    std::string seenIdentity;
};

// Stores the identity the client offered. Returns 0, meaning no key, when that identity differs
// from the expected one or the key is longer than max. Otherwise it copies the key bytes without a
// terminator and returns their count, e.g. 8 for "secret-1". An empty key also yields 0.
unsigned serverLookup(void* ctx, const char* identity, unsigned char* key, unsigned max) {
    auto* k = static_cast<Keys*>(ctx);
    k->seenIdentity = identity;
    if (k->identity != identity || k->key.size() > max) return 0;
    std::memcpy(key, k->key.data(), k->key.size());
    return static_cast<unsigned>(k->key.size());
}

// The identity is copied with its NUL, so it needs size + 1 bytes and is refused when size >=
// max_id: "app-1" needs max_id of at least 6. The key is copied without a terminator and its
// length is returned.
unsigned clientLookup(void* ctx, char* identity, unsigned max_id, unsigned char* key, unsigned max) {
    auto* k = static_cast<Keys*>(ctx);
    if (k->identity.size() >= max_id || k->key.size() > max) return 0;
    std::memcpy(identity, k->identity.c_str(), k->identity.size() + 1);
    std::memcpy(key, k->key.data(), k->key.size());
    return static_cast<unsigned>(k->key.size());
}

enum class Side { Fixed, Callback };

struct Case {
    const char* name;
    Side server;
    Side client;
    std::string serverKey;
    std::string clientKey;
    bool works;
};

// Test names and logs show a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs each Case on the stream-connection fixture, which supplies mgr, Recorder and connectStream.
class PskTls : public ConnTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PskTls, HandshakeThenEchoOrFailure) {
    const Case& tc = GetParam();
    // Both sides expect identity "app-1", so a case differs only in its keys and key sources.
    Keys serverKeys{"app-1", tc.serverKey, ""}, clientKeys{"app-1", tc.clientKey, ""};
    Recorder server, client;
    TConnection* l = TConnManager_createNewConnection(mgr, YOTRA_CONN_STREAM, 1, YOTRA_CONN_OPT_STREAM);
    TConnection_registerAcceptCb(l, Recorder::onAccept, &server);
    TConnection_registerRecvMessageCb(l, Recorder::echo, &server);
    // The listener's PSK is set before its setup. The fixed form passes no identity, while the
    // callback form passes serverLookup as the value and serverKeys as its context.
    if (tc.server == Side::Fixed)
        ASSERT_EQ(0, TConnection_setAttribute(l, YOTRA_CONN_ATTR_PSK_FIXED, tc.serverKey.c_str(), nullptr));
    else
        ASSERT_EQ(0, TConnection_setAttribute(l, YOTRA_CONN_ATTR_PSK_SERVER_CB,
                                              reinterpret_cast<const void*>(serverLookup), &serverKeys));
    // port starts at 0 and is passed by address. The client then connects to whatever value the
    // listener's setup leaves there.
    uint16_t port = 0;
    ASSERT_EQ(0, TConnection_setup(l, "127.0.0.1", &port, nullptr, nullptr, nullptr));

    TConnection* c = connectStream(client, port);
    // The client's PSK is also set before its own setup. The fixed form names identity "app-1" in
    // the last argument.
    if (tc.client == Side::Fixed)
        ASSERT_EQ(0, TConnection_setAttribute(c, YOTRA_CONN_ATTR_PSK_FIXED, tc.clientKey.c_str(),
                                              const_cast<char*>("app-1")));
    else
        ASSERT_EQ(0, TConnection_setAttribute(c, YOTRA_CONN_ATTR_PSK_CLIENT_CB,
                                              reinterpret_cast<const void*>(clientLookup), &clientKeys));
    ASSERT_EQ(0, TConnection_setup(c, "127.0.0.1", &port, Recorder::onOk, Recorder::onFail, &client));
    // The wait ends once exactly one of the ok and fail callbacks has fired, so it ends in both
    // good and bad cases.
    ASSERT_TRUE(client.waitFor([&] { return client.ok + client.fail == 1; }));
    if (!tc.works) {
        EXPECT_EQ(1, client.fail);
        // After a failed handshake the listener must have recorded no accept.
        EXPECT_TRUE(server.accepted.empty());
    } else {
        ASSERT_EQ(1, client.ok);
        // The listener's echo callback sends the 11 bytes back. The client waits until at least 11
        // bytes are stored, because they may arrive in pieces.
        ASSERT_EQ(11, send(c, "hello, psk!"));
        ASSERT_TRUE(client.waitFor([&] { return client.data.size() >= 11; }));
        EXPECT_EQ("hello, psk!", client.data);
        EXPECT_EQ(1u, server.accepted.size());
        if (tc.server == Side::Callback) {
            // Checked only for server callbacks, since seenIdentity is set nowhere else.
            EXPECT_EQ("app-1", serverKeys.seenIdentity);
        }
    }
    TConnManager_close(mgr, c);
    TConnManager_close(mgr, l);
}

// The name lambda gives each instance its Case name. UnknownIdentity uses matching identities but
// an empty server key, so serverLookup returns 0.
INSTANTIATE_TEST_SUITE_P(
    Attributes, PskTls,
    ::testing::Values(Case{"FixedBoth", Side::Fixed, Side::Fixed, "secret-1", "secret-1", true},
                      Case{"ServerCallback", Side::Callback, Side::Fixed, "secret-2", "secret-2", true},
                      Case{"ClientCallback", Side::Fixed, Side::Callback, "secret-3", "secret-3", true},
                      Case{"BothCallbacks", Side::Callback, Side::Callback, "k", "k", true},
                      Case{"WrongFixedKey", Side::Fixed, Side::Fixed, "secret-1", "secret-X", false},
                      Case{"WrongCallbackKey", Side::Callback, Side::Callback, "good", "bad", false},
                      Case{"UnknownIdentity", Side::Callback, Side::Callback, "", "anything", false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The listener demands a fixed PSK and the client sets none. The client's setup still reports ok,
// so the failure shows only once data is sent.
TEST_F(ConnTest, PlainClientCannotTalkToPskListener) {
    Recorder server, client;
    TConnection* l = TConnManager_createNewConnection(mgr, YOTRA_CONN_STREAM, 1, YOTRA_CONN_OPT_STREAM);
    TConnection_registerAcceptCb(l, Recorder::onAccept, &server);
    ASSERT_EQ(0, TConnection_setAttribute(l, YOTRA_CONN_ATTR_PSK_FIXED, "k", nullptr));
    uint16_t port = 0;
    ASSERT_EQ(0, TConnection_setup(l, "127.0.0.1", &port, nullptr, nullptr, nullptr));
    TConnection* c = connectStream(client, port);
    ASSERT_EQ(0, TConnection_setup(c, "127.0.0.1", &port, Recorder::onOk, nullptr, &client));
    ASSERT_TRUE(client.waitFor([&] { return client.ok == 1; }));
    // Sends 22 bytes of plain text that is not a handshake. The listener drops the connection, the
    // client counts one error, and nothing is accepted.
    ASSERT_EQ(22, send(c, "GET / HTTP/1.0\r\n\r\n...."));
    ASSERT_TRUE(client.waitFor([&] { return client.errors == 1; }));  // the server hangs up
    EXPECT_TRUE(server.accepted.empty());
    TConnManager_close(mgr, c);
    TConnManager_close(mgr, l);
}

}  // namespace
