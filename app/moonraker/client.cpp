#include "moonraker/client.h"

#include "common/log.h"
#include "moonraker/websocket.h"

namespace moonraker {

using common::Error;

Client::Client(common::Clock& clock, ClientOptions options)
    : mClock(clock), mOptions(std::move(options)), mServerAddress(mOptions.serverAddress),
      mGcodesRoot(mOptions.gcodesRoot),
      mTasks("moonraker", mOptions.handlerWorkers, mOptions.handlerQueue) {}

Client::~Client() {
    Close();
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

common::Status Client::Connect(const std::string& address) {
    std::string target;
    {
        std::lock_guard l(mAddressLock);
        if (!address.empty()) mServerAddress = address;
        target = mServerAddress;
    }
    auto conn = std::make_shared<WsConnection>();
    {
        std::lock_guard l(mSessionLock);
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
        wsConn = conn;
    }
    post([this] { subscribe(); });
    (void)Listen();
    conn->close();
    std::lock_guard l(mSessionLock);
    if (mActive == conn) mActive.reset();
    return {};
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
        dispatch(std::move(message).value());
    }
}

void Client::Close() {
    std::shared_ptr<WsConnection> active;
    {
        std::lock_guard l(mSessionLock);
        mClosed = true;
        active = mActive;
        mAmsPoll.request_stop();
    }
    if (active) active->close();
}

void Client::post(std::function<void()> task) {
    mTasks.post(std::move(task)); // a refused task is logged by the runner
}

void Client::dispatch(std::string raw) {
    auto decoded = json::decode<RPCMessage>(raw);
    if (!decoded) {
        common::logf("decode RPCMessage error: {}", decoded.error().message());
        return;
    }
    auto msg = std::make_shared<RPCMessage>(std::move(decoded).value());
    const std::string& method = msg->Method;
    if (method == "notify_status_update") {
        post([this, msg] { parseNotifyStatusUpdate(*msg, currentStatusHandler()); });
    } else if (method == "notify_gcode_response") {
        post([this, msg] { parseNotifyNotifyGcode(*msg, currentStatusHandler()); });
    } else if (method == "notify_proc_stat_update") {
        post([msg] { parseNotifyProcStatUpdate(*msg); });
    } else if (method == "notify_klippy_ready") {
        common::logf("Klipper ready, re-subscribing...");
        post([this] { resubscribe(); });
    } else if (method == "notify_klippy_shutdown" || method == "notify_klippy_disconnected") {
        common::logf("Klipper state changed: {}", method);
    } else {
        routeById(msg->Id, std::move(raw));
    }
}

void Client::routeById(int64_t id, std::string raw) {
    OnGetMessageCallback callback;
    {
        std::lock_guard l(pendingLock);
        auto it = pendingCallbacks.find(id);
        if (it == pendingCallbacks.end() || !it->second) return;
        callback = std::move(it->second);
        pendingCallbacks.erase(it);
    }
    post([callback = std::move(callback), raw = std::move(raw)] { callback(raw); });
}

common::Result<int64_t> Client::send(const std::string& method, json::Value params,
                                     OnGetMessageCallback callback) {
    if (!params.is_object()) params = json::Value::object();
    int64_t id;
    {
        std::lock_guard l(pendingLock);
        ++requestSeq;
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

    std::lock_guard l(writeLock);
    if (!wsConn) return Error("moonraker websocket is nil");
    auto written = wsConn->write(text, mOptions.writeTimeout);
    if (!written) {
        common::logf("write: {}", written.error().message());
        return written.error();
    }
    return id;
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
    if (mClosed || mAmsStarted.exchange(true)) return;
    mAmsPoll = std::jthread([this](std::stop_token stop) {
        do {
            (void)SendPrinterGcode("P114", [](const std::string& raw) { OnAmsStateResponse(raw); });
        } while (mClock.sleepFor(mOptions.amsPollInterval, stop));
    });
}

} // namespace moonraker
