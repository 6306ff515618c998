#include "vostrel/mqtt_client.h"

#include "common/log.h"

#include <mosquitto.h>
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

common::Status MqttClient::connect() {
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
    }
    if (mTls) mTls->takeFailure();
    int rc = mosquitto_connect(mMosq, mOptions.host.c_str(), mOptions.port, mOptions.keepAliveSeconds);
    std::unique_lock l(mMu);
    if (rc != MOSQ_ERR_SUCCESS) {
        mState = State::Idle;
        // The handshake may already have failed our check of the broker's certificate.
        if (auto failure = mTls ? mTls->takeFailure() : std::nullopt) return *failure;
        return common::Error(describe(rc));
    }
    mAttemptDeadline = SteadyClock::now() + mOptions.connectTimeout;
    mLoopActive = true;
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
        l.unlock();
        if (shut) ::shutdown(mosquitto_socket(mMosq), SHUT_RDWR);
        int rc = mosquitto_loop(mMosq, kLoopTurnMs, 1);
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
    std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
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
