/*
 * Imitates an object-storage endpoint on loopback. POST takes a multipart upload and checks it
 * against the configured policy; PUT stores the raw body under the request path. Every request is
 * recorded with its status, only accepted ones add a stored object, and each record wakes
 * waitForRequests. scriptAnswers queues statuses that override the next requests in order. mMu
 * guards the prefix, the script, the requests and the objects.
 */
#include "fake_storage.h"

#include <httplib.h>

namespace sandbox {

namespace {

std::string xmlError(const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
           "</Message></Error>";
}

} // namespace

FakeStorage::FakeStorage(std::vector<std::string> requiredFields)
    : mRequired(std::move(requiredFields)), mServer(std::make_unique<httplib::Server>()) {
    // Bodies up to 64 << 20 = 67108864 bytes are accepted.
    mServer->set_payload_max_length(64 << 20);
    mServer->Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        // The parts in the order they came.
        struct Part {
            std::string name, fileName, contentType, data;
        };
        std::vector<Part> parts;
        bool multipart = req.is_multipart_form_data();
        if (multipart)
            read(
                [&](const httplib::MultipartFormData& h) {
                    parts.push_back({h.name, h.filename, h.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t n) {
                    parts.back().data.append(data, n);
                    return true;
                });
        StorageRequest r{"POST", req.path, 0, {}, std::chrono::steady_clock::now()};
        // The body has already been read at this point. A scripted status replaces validation,
        // answers with no body and stores nothing. An empty queue yields 0, so a 0 in the script
        // is used up and that request is handled normally.
        if (int scripted = nextScripted()) {
            r.status = scripted;
            res.status = scripted;
            record(r, nullptr);
            return;
        }
        std::string why = multipart ? "" : "the body is not a multipart form";
        StoredObject object;
        bool hasFile = false;
        if (multipart) {
            // The loop stops at the first problem found, so the error names only that one.
            for (size_t i = 0; i < parts.size() && why.empty(); ++i) {
                const auto& p = parts[i];
                if (!p.fileName.empty()) {
                    hasFile = true;
                    if (p.name != "file") why = "the file part is named \"" + p.name + "\", not \"file\"";
                    else if (i + 1 != parts.size()) why = "form fields follow the file part";
                    object.fileName = p.fileName;
                    object.contentType = p.contentType;
                    object.data = p.data;
                } else {
                    // A repeated field name keeps its last value.
                    object.fields[p.name] = p.data;
                }
            }
            if (why.empty() && !hasFile) why = "the form has no file part";
            for (const auto& f : mRequired)
                if (why.empty() && !object.fields.count(f)) why = "the policy field \"" + f + "\" is missing";
            std::lock_guard l(mMu);
            // rfind at position 0 tests for a prefix. An empty prefix accepts any key, including
            // an absent one, which reads as empty.
            if (why.empty() && object.fields["key"].rfind(mPrefix, 0) != 0)
                why = "the key \"" + object.fields["key"] + "\" does not match the policy";
        }
        if (!why.empty()) {
            r.status = 400;
            r.error = why;
            res.status = 400;
            // A rejected upload is answered with 400 and an XML InvalidArgument error whose
            // message is the reason.
            res.set_content(xmlError("InvalidArgument", why), "application/xml");
            record(r, nullptr);
            return;
        }
        // An accepted upload is stored under its key field and answered with 204 and no body.
        object.key = object.fields["key"];
        r.status = 204;
        res.status = 204;
        record(r, &object);
    });
    mServer->Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
        StorageRequest r{"PUT", req.path, 0, {}, std::chrono::steady_clock::now()};
        if (int scripted = nextScripted()) {
            r.status = res.status = scripted;
            record(r, nullptr);
            return;
        }
        // The object's key is the request path, and it has no file name and no fields.
        StoredObject object{req.path, "", req.get_header_value("Content-Type"), req.body, {}};
        r.status = res.status = 200;
        record(r, &object);
    });
}

FakeStorage::~FakeStorage() { stop(); }

int FakeStorage::start(int port) {
    // bind_to_any_port returns the port it chose; any failure leaves port at or below 0, and start
    // then returns 0.
    if (port == 0) port = mServer->bind_to_any_port("127.0.0.1");
    else if (!mServer->bind_to_port("127.0.0.1", port)) port = -1;
    if (port <= 0) return 0;
    mPort = port;
    mThread = std::thread([this] { mServer->listen_after_bind(); });
    // Waits up to 500 × 10 ms = 5 s for the listener to run, and returns the port either way.
    for (int i = 0; i < 500 && !mServer->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return mPort;
}

void FakeStorage::stop() {
    // Only a started server is stopped; stop makes listen_after_bind return so the thread can be
    // joined.
    if (mThread.joinable()) {
        mServer->stop();
        mThread.join();
    }
}

std::string FakeStorage::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

void FakeStorage::expectKeyPrefix(std::string prefix) {
    std::lock_guard l(mMu);
    mPrefix = std::move(prefix);
}

void FakeStorage::scriptAnswers(std::vector<int> statuses) {
    std::lock_guard l(mMu);
    mScripted.assign(statuses.begin(), statuses.end());
}

int FakeStorage::nextScripted() {
    std::lock_guard l(mMu);
    if (mScripted.empty()) return 0;
    int s = mScripted.front();
    mScripted.pop_front();
    return s;
}

void FakeStorage::record(StorageRequest r, const StoredObject* stored) {
    std::lock_guard l(mMu);
    mRequests.push_back(std::move(r));
    if (stored) mObjects.push_back(*stored);
    mCv.notify_all();
}

std::vector<StoredObject> FakeStorage::objects() const {
    std::lock_guard l(mMu);
    return mObjects;
}

std::vector<StorageRequest> FakeStorage::requests() const {
    std::lock_guard l(mMu);
    return mRequests;
}

bool FakeStorage::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock l(mMu);
    // Counts every recorded request, including scripted and rejected ones.
    return mCv.wait_for(l, limit, [&] { return mRequests.size() >= count; });
}

} // namespace sandbox
