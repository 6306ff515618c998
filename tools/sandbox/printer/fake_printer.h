// A Moonraker-speaking fake printer on loopback: JSON-RPC 2.0 over a WebSocket at "/websocket"
// and the HTTP upload at "/server/files/upload", answering as the real server does (the shapes
// of the recorded Moonraker transcripts), with a simulated Klipper behind it that can play a
// print: heating, layers, progress, the end state and a history entry.
//
// For tests: start on a free port, look at the requests received, script answers per method,
// push notifications, drop the connections. Every wait is bounded.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakeprinter {

using Json = nlohmann::ordered_json;
using Millis = std::chrono::milliseconds;

class WsHttpServer;
struct HttpExchange;
struct HttpReply;

// One JSON-RPC request as received.
struct Request {
    uint64_t session = 0;
    std::optional<int64_t> id;
    std::string method;
    Json params; // an object (empty when absent)
    std::string raw;
};

// The answer to a request: a result, a JSON-RPC error, or nothing at all (to answer later with
// respond(), or never).
struct Reply {
    enum class Kind { Result, Error, Silent } kind = Kind::Result;
    Json result = "ok";
    int code = 0;
    std::string message;

    static Reply ok(Json result = "ok") { return {Kind::Result, std::move(result), 0, {}}; }
    static Reply error(int code, std::string message) {
        return {Kind::Error, nullptr, code, std::move(message)};
    }
    static Reply silent() { return {Kind::Silent, nullptr, 0, {}}; }
};

using MethodHandler = std::function<Reply(const Request&)>;

// One upload as received and checked by the multipart parser.
struct Upload {
    std::map<std::string, std::string> fields; // plain form fields ("root", "path", ...)
    std::string fileField;                     // name of the file part ("file")
    std::string fileName;                      // its file name
    std::string fileContentType;
    uint64_t size = 0;
    std::string savedPath; // where the fake stored it (empty when refused)
    int status = 0;        // the HTTP status answered
};

struct Options {
    int port = 0;         // 0: a free port
    std::string filesDir; // the "gcodes" root; a fresh temporary folder when empty
    Millis tick{1000};    // one step of the simulated print
    int heatTicks = 3;    // steps spent heating before the first layer
    int layers = 10;      // layers of a simulated print
    int ticksPerLayer = 2;
    double extruderTarget = 210, bedTarget = 60;
    uint64_t maxUploadBytes = 1ull << 30;
};

class FakePrinter {
  public:
    explicit FakePrinter(Options options = {});
    ~FakePrinter();
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    // Starts listening; returns false (with a reason in lastError()) when the port is taken.
    bool start();
    void stop();
    int port() const { return mPort; }
    std::string address() const { return "127.0.0.1:" + std::to_string(mPort); }
    const std::string& filesDir() const { return mFilesDir; }
    const std::string& lastError() const { return mError; }

    // --- what arrived --------------------------------------------------------------------
    std::vector<Request> requests() const;
    std::vector<Request> requestsFor(const std::string& method) const;
    // G-code scripts received with "printer.gcode.script", in order.
    std::vector<std::string> scripts() const;
    void clearRequests();
    // Waits until `count` requests for `method` arrived in total ("" counts every request).
    bool waitForRequests(const std::string& method, size_t count, Millis limit) const;
    std::vector<Upload> uploads() const;
    bool waitForUploads(size_t count, Millis limit) const;

    // --- the connection --------------------------------------------------------------------
    size_t connections() const;
    bool waitForConnections(size_t count, Millis limit) const;
    // Closes every WebSocket abruptly.
    void dropConnections();
    // Freezes the whole server as a stopped process: connections stay open but nothing is read
    // or answered, pings included, until thaw() (stop() thaws too).
    void freeze();
    void thaw();
    // Moonraker restarting while Klipper goes on (the simulated print and the files stay): the
    // server goes away with every connection and upload, and comes back on the same port.
    void goDown();
    bool comeUp();
    // Sends a binary frame header announcing `length` payload bytes, and no payload.
    void sendFrameHeader(uint64_t length);

    // --- scripting ---------------------------------------------------------------------------
    // Replaces the built-in answer for `method` (an empty handler restores it).
    void setHandler(const std::string& method, MethodHandler handler);
    // Sends the answer to a request left silent.
    void respond(int64_t id, Json result = "ok");
    // Sends any text to every client as one message.
    void sendRaw(const std::string& text);
    // Sends a notification {"jsonrpc","method","params"} to every client.
    void notify(const std::string& method, Json params = Json::array());
    // A console line as Klipper prints it ("notify_gcode_response").
    void consoleLine(const std::string& line);
    // Forces the status of the next uploads (0: the built-in behaviour).
    void setUploadReply(int status, std::string body = {});

    // --- the simulated printer ---------------------------------------------------------------
    // Starts a print of a file in the "gcodes" root, as "printer.print.start" does.
    bool startPrint(const std::string& filename, std::string* error = nullptr);
    void pausePrint();
    void resumePrint();
    void cancelPrint();
    // The current values of one Klipper object (a copy).
    Json object(const std::string& name) const;
    // The current print_stats "state".
    std::string printState() const;
    // Waits until print_stats "state" equals `state`.
    bool waitForPrintState(const std::string& state, Millis limit) const;
    // Jobs of the history, newest first.
    Json historyJobs() const;
    // Sets values of objects and notifies subscribers of what changed, as Klipper does.
    void update(const Json& changes);

    struct State;

  private:
    void onMessage(uint64_t session, std::string text);
    void onClose(uint64_t session);
    HttpReply onHttp(const HttpExchange& ex);
    HttpReply onUpload(const HttpExchange& ex);
    Reply answer(const Request& r);
    Reply builtIn(const Request& r);
    Reply gcodeScript(const std::string& script);
    Json queryObjects(const Json& objects) const;
    Json filesMethod(const Request& r, bool* handled);
    void simulate(std::stop_token stop);
    void tick();
    void finishPrint(const std::string& state);
    void record(Request r);

    Options mOptions;
    std::string mFilesDir;
    bool mOwnDir = false;
    int mPort = 0;
    std::string mError;

    mutable std::mutex mMu;
    mutable std::condition_variable mCv;
    std::vector<Request> mRequests;
    std::vector<Upload> mUploads;
    std::map<std::string, MethodHandler> mHandlers;
    std::map<uint64_t, Json> mSubscriptions; // session -> objects
    int mForcedUploadStatus = 0;
    std::string mForcedUploadBody;
    std::unique_ptr<State> mState;

    std::unique_ptr<WsHttpServer> mServer;
    std::jthread mSimulation;
};

} // namespace fakeprinter
