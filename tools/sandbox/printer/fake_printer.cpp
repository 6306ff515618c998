// The fake printer's lifecycle, its JSON-RPC dispatch and the upload endpoint.
#include "fake_printer.h"

#include "multipart.h"
#include "server.h"
#include "state.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace fakeprinter {

namespace fs = std::filesystem;

namespace {

// Up to 100 random names are tried under the system temp folder; create_directory returns false
// when the name already exists. An empty string means every try failed.
std::string makeTempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() / ("fake_printer_" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p.string();
    }
    return {};
}

std::string dumpJson(const Json& j) {
    // The replace handler substitutes invalid UTF-8 instead of throwing, so arbitrary text taken
    // from requests can be echoed back.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string replyText(const Request& r, const Reply& reply) {
    Json out = {{"jsonrpc", "2.0"}};
    if (reply.kind == Reply::Kind::Error)
        out["error"] = {{"code", reply.code}, {"message", reply.message}};
    else
        out["result"] = reply.result;
    out["id"] = r.id ? Json(*r.id) : Json(nullptr);
    return dumpJson(out);
}

// A Moonraker HTTP error body: {"error": {"code", "message", "traceback"}}.
HttpReply httpError(int status, const std::string& message, const std::string& detail) {
    // For example, httpError(404, "Not Found", "/x") gives the traceback "tornado.web.HTTPError:
    // HTTP 404: Not Found (/x)\n".
    Json body = {{"error",
                  {{"code", status},
                   {"message", message},
                   {"traceback", "tornado.web.HTTPError: HTTP " + std::to_string(status) + ": " +
                                     message + " (" + detail + ")\n"}}}};
    return {status, dumpJson(body), "application/json; charset=UTF-8", {}};
}

} // namespace

FakePrinter::FakePrinter(Options options)
    : mOptions(std::move(options)), mState(std::make_unique<State>()) {
    mFilesDir = mOptions.filesDir;
    // An empty filesDir makes the printer own a temporary folder, which the destructor deletes.
    if (mFilesDir.empty()) {
        mFilesDir = makeTempDir();
        mOwnDir = true;
    }
    std::error_code ec;
    fs::create_directories(mFilesDir, ec);
    // The path is made absolute so that destinations and savedPath do not depend on the working
    // directory.
    mFilesDir = fs::absolute(mFilesDir).string();
    mState->objects = initialObjects();
    WsHttpServer::Handlers h;
    // These lambdas capture this, so the server must be stopped before the printer is destroyed;
    // the destructor calls stop() first.
    h.onMessage = [this](uint64_t s, std::string text) { onMessage(s, std::move(text)); };
    h.onClose = [this](uint64_t s) { onClose(s); };
    h.onHttp = [this](const HttpExchange& ex) { return onHttp(ex); };
    mServer = std::make_unique<WsHttpServer>(std::move(h), mOptions.maxUploadBytes);
}

FakePrinter::~FakePrinter() {
    stop();
    if (mOwnDir) {
        std::error_code ec;
        fs::remove_all(mFilesDir, ec);
    }
}

bool FakePrinter::start() {
    // A negative port means the server failed, with its reason in mError; the simulation thread is
    // only started once the server is listening.
    mPort = mServer->start(mOptions.port, &mError);
    if (mPort < 0) return false;
    mSimulation = std::jthread([this](std::stop_token stop) { simulate(stop); });
    return true;
}

void FakePrinter::stop() {
    if (mSimulation.joinable()) {
        // After the stop request, notify_all wakes anything waiting on mCv. The thread is joined
        // before the server is stopped.
        mSimulation.request_stop();
        mCv.notify_all();
        mSimulation.join();
    }
    mServer->stop();
}

void FakePrinter::goDown() { mServer->goDown(); }

bool FakePrinter::comeUp() { return mServer->comeUp(); }

void FakePrinter::record(Request r) {
    std::lock_guard l(mMu);
    mRequests.push_back(std::move(r));
    mCv.notify_all();
}

void FakePrinter::onMessage(uint64_t session, std::string text) {
    // Parsing does not throw; invalid JSON and non-object messages get a -32700 reply with a null
    // id and are not recorded.
    Json msg = Json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
        mServer->send(
            session,
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");
        return;
    }
    Request r;
    r.session = session;
    r.raw = text;
    // Only integer ids are kept, so a request with a string id is treated like a notification and
    // never gets a reply.
    if (msg.contains("id") && msg["id"].is_number_integer()) r.id = msg["id"].get<int64_t>();
    if (msg.contains("method") && msg["method"].is_string()) r.method = msg["method"];
    // Params that are an array or a scalar are replaced by an empty object.
    r.params = msg.contains("params") && msg["params"].is_object() ? msg["params"] : Json::object();
    // The request is recorded before it is answered, so waitForRequests is satisfied even when the
    // answer is Silent.
    record(r);
    Reply reply = answer(r);
    if (reply.kind != Reply::Kind::Silent && r.id) mServer->send(session, replyText(r, reply));
}

void FakePrinter::onClose(uint64_t session) {
    std::lock_guard l(mMu);
    mSubscriptions.erase(session);
    mCv.notify_all();
}

Reply FakePrinter::answer(const Request& r) {
    // The handler is copied under the lock and called outside it. Because std::mutex is not
    // recursive, this lets a handler call setHandler or requests() without deadlocking.
    MethodHandler custom;
    {
        std::lock_guard l(mMu);
        auto it = mHandlers.find(r.method);
        if (it != mHandlers.end()) custom = it->second;
    }
    return custom ? custom(r) : builtIn(r);
}

std::vector<Request> FakePrinter::requests() const {
    std::lock_guard l(mMu);
    return mRequests;
}

std::vector<Request> FakePrinter::requestsFor(const std::string& method) const {
    std::lock_guard l(mMu);
    std::vector<Request> out;
    for (const auto& r : mRequests)
        if (r.method == method) out.push_back(r);
    return out;
}

std::vector<std::string> FakePrinter::scripts() const {
    std::vector<std::string> out;
    for (const auto& r : requestsFor("printer.gcode.script"))
        out.push_back(r.params.value("script", std::string()));
    return out;
}

void FakePrinter::clearRequests() {
    std::lock_guard l(mMu);
    mRequests.clear();
}

bool FakePrinter::waitForRequests(const std::string& method, size_t count, Millis limit) const {
    std::unique_lock l(mMu);
    // The predicate is re-evaluated on every notify and counts all requests since the last
    // clearRequests(); an empty method counts all of them.
    return mCv.wait_for(l, limit, [&] {
        size_t n = 0;
        for (const auto& r : mRequests)
            n += (method.empty() || r.method == method) ? 1 : 0;
        return n >= count;
    });
}

std::vector<Upload> FakePrinter::uploads() const {
    std::lock_guard l(mMu);
    return mUploads;
}

bool FakePrinter::waitForUploads(size_t count, Millis limit) const {
    std::unique_lock l(mMu);
    return mCv.wait_for(l, limit, [&] { return mUploads.size() >= count; });
}

size_t FakePrinter::connections() const {
    return mServer->sessions();
}

bool FakePrinter::waitForConnections(size_t count, Millis limit) const {
    // The connection count is not signalled through mCv, so it is polled every 5 ms until the
    // deadline.
    auto end = std::chrono::steady_clock::now() + limit;
    while (connections() < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(Millis(5));
    }
    return true;
}

void FakePrinter::dropConnections() {
    mServer->dropAll();
}

void FakePrinter::freeze() {
    mServer->freeze();
}

void FakePrinter::thaw() {
    mServer->thaw();
}

void FakePrinter::sendFrameHeader(uint64_t length) {
    std::string header = {'\x82', '\x7f'}; // final binary frame, 64-bit length, not masked
    // The length goes out as 8 big-endian bytes; for example, 300 gives 00 00 00 00 00 00 01 2c.
    for (int shift = 56; shift >= 0; shift -= 8)
        header.push_back(static_cast<char>((length >> shift) & 0xff));
    mServer->writeRaw(std::move(header));
}

void FakePrinter::setHandler(const std::string& method, MethodHandler handler) {
    std::lock_guard l(mMu);
    // An empty std::function erases the entry, so answer() falls back to builtIn().
    if (handler)
        mHandlers[method] = std::move(handler);
    else
        mHandlers.erase(method);
}

void FakePrinter::respond(int64_t id, Json result) {
    // The reply is broadcast to every session, not only to the one that sent the request.
    Json out = {{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", id}};
    mServer->broadcast(dumpJson(out));
}

void FakePrinter::sendRaw(const std::string& text) {
    mServer->broadcast(text);
}

void FakePrinter::notify(const std::string& method, Json params) {
    Json out = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    mServer->broadcast(dumpJson(out));
}

void FakePrinter::consoleLine(const std::string& line) {
    notify("notify_gcode_response", Json::array({line}));
}

void FakePrinter::setUploadReply(int status, std::string body) {
    std::lock_guard l(mMu);
    // The status applies to every upload that follows until it is set back to 0.
    mForcedUploadStatus = status;
    mForcedUploadBody = std::move(body);
}

HttpReply FakePrinter::onHttp(const HttpExchange& ex) {
    // The rfind(..., 0) == 0 test is a prefix match, so a query string after the path still routes
    // here.
    if (ex.method == "POST" && ex.target.rfind("/server/files/upload", 0) == 0) return onUpload(ex);
    return httpError(404, "Not Found", ex.target);
}

HttpReply FakePrinter::onUpload(const HttpExchange& ex) {
    Upload up;
    // Every upload is recorded with its answered status, refused ones included, and waitForUploads
    // is woken.
    auto finish = [&](HttpReply reply) {
        up.status = reply.status;
        std::lock_guard l(mMu);
        mUploads.push_back(up);
        mCv.notify_all();
        return reply;
    };
    std::string why;
    auto parts = parseMultipart(ex.contentType, ex.body, &why);
    if (!parts) return finish(httpError(400, "Bad Request", why));
    const FormPart* file = nullptr;
    for (const auto& p : *parts) {
        // If several parts carry a file name, the last one is the one kept.
        if (p.fileName) {
            file = &p;
            up.fileField = p.name;
            up.fileName = *p.fileName;
            up.fileContentType = p.contentType;
            up.size = p.data.size();
        } else {
            up.fields[p.name] = p.data;
        }
    }
    int forced = 0;
    std::string forcedBody;
    {
        std::lock_guard l(mMu);
        forced = mForcedUploadStatus;
        forcedBody = mForcedUploadBody;
    }
    // A forced status skips validation and saving but is still recorded, so savedPath stays empty.
    if (forced) return finish({forced, forcedBody, "application/json", {}});
    std::string root = up.fields.count("root") ? up.fields["root"] : "gcodes";
    if (!file || up.fileField != "file")
        return finish(httpError(400, "Bad Request", "Multipart filename omitted"));
    if (root != "gcodes")
        return finish(httpError(400, "Bad Request", "Root " + root + " not available"));
    // For example, path "sub" with file "a.gcode" gives the relative path "sub/a.gcode".
    std::string rel = up.fields.count("path") ? up.fields["path"] + "/" + up.fileName : up.fileName;
    if (!insideRoot(rel)) return finish(httpError(400, "Bad Request", "Invalid path " + rel));
    fs::path dest = fs::path(mFilesDir) / rel;
    std::error_code ec;
    // Moonraker creates the folders named in "path"; a folder inside the file part's name
    // must exist already, else the write fails on the server.
    if (auto slash = up.fileName.rfind('/'); slash != std::string::npos &&
                                             !fs::is_directory(dest.parent_path(), ec))
        return finish(httpError(500, "Internal Server Error",
                                "No such file or directory: " + dest.parent_path().string()));
    // This creates the folders named by the "path" field; error_code keeps a failure from
    // throwing.
    fs::create_directories(dest.parent_path(), ec);
    std::ofstream(dest, std::ios::binary).write(file->data.data(), file->data.size());
    up.savedPath = dest.string();
    Json item = {{"modified", unixSeconds()},
                 {"size", up.size},
                 {"permissions", "rw"},
                 {"path", rel},
                 {"root", "gcodes"}};
    // Subscribers get notify_filelist_changed before the HTTP reply is returned.
    notify("notify_filelist_changed", Json::array({{{"action", "create_file"}, {"item", item}}}));
    Json body = {{"action", "create_file"},
                 {"item", item},
                 {"print_started", false},
                 {"print_queued", false}};
    HttpReply reply{201, dumpJson(body), "application/json; charset=UTF-8", {}};
    reply.headers.push_back({"Location", "http://" + address() + "/server/files/gcodes/" + rel});
    return finish(reply);
}

} // namespace fakeprinter
