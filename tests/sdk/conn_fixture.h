// A connection manager per test and a recorder of callbacks with bounded waits.
#pragma once

#include "yotra_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Callbacks run on the manager's thread and change the fields under m, then notify cv; the test
// thread reads them only through waitFor, which holds the same lock while its predicate runs.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::string data;
    std::vector<std::string> datagrams;
    std::vector<TConnection*> accepted;
    int ok = 0, fail = 0, errors = 0;
    std::string peerIp;

    // Returns false if done is still false after ms, so a missing callback fails the test instead
    // of hanging it.
    bool waitFor(const std::function<bool()>& done, int ms = 5000) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), done);
    }
    // The change runs under the lock, and waiters are notified after the lock is released.
    void touch(const std::function<void()>& change) {
        {
            std::lock_guard<std::mutex> g(m);
            change();
        }
        cv.notify_all();
    }

    // Each static callback gets its Recorder back through the void* user argument given at
    // registration.
    static void onOk(TConnection*, void* a) { static_cast<Recorder*>(a)->touch([a] { ++static_cast<Recorder*>(a)->ok; }); }
    static void onFail(TConnection*, void* a) { static_cast<Recorder*>(a)->touch([a] { ++static_cast<Recorder*>(a)->fail; }); }
    static void onErr(TConnection*, int, void* a) { static_cast<Recorder*>(a)->touch([a] { ++static_cast<Recorder*>(a)->errors; }); }
    static void onAccept(TConnection*, TConnection* c, void* a) {
        auto* r = static_cast<Recorder*>(a);
        r->touch([r, c] { r->accepted.push_back(c); });
    }
    // data concatenates all chunks, as a stream needs, while datagrams keeps one entry per
    // callback; peerIp holds the latest sender.
    static void onRecv(TConnection*, const char* ip, uint16_t, const unsigned char* d, size_t n, void* a) {
        auto* r = static_cast<Recorder*>(a);
        r->touch([&] {
            r->data.append(reinterpret_cast<const char*>(d), n);
            r->datagrams.emplace_back(reinterpret_cast<const char*>(d), n);
            r->peerIp = ip;
        });
    }
    // Echoes every chunk back on the same connection.
    static void echo(TConnection* c, const char*, uint16_t, const unsigned char* d, size_t n, void*) {
        size_t taken = 0;
        TConnection_send(c, nullptr, 0, d, n, &taken);
    }
};

class ConnTest : public ::testing::Test {
protected:
    // One manager per test; TearDown destroys it even when connections are still open.
    void SetUp() override { ASSERT_EQ(0, TConnManager_create(&mgr)); }
    void TearDown() override { TConnManager_destroy(mgr); }

    // A stream listener on 127.0.0.1 with a system-chosen port.
    TConnection* listenStream(Recorder& r, TConnRecvCb recv, uint16_t& port) {
        // Callbacks are registered on the listener before setup, and accepted connections use the
        // listener's receive callback.
        TConnection* l = TConnManager_createNewConnection(mgr, YOTRA_CONN_STREAM, 1, YOTRA_CONN_OPT_STREAM);
        TConnection_registerAcceptCb(l, Recorder::onAccept, &r);
        TConnection_registerRecvMessageCb(l, recv, &r);
        port = 0;
        // Port 0 asks for any port; setup writes the bound port back in the form clients later
        // pass to setup.
        EXPECT_EQ(0, TConnection_setup(l, "127.0.0.1", &port, nullptr, nullptr, nullptr));
        return l;
    }
    TConnection* connectStream(Recorder& r, uint16_t /*port*/) {
        TConnection* c = TConnManager_createNewConnection(mgr, YOTRA_CONN_STREAM, 0, YOTRA_CONN_OPT_STREAM);
        TConnection_registerRecvMessageCb(c, Recorder::onRecv, &r);
        TConnection_registerErrHandlingCB(c, Recorder::onErr, &r);
        return c;
    }
    // Returns the error code when sending fails, else the number of bytes the connection took.
    static int send(TConnection* c, const std::string& s) {
        size_t taken = 0;
        int rc = TConnection_send(c, nullptr, 0, s.data(), s.size(), &taken);
        return rc != 0 ? rc : static_cast<int>(taken);
    }

    TConnManager* mgr = nullptr;
};
