// Stand-ins for the SDK's cloud, on loopback, speaking its wire protocols:
// - FakeBridgeServer: a bridge server (TCP, the bridge packet framing). It checks every login
//   packet byte for byte, answers it with a scripted code (200 by default; 301, 5xx ... to send the
//   device elsewhere), sends forward requests sealed with an identity's key (normal or big,
//   compressed or not), collects the device's responses and checks their form, answers keep-alive
//   logins, and can drop every connection. It also relays requests from sandbox apps on a port of
//   their own: an app sends a forward request with the target "udid" and gets the response back.
// - FakeGateway: the HTTPS gateway: the bridge query (with and without redirect parameters) and
//   the binding-server query, answering as scripted.
// - FakeBindingServer: the HTTPS binding login; an accepted login makes the bridge deliver
//   "bindSuccess" to the device.
// Violations of the protocol the fakes notice are collected in violations(); tests expect none.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace sandbox {

using Json = nlohmann::ordered_json;

// A TCP listener on 127.0.0.1 (port 0: a free one; *bound receives it). Throws when it cannot.
int listenLoopback(int port, int* bound, bool nonBlocking);

// A bridge packet on the wire: 4-byte header, or 6-byte for types 16 and 17.
std::string framePacket(uint8_t type, const std::string& payload, uint8_t version = 3);

struct ForwardRequest {
    std::string identity = "app-user";
    std::string psk;            // the identity's key (sealed requests)
    std::string json;           // the inner request, e.g. {"func":"getProfile"}
    bool sealed = true;
    bool big = false;           // type 16
    bool compressed = false;    // type 16 with compressed content
    std::optional<uint32_t> serial;  // none: no "serialNum"
    std::optional<std::string> rawContent;     // sent as "content" instead of sealing `json`
    std::optional<int64_t> originalLenOverride;
};

struct ForwardResponse {
    uint8_t type = 0;
    uint32_t serial = 0;       // 0 without "serialNum"
    bool hasSerial = false;
    Json outer;
    Json inner;                // opened content (null when it did not open)
};

class FakeBridgeServer {
public:
    explicit FakeBridgeServer(std::string token = "bridge-token");
    ~FakeBridgeServer();
    FakeBridgeServer(const FakeBridgeServer&) = delete;
    FakeBridgeServer& operator=(const FakeBridgeServer&) = delete;

    // Listens on 127.0.0.1 for devices and for apps (port 0: a free one); returns the device port.
    int start(int port = 0, int appPort = 0);
    void stop();
    int port() const { return mPort; }
    int appPort() const { return mAppPort; }
    const std::string& token() const { return mToken; }

    // Codes for the next logins, in order; 200 once they are used up.
    void queueLoginCodes(std::vector<int> codes);
    // No answer at all to logins while set.
    void setSilent(bool silent);
    // Version byte of every packet it sends (the device's peer version).
    void setPeerVersion(uint8_t version);
    // The key of identities the relay seals app requests with (identity -> psk) is the app's own.

    std::vector<Json> logins() const;
    bool waitForLogins(size_t count, int ms = 5000) const;
    bool deviceConnected(const std::string& udid) const;
    size_t connectionCount() const;
    std::vector<std::string> violations() const;

    // Sends a forward request to a logged-in device; returns the serial it carries (0 = none).
    uint32_t forward(const std::string& udid, const ForwardRequest& request);
    // Waits for a response with that serial (or, for serial 0, the next one without).
    std::optional<ForwardResponse> waitResponse(uint32_t serial, const std::string& psk, int ms = 5000);
    size_t responseCount() const;
    void sendRaw(const std::string& udid, const std::string& bytes);
    // Closes every device connection (the devices see a lost connection).
    void dropConnections();

    // Long sleep. Every long-sleep request is checked and kept; it is answered with the next
    // queued answer, or by default {"code":200,"statusMsg":"OK","sleepID":"sleep-<token>",
    // "sleepTcpPort" or "sleepUdpPort": "<sleepPort()>"} (UDP for requests without TCP members).
    void queueSleepAnswer(std::optional<Json> answer);  // nullopt: no answer to that request
    std::vector<Json> sleepRequests() const;
    bool waitForSleepRequests(size_t count, int ms = 5000) const;
    int sleepPort() const { return 7000 + mPort % 1000; }

private:
    struct Conn;
    void loop();
    void onBytes(Conn& c, const char* data, size_t n);
    void onPacket(Conn& c, uint8_t version, uint8_t type, const std::string& payload);
    void onLogin(Conn& c, uint8_t version, const std::string& payload);
    void onResponse(Conn& c, uint8_t type, const std::string& payload);
    void onLongSleep(Conn& c, const std::string& payload);
    void onAppRequest(Conn& c, const std::string& payload);
    void sendTo(int fd, const std::string& bytes);
    void violation(const std::string& what);
    void wake();

    std::string mToken;
    int mPort = 0, mAppPort = 0;
    int mListen = -1, mAppListen = -1, mWake[2] = {-1, -1};
    std::thread mThread;
    bool mRunning = false;
    mutable std::mutex mMu;
    mutable std::condition_variable mCv;
    std::map<int, std::unique_ptr<Conn>> mConns;  // by fd; loop thread only (plus mMu for lookups)
    std::map<std::string, int> mDevices;          // udid -> fd
    std::deque<int> mLoginCodes;
    bool mSilent = false;
    uint8_t mVersion = 3;
    std::vector<Json> mLogins;
    std::vector<std::string> mViolations;
    std::vector<ForwardResponse> mResponses;
    std::vector<std::pair<uint8_t, std::string>> mRawResponses;
    uint32_t mNextSerial = 1000;
    std::map<uint32_t, std::pair<int, std::string>> mRelays;  // bridge serial -> app fd, app serial
    std::deque<std::string> mOutbox;  // (fd as text + '\n' + bytes) queued for the loop thread
    bool mDrop = false;
    std::deque<std::optional<Json>> mSleepAnswers;
    std::vector<Json> mSleepRequests;
};

struct HttpAnswer {
    int status = 200;
    std::string body;
};

class FakeGateway {
public:
    FakeGateway(const std::string& certFile, const std::string& keyFile);
    ~FakeGateway();
    std::string start(int port = 0);  // returns "127.0.0.1:PORT", the gateway host
    void stop();
    int port() const { return mPort; }

    // The default bridge query answer: {"server": "token@127.0.0.1 port", "slave": ...}.
    void setBridge(const std::string& token, int port, const std::string& slaveToken, int slavePort);
    // Answer to queries carrying redirect parameters (code and serverIP): the server named.
    void setRedirectTarget(const std::string& token, int port);
    void queueBridgeAnswer(HttpAnswer answer);
    void setBindingServer(const std::string& ip, const std::string& port);
    void queueBindingAnswer(HttpAnswer answer);

    // Path and query of every bridge query, in order.
    std::vector<std::string> bridgeQueries() const;
    size_t bridgeQueryCount() const;
    bool waitForBridgeQueries(size_t count, int ms) const;
    std::vector<std::string> bindingQueries() const;

private:
    std::unique_ptr<httplib::SSLServer> mServer;
    std::thread mThread;
    int mPort = 0;
    mutable std::mutex mMu;
    mutable std::condition_variable mCv;
    Json mDefault;
    std::optional<Json> mRedirect;
    std::deque<HttpAnswer> mBridgeAnswers, mBindingAnswers;
    Json mBinding;
    std::vector<std::string> mBridgeQueries, mBindingQueries;
};

class FakeBindingServer {
public:
    FakeBindingServer(const std::string& certFile, const std::string& keyFile);
    ~FakeBindingServer();
    int start(int port = 0);
    void stop();
    int port() const { return mPort; }

    // The PIN code it accepts; a login with another PIN is refused with 403 {"err_code":1003}.
    void setPin(const std::string& pin);
    // Answers for the next logins (instead of checking the PIN).
    void queueAnswer(HttpAnswer answer);
    // Where an accepted login's "bindSuccess" goes (none: nothing is delivered).
    void setBridge(FakeBridgeServer* bridge);
    std::vector<Json> logins() const;
    std::vector<std::string> violations() const;

private:
    std::unique_ptr<httplib::SSLServer> mServer;
    std::thread mThread;
    int mPort = 0;
    mutable std::mutex mMu;
    std::string mPin = "123456";
    std::deque<HttpAnswer> mAnswers;
    FakeBridgeServer* mBridge = nullptr;
    std::vector<Json> mLogins;
    std::vector<std::string> mViolations;
};

} // namespace sandbox
