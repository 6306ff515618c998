/*
 * Runs the session on three task runners. The connection procedure and loss handling run on
 * mConnTask, the connected callback on mEvents, and received payloads on mMessages, so the
 * client's own threads only post work. Each credential set gets a Run that owns its client, and
 * mRun names the current one under mMu. The channel is fully up only after both the subscription
 * (onConnected) and the binding check (markReady); whichever of the two comes second sends the
 * held QoS 1 records and calls afterSubscribed. Records sent at QoS 1 while not ready, or whose
 * publish fails, wait in mHeld.
 */
#include "vostrel/cloud_channel.h"

#include "common/log.h"

namespace vostrel {

namespace {

constexpr int kSubscribeQos = 1;
// Compared with n > 5 after the pause, so the sixth failure in a row restarts the procedure, after
// 1+4+9+16+25+36 = 91 s of pauses in all.
constexpr int kRestartAfterFailures = 5;

// The product is taken in 64 bits, so a large count cannot overflow int.
common::Millis squareSeconds(int n) { return std::chrono::seconds(int64_t(n) * n); }

} // namespace

CloudChannel::CloudChannel(const Identity& identity, const Registrar& registrar, common::Clock& clock,
                           std::atomic<bool>& mqttReady, ChannelHooks hooks, ChannelOptions options)
    : mIdentity(identity), mRegistrar(registrar), mClock(clock), mReady(mqttReady),
      mHooks(std::move(hooks)), mOptions(options),
      mMessages("mqtt-messages", options.messageWorkers, options.maxQueuedMessages) {}

CloudChannel::~CloudChannel() { Close(); }

void CloudChannel::addPeriodicTask(std::string name, std::function<void(std::stop_token)> body) {
    std::lock_guard l(mMu);
    mPeriodic.emplace_back(std::move(name), std::move(body));
}

void CloudChannel::start() {
    // The procedure goes to the connection runner, which also handles losses, so a loss and a
    // connection procedure are never handled in parallel.
    mConnTask.post([this] { connect(false); });
}

std::shared_ptr<CloudChannel::Run> CloudChannel::currentRun() const {
    std::lock_guard l(mMu);
    return mRun;
}

bool CloudChannel::connected() const {
    auto run = currentRun();
    return run && run->client && run->client->isConnected();
}

size_t CloudChannel::periodicTasksStarted() const {
    std::lock_guard l(mMu);
    return mPeriodicThreads.size();
}

std::shared_ptr<CloudChannel::Run> CloudChannel::newRun(const Credentials& creds) {
    auto run = std::make_shared<Run>();
    run->creds = creds;
    auto tls = BrokerTls::create({mIdentity.caCertPem, mIdentity.brokerCommonName,
                                  mIdentity.brokerOrganization},
                                 mClock);
    // A TLS failure does not stop the procedure. The run keeps the error, and attempt reports it
    // as a failed connection, so the normal back-off and re-registration apply.
    if (!tls) {
        run->setupError = tls.error();
        return run;
    }
    MqttOptions options{creds.MqttIp,           static_cast<int>(creds.MqttPort),
                        creds.Username,         creds.Username,
                        creds.Password,         mOptions.keepAliveSeconds,
                        mOptions.connectTimeout, mOptions.operationTimeout,
                        kMaxCloudMessageBytes};
    // Handlers hold only a weak pointer, because the run owns the client that owns these handlers.
    // A strong pointer would keep both alive for ever. A callback whose run has been freed does
    // nothing.
    std::weak_ptr<Run> weak = run;
    MqttHandlers handlers;
    handlers.onConnected = [this, weak] {
        // Each handler only posts its work: connection events go to the event runner, losses to
        // the connection runner, and payloads to the message runner.
        mEvents.post([this, weak] {
            if (auto r = weak.lock()) onConnected(r);
        });
    };
    handlers.onConnectionLost = [this, weak](const common::Error& cause) {
        mConnTask.post([this, weak, cause] {
            if (auto r = weak.lock()) onConnectionLost(r, cause);
        });
    };
    handlers.onMessage = [this](std::string, std::string payload) {
        mMessages.post([this, payload = std::move(payload)] {
            if (mHooks.onMessage) mHooks.onMessage(payload);
        });
    };
    run->client = std::make_shared<MqttClient>(std::move(options), std::move(*tls), std::move(handlers));
    return run;
}

common::Status CloudChannel::attempt(Run& run) {
    if (run.setupError) return *run.setupError;
    if (mStop.stop_requested()) return common::Error("connection attempt cancelled");
    return run.client->connect();
}

// Gets credentials, connects with back-off (starting over with a forced registration after the
// sixth failure), checks the binding and marks the channel ready.
void CloudChannel::connect(bool force) {
    auto stop = mStop.get_token();
    for (;;) {
        // Ready is cleared on every pass, so sendMqttMessage holds or drops records while the
        // procedure runs.
        mReady = false;
        auto creds = mRegistrar.getCredentials(force, stop);
        if (!creds || stop.stop_requested()) return;
        auto run = newRun(*creds);
        {
            std::lock_guard l(mMu);
            mRun = run;  // the previous client is dropped
        }
        bool restart = false;
        // With a failed TLS set-up the client is null, so the loop keeps calling attempt, which
        // returns the setup error each time.
        while (!run->client || !run->client->isConnected()) {
            auto st = attempt(*run);
            if (st) break;
            common::logf("mqtt connect error : {}", st.error().message());
            int n = ++run->reconnectCount;
            // A stop cuts the sleep short and ends the procedure.
            if (!mClock.sleepFor(squareSeconds(n), stop)) return;
            // Trace: failures 1 to 5 sleep 1, 4, 9, 16 and 25 s and then try again. The sixth
            // sleeps 36 s and then restarts with force = true.
            if (n > kRestartAfterFailures) {
                restart = true;
                break;
            }
        }
        if (restart) {
            force = true;
            continue;
        }
        // The binding check must end before the channel is marked ready. If it reports a stop, the
        // channel stays not ready.
        if (mHooks.checkBinding && !mHooks.checkBinding(run->creds, stop)) return;
        markReady(run);
        // Periodic tasks start only after the first completed procedure, not again after a
        // reconnection.
        startPeriodicTasksOnce();
        return;
    }
}

void CloudChannel::onConnected(const std::shared_ptr<Run>& run) {
    if (mStop.stop_requested()) return;
    common::logf("Connected to broker");
    std::string topic = mIdentity.subscribeTopic();
    auto st = run->client->subscribe(topic, kSubscribeQos);
    if (!st) {
        common::logf("Subscribe error: {}", st.error().message());
        // Without the subscription no command reaches the device: end the connection as a loss,
        // so that the reconnection path brings the device back.
        run->client->abortConnection(common::Error::wrap("subscription failed", st.error()),
                                     mOptions.subscribeFailQuiesce);
        return;
    }
    common::logf("Subscribed to: {}", topic);
    // Only a successful subscription resets the count, so a session that connects but keeps
    // failing to subscribe still moves towards re-registration.
    run->reconnectCount = 0;
    // Credentials are saved only once they have carried a subscribed session.
    mRegistrar.store().SaveCredentials(run->creds.MqttIp, run->creds.MqttPort, run->creds.Username,
                                       run->creds.Password);
    bool sendNow;
    {
        std::lock_guard l(mMu);
        run->subscribed = true;
        // The flags are set and read under the same lock as in markReady. Whichever of the two
        // takes the lock second sees both flags and sends, and a run that is no longer current is
        // left alone.
        sendNow = mReady && run == mRun;
    }
    // Before the binding check has ended the channel is not ready yet: markReady sends then.
    if (!sendNow) return;
    sendHeld(run);
    if (mHooks.afterSubscribed) mHooks.afterSubscribed();
}

void CloudChannel::markReady(const std::shared_ptr<Run>& run) {
    bool subscribed;
    {
        std::lock_guard l(mMu);
        mReady = true;
        subscribed = run->subscribed;
    }
    if (!subscribed) return;
    sendHeld(run);
    if (mHooks.afterSubscribed) mHooks.afterSubscribed();
}

// One new attempt after a quadratic pause; too many failures, or a failed attempt, start the
// whole procedure over with a forced registration.
void CloudChannel::onConnectionLost(const std::shared_ptr<Run>& run, const common::Error& cause) {
    // A loss reported by a run that has already been replaced is ignored.
    if (run != currentRun()) return;
    common::logf("Connection lost: {}", cause.message());
    auto stop = mStop.get_token();
    // Losses share the run's failure count with connect, so repeated losses also lead to a forced
    // restart.
    int n = ++run->reconnectCount;
    if (!mClock.sleepFor(squareSeconds(n), stop)) return;
    if (n > kRestartAfterFailures) {
        // connect(true) runs inline on the connection runner and replaces the run with fresh
        // credentials.
        connect(true);
        return;
    }
    auto st = attempt(*run);
    // On success the connected handler then subscribes again.
    if (st) return;
    common::logf("mqtt connect error : {}", st.error().message());
    connect(true);
}

void CloudChannel::startPeriodicTasksOnce() {
    // exchange lets only the first caller start the tasks, even if two procedures get here.
    if (mPeriodicStarted.exchange(true)) return;
    std::lock_guard l(mMu);
    for (auto& [name, body] : mPeriodic) {
        common::logf("starting periodic task {}", name);
        // Each body runs in its own jthread with that thread's stop token.
        mPeriodicThreads.emplace_back([body](std::stop_token st) { body(st); });
    }
}

void CloudChannel::sendMqttMessage(std::string_view kind, std::string_view payload, int qos) {
    auto run = currentRun();
    // Not ready means the procedure has not finished or there is no client.
    bool ready = mReady && run && run->client;
    // QoS 0 records are dropped while not ready; QoS 1 and above are held.
    if (!ready && qos < 1) {
        common::logf("mqtt is not ready.");
        return;
    }
    // The payload is parsed so it goes into the envelope as JSON rather than as a string. Invalid
    // JSON drops the record.
    auto data = common::json::parse(payload);
    if (!data) {
        common::logf("encode mqtt message error: {}", data.error().message());
        return;
    }
    DefaultMqttPacket packet{mIdentity.deviceSn,
                             mHooks.boundUid ? mHooks.boundUid() : std::string(),
                             mClock.unixMillis(),
                             mIdentity.supplierCode,
                             std::string(kind),
                             std::move(*data)};
    // An acknowledgement must not be lost to a broker restart or a binding check in progress:
    // it waits for the session instead.
    if (!ready) {
        common::logf("mqtt is not ready: {} kept until the session is back", kind);
        hold(common::json::encode(packet));
        // The session may have become ready between the check and the hold, after it sent what
        // was held: then the record goes now.
        std::shared_ptr<Run> now;
        {
            std::lock_guard l(mMu);
            if (mReady && mRun && mRun->client && mRun->subscribed) now = mRun;
        }
        if (now) sendHeld(now);
        return;
    }
    publish(run, common::json::encode(packet), qos);
}

void CloudChannel::publish(const std::shared_ptr<Run>& run, std::string packet, int qos) {
    // Only QoS 1 and above keep a copy for a retry; with an empty copy the failure callback only
    // logs.
    std::string again = qos >= 1 ? packet : std::string();
    run->client->publish(mIdentity.publishTopic, packet, qos, [this, again = std::move(again)](const common::Status& st) {
        if (st) return;
        common::logf("SendMqttMessage error : {}", st.error().message());
        // A failed publish puts the record back to wait for the next ready session, unless the
        // channel is closing.
        if (!again.empty() && !mStop.get_token().stop_requested()) hold(again);
    });
}

void CloudChannel::hold(std::string packet) {
    std::lock_guard l(mHeldMu);
    // At maxHeldRecords (64 by default), the 65th record pushes out the oldest.
    if (mHeld.size() >= mOptions.maxHeldRecords) {
        common::logf("mqtt is not ready: {} held records, the oldest is dropped", mHeld.size());
        mHeld.pop_front();
    }
    mHeld.push_back(std::move(packet));
}

void CloudChannel::sendHeld(const std::shared_ptr<Run>& run) {
    std::deque<std::string> held;
    {
        std::lock_guard l(mHeldMu);
        // The queue is taken whole under its lock and published outside it, so records that fail
        // again can be held anew while the loop runs.
        held.swap(mHeld);
    }
    // Held records always go at QoS 1, so if they fail they are held again.
    for (auto& packet : held) publish(run, std::move(packet), 1);
}

void CloudChannel::Close() {
    // The stop is requested first, so sleeps, attempts and publish callbacks see it before the
    // runners are shut down.
    mStop.request_stop();
    if (auto run = currentRun(); run && run->client) run->client->disconnect(common::Millis(0));
    mConnTask.shutdown();
    mEvents.shutdown();
    mMessages.shutdown();
    // The threads and the run are moved out under the lock and released after it, so their
    // teardown never runs while mMu is held.
    std::vector<std::jthread> periodic;
    std::shared_ptr<Run> run;
    {
        std::lock_guard l(mMu);
        periodic.swap(mPeriodicThreads);
        run.swap(mRun);
    }
    for (auto& t : periodic) t.request_stop();
    // Clearing the vector destroys each jthread, which joins it after the stop request.
    periodic.clear();
}

} // namespace vostrel
