/*
 * Runs one JSON-RPC session with Moonraker per Connect call. Connect opens a WsConnection, queues
 * the subscribe sequence, starts a keep-alive thread and reads in Listen until the link fails.
 * dispatch then sends each message either to the single notification worker or, by id, to the
 * pending callback that send registered. pendingCallbacks, guarded by pendingLock, links send to
 * routeById and failPending; mActive and mClosed, under mSessionLock, let Close reach whichever
 * connection is open.
 */
#include "moonraker/client.h"

#include "common/log.h"
#include "moonraker/websocket.h"

namespace moonraker {

using common::Error;

// The notification runner gets one worker, so status updates are decoded in arrival order; both
// runners share the same queue bound.
Client::Client(common::Clock& clock, ClientOptions options)
    : mClock(clock), mOptions(std::move(options)), mServerAddress(mOptions.serverAddress),
      mGcodesRoot(mOptions.gcodesRoot),
      mNotifications("moonraker notifications", 1, mOptions.handlerQueue),
      mTasks("moonraker", mOptions.handlerWorkers, mOptions.handlerQueue) {}

// Close comes first so a running Connect unblocks. The runners are then drained, and the AMS poll,
// already asked to stop by Close, is joined last.
Client::~Client() {
    Close();
    mNotifications.shutdown();
    mTasks.shutdown();
    if (mAmsPoll.joinable()) mAmsPoll.join();
}

void Client::setStatusHandler(StatusHandler handler) {
    std::lock_guard l(mStatusLock);
    statusHandler = std::move(handler);
}

StatusHandler Client::currentStatusHandler() const {
    std::lock_guard l(mStatusLock);
    return statusHandler;
}

void Client::deliverStatus(PrinterStatus status) const {
    if (auto handler = currentStatusHandler()) handler(std::move(status));
}

std::string Client::serverAddress() const {
    std::lock_guard l(mAddressLock);
    return mServerAddress;
}

// The address is copied under mAddressLock so the dial never reads a string being replaced. conn
// is published in mActive before opening, so a Close during a slow open can still close it.
common::Status Client::Connect(const std::string& address) {
    std::string target;
    {
        std::lock_guard l(mAddressLock);
        if (!address.empty()) mServerAddress = address;
        target = mServerAddress;
    }
    auto conn = std::make_shared<WsConnection>(mOptions.maxMessageBytes);
    {
        std::lock_guard l(mSessionLock);
        // Checked under the same lock that Close sets it under: a Close either sees this
        // connection in mActive or makes this call fail.
        if (mClosed) return Error("moonraker client closed");
        mActive = conn;
    }
    auto opened = conn->open(target, "/websocket", mClock, mOptions.openTimeout);
    if (!opened) {
        common::logf("dial: {}", opened.error().message());
        std::lock_guard l(mSessionLock);
        mActive.reset();
        return opened.error();
    }
    {
        std::lock_guard l(writeLock);
        // wsConn is set only after a successful open, so send writes only to an opened connection.
        wsConn = conn;
    }
    post([this] { subscribe(); });
    {
        // The jthread lives in this block: leaving it requests stop and joins, so keep-alive has
        // finished before pending requests are failed below.
        std::jthread keepAliveTask([this, conn](std::stop_token stop) {
            try {
                keepAlive(conn, stop);
            } catch (const std::exception& e) {
                common::logf("moonraker keep-alive failed: {}", e.what());
                conn->close(); // without it a dead link would go unnoticed
            }
        });
        (void)Listen();
        // Closing after Listen returns also makes keep-alive's next ping or read fail fast,
        // whatever ended the read.
        conn->close();
    }
    {
        std::lock_guard l(mSessionLock);
        // Compared before resetting so a newer session's connection is never cleared by an older
        // one.
        if (mActive == conn) mActive.reset();
    }
    failPending("moonraker session ended");
    return {};
}

// With pingInterval 10 s and idleTimeout 20 s, if the frame count stays the same at the checks at
// 10 s and 20 s, then at 20 s now - lastHeard = 20 s ≥ 20 s and the link is closed. Any change in
// frameCount resets lastHeard.
void Client::keepAlive(const std::shared_ptr<WsConnection>& conn, std::stop_token stop) {
    if (mOptions.pingInterval.count() <= 0) return; // keep-alive off
    uint64_t seen = conn->framesReceived();
    auto lastHeard = mClock.monotonic();
    while (mClock.sleepFor(mOptions.pingInterval, stop)) {
        auto now = mClock.monotonic();
        if (uint64_t frames = conn->framesReceived(); frames != seen) {
            seen = frames;
            lastHeard = now;
        } else if (now - lastHeard >= mOptions.idleTimeout) {
            common::logf("moonraker link silent for {}s, closing it",
                         std::chrono::duration_cast<std::chrono::seconds>(now - lastHeard).count());
            conn->close();
            return;
        }
        // A ping goes out after every check that did not close, whether or not frames arrived.
        conn->ping();
    }
}

uint64_t Client::framesReceived() const {
    std::lock_guard l(mSessionLock);
    return mActive ? mActive->framesReceived() : 0;
}

// For id 7 and "gone" it yields {"jsonrpc":"2.0","error":{"code":-32000,"message":"gone"},"id":7},
// the same shape as a real error answer, so callbacks need no separate path.
std::string linkErrorAnswer(int64_t id, const std::string& message) {
    json::Value answer = json::Value::object();
    answer["jsonrpc"] = "2.0";
    answer["error"] = {{"code", kLinkErrorCode}, {"message", message}};
    answer["id"] = id;
    return json::dump(answer);
}

void Client::fail(int64_t id, OnGetMessageCallback callback, const std::string& why) {
    // postAlways is used because the caller may be blocked waiting on this answer; the error text
    // is built before queuing.
    mTasks.postAlways([callback = std::move(callback), text = linkErrorAnswer(id, why)] {
        callback(text);
    });
}

void Client::failPending(const std::string& why) {
    std::map<int64_t, OnGetMessageCallback> lost;
    {
        std::lock_guard l(pendingLock);
        // Swapped out under the lock so the callbacks run without pendingLock held and new sends
        // can register meanwhile.
        lost.swap(pendingCallbacks);
    }
    if (!lost.empty()) common::logf("{}: failing {} pending requests", why, lost.size());
    for (auto& [id, callback] : lost)
        if (callback) fail(id, std::move(callback), why);
}

common::Status Client::Listen() {
    std::shared_ptr<WsConnection> conn;
    {
        std::lock_guard l(mSessionLock);
        conn = mActive;
    }
    if (!conn) return Error("moonraker websocket is nil");
    for (;;) {
        auto message = conn->read();
        if (!message) {
            common::logf("read: {}", message.error().message());
            return message.error();
        }
        // One message that cannot be handled (an allocation failure included) is dropped,
        // never the session or the process.
        try {
            // dispatch only queues work, so a slow handler never stalls this read loop.
            dispatch(std::move(message).value());
        } catch (const std::exception& e) {
            common::logf("moonraker message dropped: {}", e.what());
        }
    }
}

void Client::Close() {
    std::shared_ptr<WsConnection> active;
    {
        std::lock_guard l(mSessionLock);
        mClosed = true;
        active = mActive;
        // Stopped under mSessionLock, the lock startAmsPoll takes, so the poll is either never
        // started or told to stop.
        mAmsPoll.request_stop();
    }
    if (active) active->close();
}

void Client::post(std::function<void()> task) {
    mTasks.post(std::move(task)); // a refused task is logged by the runner
}

void Client::postNotification(std::function<void()> task) {
    mNotifications.post(std::move(task)); // a refused one is logged by the runner
}

void Client::dispatch(std::string raw) {
    auto decoded = json::decode<RPCMessage>(raw);
    if (!decoded) {
        common::logf("decode RPCMessage error: {}", decoded.error().message());
        return;
    }
    // Shared so each queued lambda can copy it, since std::function requires copyable callables.
    auto msg = std::make_shared<RPCMessage>(std::move(decoded).value());
    const std::string& method = msg->Method;
    if (method == "notify_status_update") {
        postNotification([this, msg] { parseNotifyStatusUpdate(*msg, currentStatusHandler()); });
    } else if (method == "notify_gcode_response") {
        postNotification([this, msg] { parseNotifyNotifyGcode(*msg, currentStatusHandler()); });
    } else if (method == "notify_proc_stat_update") {
        postNotification([msg] { parseNotifyProcStatUpdate(*msg); });
    } else if (method == "notify_klippy_ready") {
        common::logf("Klipper ready, re-subscribing...");
        post([this] { resubscribe(); });
    } else if (method == "notify_klippy_shutdown" || method == "notify_klippy_disconnected") {
        common::logf("Klipper state changed: {}", method);
    } else {
        // Any other method, including a plain response with no method, is treated as an answer and
        // matched by id.
        routeById(msg->Id, std::move(raw));
    }
}

void Client::routeById(int64_t id, std::string raw) {
    OnGetMessageCallback callback;
    {
        std::lock_guard l(pendingLock);
        auto it = pendingCallbacks.find(id);
        // An answer with no registered callback, or one registered without a callback, is dropped
        // here without logging.
        if (it == pendingCallbacks.end() || !it->second) return;
        callback = std::move(it->second);
        pendingCallbacks.erase(it);
    }
    // Never dropped: the caller waits for it.
    mTasks.postAlways([callback = std::move(callback), raw = std::move(raw)] { callback(raw); });
}

common::Result<int64_t> Client::send(const std::string& method, json::Value params,
                                     OnGetMessageCallback callback) {
    // A non-object params value such as null is sent as {}.
    if (!params.is_object()) params = json::Value::object();
    int64_t id;
    {
        std::lock_guard l(pendingLock);
        ++requestSeq;
        // requestSeq 9999 gives id 9999, 10000 gives 0, 10001 gives 1; a new request silently
        // replaces any callback still waiting under the same id.
        id = requestSeq % 10000;
        if (callback)
            pendingCallbacks[id] = std::move(callback);
        else
            pendingCallbacks.erase(id);
    }
    json::Value request = json::Value::object();
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    std::string text = json::dump(request);

    common::Status written;
    {
        // Written after pendingLock is released, keeping the two locks apart.
        std::lock_guard l(writeLock);
        if (!wsConn) written = Error("moonraker websocket is nil");
        else if (written = wsConn->write(text, mOptions.writeTimeout); !written)
            common::logf("write: {}", written.error().message());
    }
    if (written) return id;
    // The request never left: its handler hears so at once instead of waiting for an answer
    // that cannot come.
    OnGetMessageCallback waiting;
    {
        std::lock_guard l(pendingLock);
        auto it = pendingCallbacks.find(id);
        if (it != pendingCallbacks.end()) {
            waiting = std::move(it->second);
            pendingCallbacks.erase(it);
        }
    }
    if (waiting) fail(id, std::move(waiting), written.error().message());
    return written.error();
}

void Client::subscribe() {
    resubscribe();
    (void)SendServerFilesRoot();
    startAmsPoll();
}

void Client::resubscribe() {
    (void)send("printer.objects.list", json::Value::object(),
               [](const std::string& raw) { OnPrinterInfoResponse(raw); });
    (void)SendPrinterObjectsQuery();
    (void)SubscribePrinterObjects();
    (void)SendPrinterGcode("P0 LED_GetState",
                           [](const std::string& raw) { OnLedStateResponse(raw); });
}

void Client::startAmsPoll() {
    std::lock_guard l(mSessionLock); // Close() and the start never cross
    // exchange makes the start happen at most once even when several connects race here.
    if (mClosed || mAmsStarted.exchange(true)) return;
    mAmsPoll = std::jthread([this](std::stop_token stop) {
        // P114 is sent at once and then every amsPollInterval until the stop token ends the sleep;
        // a throwing send costs only that round.
        do {
            try {
                (void)SendPrinterGcode("P114", [](const std::string& raw) { OnAmsStateResponse(raw); });
            } catch (const std::exception& e) {
                common::logf("AMS poll failed: {}", e.what());
            }
        } while (mClock.sleepFor(mOptions.amsPollInterval, stop));
    });
}

} // namespace moonraker
