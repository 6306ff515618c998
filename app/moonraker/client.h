// The printer link: one JSON-RPC 2.0 session with Moonraker over a WebSocket, and the requests
// the agent makes of the printer.
//
// The composition root creates one Client for the process and installs the status handler
// before the first connect:
//
//     moonraker::Client printer(common::systemClock());
//     printer.setStatusHandler([&](moonraker::PrinterStatus s) { reporter.onUpdatePrinterStatus(s);
//     }); for (;;) {                                   // the agent core owns this loop
//         auto st = printer.Connect(env.Getenv("MOONRAKER_URL"));  // blocks for one session
//         if (!st) common::logf("moonraker connection lost: {}", st.error().message());
//         ...wait 5 s...
//     }
//
// Any task may send at any time; each response handler (`OnGetMessageCallback`) runs in a
// background task of the client's runner, never in the reading task, and handlers may run
// concurrently. Notifications (status updates, console lines, statistics) are decoded one at a
// time, in the order they arrived, on a worker of their own, so the status handler sees them in
// order; it must not wait (start a task for long work). Handlers may send further requests.
// When a session ends, every request still waiting for its answer gets an error answer
// (see linkErrorAnswer); so does a request that could not be written. Close() ends the session for good
// (for an orderly stop and in tests); the destructor closes and joins every thread. Destroy
// the client only after the task running Connect has returned (call Close() first).
//
// Time: the opening limit and the 300-second AMS poll go through the injected clock. In tests
// use a manual-mode common::FakeClock (an auto-advancing one ends every opening at once).
#pragma once

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/tasks.h"
#include "moonraker/files.h"
#include "moonraker/notifications.h"
#include "moonraker/status.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace moonraker {

class WsConnection;

// Receives the complete raw text of one JSON-RPC response (not only its "result").
using OnGetMessageCallback = std::function<void(const std::string& raw)>;

// The JSON-RPC error code of the answers the client makes up itself for requests that the
// link lost (session ended, request not written).
inline constexpr int64_t kLinkErrorCode = -32000;
// {"jsonrpc":"2.0","error":{"code":kLinkErrorCode,"message":message},"id":id}
std::string linkErrorAnswer(int64_t id, const std::string& message);

struct ClientOptions {
    std::string serverAddress = "127.0.0.1:7125";           // used until Connect names another
    common::Millis openTimeout = std::chrono::seconds(45);  // WebSocket opening limit
    common::Millis writeTimeout = std::chrono::seconds(30); // bound on one message write
    common::Millis amsPollInterval = std::chrono::seconds(300);
    common::Millis uploadConnectTimeout = std::chrono::seconds(10);
    // An upload that moves no byte for this long is aborted (whole seconds).
    common::Millis uploadStallTimeout = std::chrono::seconds(60);
    // Keep-alive: a ping every pingInterval; a link from which nothing (message, pong) arrived
    // for idleTimeout is closed, so a frozen printer is noticed within idleTimeout+pingInterval.
    // A pingInterval of 0 turns the keep-alive off.
    common::Millis pingInterval = std::chrono::seconds(10);
    common::Millis idleTimeout = std::chrono::seconds(20);
    size_t maxMessageBytes = 64u << 20; // a bigger message from the printer ends the session
    size_t handlerWorkers = 8;  // concurrent response handlers; a waiting handler holds one
    // Notifications waiting beyond that are dropped (logged). Answers to pending requests are
    // never dropped: their number is bounded by the table of pending requests.
    size_t handlerQueue = 4096;
    std::string gcodesRoot = "/home/pi/printer_data/gcodes";
};

class Client {
  public:
    explicit Client(common::Clock& clock, ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // --- session ---------------------------------------------------------------------------

    // Receives every decoded printer status, from the client's tasks. Install before Connect.
    void setStatusHandler(StatusHandler handler);

    // Runs one session and blocks until it ends. A non-empty address ("host:port") replaces
    // the remembered one; an empty one keeps it. Returns an error only when the connection
    // cannot be opened (logged as "dial: ..."); an established session returns success
    // whatever ended it. After Close() it fails at once.
    common::Status Connect(const std::string& address);
    // The read loop of the current session (called by Connect); returns the read error.
    common::Status Listen();
    // Ends the current session and the AMS poll for good; later Connect calls fail at once and
    // uploads in progress are cancelled. Safe from any thread; idempotent.
    void Close();

    // Registers `callback` under a new request id and writes one request. Returns the id, or
    // an error ("moonraker websocket is nil" before the first connect, or the write error).
    // The callback stays registered in every case until a message with its id arrives or a
    // later request reuses the id (ids run 1..9999, 0, 1, ...).
    common::Result<int64_t> send(const std::string& method, json::Value params,
                                 OnGetMessageCallback callback);

    // The post-connect sequences: `subscribe` runs once per connect (resubscribe, the files
    // roots, and the AMS poll once per process); `resubscribe` also on "notify_klippy_ready".
    void subscribe();
    void resubscribe();

    std::string serverAddress() const;

    // --- status (objects query and subscription) -------------------------------------------

    common::Result<int64_t> SendPrinterObjectsQuery();
    common::Result<int64_t> SubscribePrinterObjects();
    void OnPrinterObjectsQueryResponse(const std::string& raw);
    static void OnPrinterObjectsSubscribeResponse(const std::string& raw);
    // The object lists of the query and of the subscription.
    static json::Value queryObjects();
    static json::Value subscribeObjects();

    // --- G-code and printer ----------------------------------------------------------------

    // Sends "printer.gcode.script"; without a callback the answer is only logged.
    common::Result<int64_t> SendPrinterGcode(const std::string& script,
                                             OnGetMessageCallback callback = nullptr);
    // Logs "Remote Start Print file: ...", sends "TP_PUT" (calibration) or "TP_OUT", and only
    // once that script is answered sends "printer.print.start" {"filename"} with `callback`
    // (default: log the answer). `filename` is relative to the "gcodes" root.
    common::Result<int64_t> SendPrinterPrintStart(const std::string& filename, bool calibration,
                                                  OnGetMessageCallback callback = nullptr);
    static void OnPrinterGcodeResponse(const std::string& raw);
    static void OnPrinterInfoResponse(const std::string& raw);
    static void OnLedStateResponse(const std::string& raw);
    static void OnAmsStateResponse(const std::string& raw);
    static void OnPrinterPrintStartResponse(const std::string& raw);
    static void OnPrinterPrintPauseResponse(const std::string& raw);
    static void OnPrinterPrintResumeResponse(const std::string& raw);
    static void OnPrinterPrintCancelResponse(const std::string& raw);

    // --- files, history, webcams -----------------------------------------------------------

    // Lists "gcodes/<path>" (one leading "/" removed; "" and "/" list the root). A path with a
    // ".." element is refused with an error and nothing is sent.
    common::Result<int64_t> SendServerFilesGetDirectory(const std::string& path,
                                                        OnGetMessageCallback callback = nullptr);
    common::Result<int64_t> SendServerFilesMetadata(const std::string& filename,
                                                    OnGetMessageCallback callback = nullptr);
    common::Result<int64_t> SendServerFilesRoot(OnGetMessageCallback callback = nullptr);
    common::Result<int64_t> SendServerFilesThumbnails(const std::string& filename,
                                                      OnGetMessageCallback callback = nullptr);
    common::Result<int64_t> SendServerHistoryList(int64_t start, int64_t limit,
                                                  const std::string& order,
                                                  OnGetMessageCallback callback = nullptr,
                                                  double since = 0);
    common::Result<int64_t> SendServerWebcamsList(OnGetMessageCallback callback = nullptr);
    static void OnServerFilesGetDirectoryResponse(const std::string& raw);
    static void OnServerFilesListResponse(const std::string& raw);
    void OnServerFilesRootResponse(const std::string& raw);
    static void OnServerFilesThumbnailsResponse(const std::string& raw);
    static void OnServerHistoryListResponse(const std::string& raw);
    static void OnServerWebcamsListResponse(const std::string& raw);

    // The absolute folder of Moonraker's "gcodes" root, as last reported (read as one value).
    std::string gcodesRoot() const;

    // Uploads the local file into the "gcodes" root under `remoteName` (a relative path without
    // ".." elements), streaming it from disk with a multipart POST to
    // "http://<serverAddress>/server/files/upload". Blocks the caller. Fails when Moonraker
    // cannot be reached or answers with a status other than 2xx (the error carries status and
    // body). The local file is left in place.
    common::Status UploadGCodeFile(const std::string& remoteName, const std::string& localPath);

    // The directory parameter sent for a listing path ("gcodes/..."), or an error.
    static common::Result<std::string> directoryParam(const std::string& path);

    // Frames received on the current session (for tests and diagnostics); 0 without one.
    uint64_t framesReceived() const;

  private:
    void dispatch(std::string raw);
    void failPending(const std::string& why);
    void fail(int64_t id, OnGetMessageCallback callback, const std::string& why);
    void keepAlive(const std::shared_ptr<WsConnection>& conn, std::stop_token stop);
    void postNotification(std::function<void()> task);
    void routeById(int64_t id, std::string raw);
    void post(std::function<void()> task);
    void startAmsPoll();
    void deliverStatus(PrinterStatus status) const;
    StatusHandler currentStatusHandler() const;

    common::Clock& mClock;
    const ClientOptions mOptions;

    mutable std::mutex mAddressLock;
    std::string mServerAddress;

    std::mutex pendingLock; // guards requestSeq and pendingCallbacks
    int64_t requestSeq = 0;
    std::map<int64_t, OnGetMessageCallback> pendingCallbacks;

    std::mutex writeLock; // serialises writes on wsConn; never held with pendingLock
    std::shared_ptr<WsConnection> wsConn; // kept after the session ends, until the next dial

    mutable std::mutex mSessionLock; // guards the connection being opened or read (for Close)
    std::shared_ptr<WsConnection> mActive;
    std::atomic<bool> mClosed{false};

    mutable std::mutex mStatusLock;
    StatusHandler statusHandler;

    mutable std::mutex mRootLock;
    std::string mGcodesRoot;

    std::atomic<bool> mAmsStarted{false};
    std::jthread mAmsPoll;

    // Last: their workers stop before the members they use go.
    common::TaskRunner mNotifications; // one worker: notifications in arrival order
    common::TaskRunner mTasks;
};

} // namespace moonraker
