#include "vostrel/mqtt_client.h"

#include "common/log.h"

#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

namespace vostrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kLoopTurnMs = 100;
constexpr size_t kMaxEarly = 1024;
constexpr auto kCloseWait = std::chrono::seconds(2);

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

MqttClient::MqttClient(MqttOptions options, std::unique_ptr<BrokerTls> tls, MqttHandlers handlers)
    : mOptions(std::move(options)), mTls(std::move(tls)), mHandlers(std::move(handlers)) {
    initLibrary();
    mMosq = mosquitto_new(mOptions.clientId.c_str(), true, this);
    mosquitto_int_option(mMosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mMosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (mTls) mosquitto_void_option(mMosq, MOSQ_OPT_SSL_CTX, mTls->context());
    mosquitto_username_pw_set(mMosq, mOptions.userName.c_str(), mOptions.password.c_str());
    mosquitto_threaded_set(mMosq, true);
    mosquitto_connect_callback_set(mMosq, &MqttClient::onConnectCb);
    mosquitto_publish_callback_set(mMosq, &MqttClient::onPublishCb);
    mosquitto_subscribe_callback_set(mMosq, &MqttClient::onSubscribeCb);
    mosquitto_message_callback_set(mMosq, &MqttClient::onMessageCb);
    mThread = std::thread([this] { run(); });
}

MqttClient::~MqttClient() {
    disconnect(common::Millis(0));
    {
        std::lock_guard l(mMu);
        mStopping = true;
        mCv.notify_all();
    }
    mThread.join();
    mosquitto_destroy(mMosq);
}

std::string MqttClient::describe(int rc) const {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

namespace {

// One name lookup whose caller may stop waiting: the lookup thread owns this with the caller and
// finishes on its own when the caller has gone.
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    common::Result<std::string> address = common::Error("no address");
};

// Why the TCP connect of `fd` failed, or nothing while it is connected or still connecting.
// `lastErrno` names the failure when the socket no longer holds it.
std::optional<std::string> failedTcpConnect(int fd, int lastErrno) {
    if (fd < 0) return std::nullopt;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 || errno != ENOTCONN)
        return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    pollfd p{fd, POLLOUT, 0};
    bool ended = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
    if (err == 0 && !ended) return std::nullopt;  // the handshake is still under way
    return std::string(std::strerror(err != 0 ? err : lastErrno));
}

bool isNumericHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
    freeaddrinfo(res);
    return true;
}

} // namespace

common::Result<std::string> MqttClient::resolve(SteadyClock::time_point deadline) {
    if (isNumericHost(mOptions.host)) return mOptions.host;
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host = mOptions.host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        common::Result<std::string> address = common::Error::format("lookup {}: {}", host, gai_strerror(rc));
        if (rc == 0 && res) {
            char text[NI_MAXHOST];
            if (getnameinfo(res->ai_addr, res->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
                address = std::string(text);
        }
        if (res) freeaddrinfo(res);
        std::lock_guard l(lookup->mu);
        lookup->address = std::move(address);
        lookup->done = true;
        lookup->cv.notify_all();
    }).detach();
    // Waits in short slices so that a cancellation is seen at once.
    std::unique_lock l(lookup->mu);
    while (!lookup->done) {
        {
            std::lock_guard s(mMu);
            if (mCancelled || mStopping) return common::Error("connection attempt cancelled");
        }
        if (SteadyClock::now() >= deadline) return common::Error("connection attempt timed out");
        lookup->cv.wait_for(l, std::chrono::milliseconds(kLoopTurnMs));
    }
    return lookup->address;
}

common::Status MqttClient::connect() {
    SteadyClock::time_point deadline = SteadyClock::now() + mOptions.connectTimeout;
    {
        std::lock_guard l(mMu);
        if (mState != State::Idle || mLoopActive) return common::Error("already connected");
        mState = State::Connecting;
        mAttempt.reset();
        mRefusal.reset();
        mEndCause.reset();
        mAbortCause.reset();
        mSelfDisconnect = false;
        mForceClose = false;
        mCancelled = false;
        mAttemptDeadline = deadline;
    }
    auto address = resolve(deadline);
    if (!address) {
        std::lock_guard l(mMu);
        mState = State::Idle;
        mCv.notify_all();
        return address.error();
    }
    if (mTls) {
        mTls->takeFailure();
        mTls->setServerName(mOptions.host);  // the name, not the address, goes into the handshake
    }
    // Asynchronous: the TCP connect, the handshake and CONNACK all happen in the client's loop,
    // which ends the attempt at its deadline.
    errno = 0;
    int rc = mosquitto_connect_async(mMosq, address->c_str(), mOptions.port, mOptions.keepAliveSeconds);
    int connectErrno = errno;
    // A connect refused at once still "succeeds" in the library, with a socket that is not
    // connected: report the refusal instead of waiting for the deadline.
    std::optional<std::string> refused;
    if (rc == MOSQ_ERR_SUCCESS && connectErrno != 0 && connectErrno != EINPROGRESS)
        refused = failedTcpConnect(mosquitto_socket(mMosq), connectErrno);
    std::unique_lock l(mMu);
    if (refused) {
        mState = State::Idle;
        mCv.notify_all();
        return common::Error(*refused);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        mState = State::Idle;
        mCv.notify_all();
        // The handshake may already have failed our check of the broker's certificate.
        if (auto failure = mTls ? mTls->takeFailure() : std::nullopt) return *failure;
        return common::Error(describe(rc));
    }
    mLoopActive = true;
    if (mCancelled) {
        mForceClose = true;
        if (!mEndCause) mEndCause = common::Error("connection attempt cancelled");
    }
    mCv.notify_all();
    // The client's thread ends the attempt at its deadline, so this wait ends too.
    mCv.wait(l, [&] { return mAttempt.has_value() || mStopping; });
    if (!mAttempt) return common::Error("client closed");
    return *mAttempt;
}

bool MqttClient::isConnected() const {
    std::lock_guard l(mMu);
    return mState == State::Connected;
}

void MqttClient::run() {
    std::unique_lock l(mMu);
    for (;;) {
        mCv.wait(l, [&] { return mStopping || mLoopActive; });
        if (mStopping) return;
        bool shut = mForceClose ||
                    (mState == State::Connecting && SteadyClock::now() > mAttemptDeadline);
        if (shut && !mEndCause)
            mEndCause = common::Error(mForceClose ? "connection closed" : "connection attempt timed out");
        // A TCP connect that failed (refused, unreachable) is seen here: the library, waiting to
        // start the TLS handshake, would only spin on the failed socket until the deadline.
        if (!shut && mState == State::Connecting) {
            if (auto failure = failedTcpConnect(mosquitto_socket(mMosq), ECONNREFUSED)) {
                shut = true;
                if (!mEndCause) mEndCause = common::Error(*failure);
            }
        }
        // An attempt still connecting ends here and now: a TLS handshake waiting for a TCP connect
        // does not notice that its socket was shut down. The library closes that socket at the
        // next attempt (or when the client goes).
        bool abandon = shut && mState == State::Connecting;
        l.unlock();
        if (shut) ::shutdown(mosquitto_socket(mMosq), SHUT_RDWR);
        int rc = abandon ? MOSQ_ERR_CONN_LOST : mosquitto_loop(mMosq, kLoopTurnMs, 1);
        afterLoop(rc);
        l.lock();
    }
}

void MqttClient::afterLoop(int rc) {
    std::vector<Done> expired;
    std::unique_lock l(mMu);
    auto now = SteadyClock::now();
    for (auto it = mPending.begin(); it != mPending.end();) {
        if (it->second.deadline < now) {
            expired.push_back(std::move(it->second.done));
            it = mPending.erase(it);
        } else ++it;
    }
    bool ended = rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mMosq) < 0;
    if (ended) connectionEnded(rc, l);
    if (l.owns_lock()) l.unlock();
    for (auto& d : expired) d(common::Error("timed out waiting for the broker"));
}

// Called with the lock held; releases it before calling out.
void MqttClient::connectionEnded(int rc, std::unique_lock<std::mutex>& l) {
    mLoopActive = false;
    State was = mState;
    mState = State::Idle;
    std::optional<common::Error> tlsFailure = mTls ? mTls->takeFailure() : std::nullopt;
    common::Error cause = tlsFailure  ? *tlsFailure
                          : mRefusal  ? *mRefusal
                          : mEndCause ? *mEndCause
                                      : common::Error(describe(rc));
    if (mAbortCause) cause = *mAbortCause;
    bool reportLoss = was == State::Connected && !mSelfDisconnect;
    if (was == State::Connecting) mAttempt = common::Status(cause);
    std::map<int, Pending> pending;
    pending.swap(mPending);
    mEarly.clear();
    mCv.notify_all();
    l.unlock();
    for (auto& [mid, p] : pending) p.done(cause);
    if (reportLoss && mHandlers.onConnectionLost) mHandlers.onConnectionLost(cause);
}

void MqttClient::onConnectCb(mosquitto*, void* self, int rc) {
    auto* c = static_cast<MqttClient*>(self);
    {
        std::lock_guard l(c->mMu);
        if (rc != 0) {
            c->mRefusal = common::Error(mosquitto_connack_string(rc));
            return;
        }
        if (c->mState != State::Connecting) return;
        c->mState = State::Connected;
        c->mAttempt = common::Status();
        c->mCv.notify_all();
    }
    if (c->mHandlers.onConnected) c->mHandlers.onConnected();
}

void MqttClient::onPublishCb(mosquitto*, void* self, int mid) {
    static_cast<MqttClient*>(self)->complete(mid, {});
}

void MqttClient::onSubscribeCb(mosquitto*, void* self, int mid, int count, const int* granted) {
    bool ok = count > 0 && granted[0] >= 0 && granted[0] <= 2;
    static_cast<MqttClient*>(self)->complete(
        mid, ok ? common::Status() : common::Status(common::Error("subscription refused by the broker")));
}

void MqttClient::onMessageCb(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* c = static_cast<MqttClient*>(self);
    if (!c->mHandlers.onMessage) return;
    if (msg->payloadlen < 0) return;
    std::string_view received(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    if (c->mOptions.maxPayloadBytes > 0 &&
        !common::withinLimit("cloud message", received, c->mOptions.maxPayloadBytes))
        return;
    std::string payload(received);
    c->mHandlers.onMessage(msg->topic ? msg->topic : "", std::move(payload));
}

void MqttClient::track(int mid, Done done) {
    std::unique_lock l(mMu);
    if (auto it = mEarly.find(mid); it != mEarly.end()) {
        common::Status result = it->second;
        mEarly.erase(it);
        l.unlock();
        done(result);
        return;
    }
    mPending[mid] = Pending{std::move(done), SteadyClock::now() + mOptions.operationTimeout};
}

void MqttClient::complete(int mid, common::Status result) {
    std::unique_lock l(mMu);
    auto it = mPending.find(mid);
    if (it == mPending.end()) {
        if (mEarly.size() >= kMaxEarly) mEarly.clear();
        mEarly.insert_or_assign(mid, std::move(result));
        return;
    }
    Done done = std::move(it->second.done);
    mPending.erase(it);
    mCv.notify_all();
    l.unlock();
    done(result);
}

common::Status MqttClient::subscribe(const std::string& topic, int qos) {
    int mid = 0;
    int rc = mosquitto_subscribe(mMosq, &mid, topic.c_str(), qos);
    if (rc != MOSQ_ERR_SUCCESS) return common::Error(describe(rc));
    auto outcome = std::make_shared<std::promise<common::Status>>();
    auto future = outcome->get_future();
    track(mid, [outcome](const common::Status& st) { outcome->set_value(st); });
    // The client's thread settles every tracked operation by its deadline; this bound is a backstop.
    if (future.wait_for(mOptions.operationTimeout + std::chrono::seconds(5)) != std::future_status::ready)
        return common::Error("timed out waiting for the broker");
    return future.get();
}

void MqttClient::publish(const std::string& topic, const std::string& payload, int qos, Done done) {
    int mid = 0;
    int rc = mosquitto_publish(mMosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        done(common::Error(describe(rc)));
        return;
    }
    track(mid, std::move(done));
}

void MqttClient::disconnect(common::Millis quiesce) { endConnection(quiesce, std::nullopt); }

void MqttClient::abortConnection(const common::Error& cause, common::Millis quiesce) {
    endConnection(quiesce, cause);
}

void MqttClient::endConnection(common::Millis quiesce, std::optional<common::Error> lostCause) {
    std::unique_lock l(mMu);
    if (mState == State::Connecting) {
        // An attempt in progress (name lookup, TCP connect, handshake) is cut short: its socket is
        // shut down at the loop's next turn and connect() returns.
        mCancelled = true;
        mSelfDisconnect = true;
        if (!mEndCause) mEndCause = common::Error("connection attempt cancelled");
        mForceClose = true;
        mCv.notify_all();
        mCv.wait_for(l, kCloseWait, [&] { return mState != State::Connecting; });
        return;
    }
    if (!mLoopActive) return;
    mCv.wait_for(l, quiesce, [&] { return mPending.empty() || !mLoopActive; });
    if (!mLoopActive) return;
    if (lostCause) mAbortCause = std::move(lostCause);
    else mSelfDisconnect = true;
    l.unlock();
    mosquitto_disconnect(mMosq);
    l.lock();
    if (!mCv.wait_for(l, kCloseWait, [&] { return !mLoopActive; })) {
        mForceClose = true;
        mCv.wait_for(l, kCloseWait, [&] { return !mLoopActive; });
    }
}

} // namespace vostrel
