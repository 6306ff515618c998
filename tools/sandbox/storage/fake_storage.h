// An object store on loopback that checks uploads the way a real one does.
//
// POST (browser-style upload with a policy): the body must be multipart/form-data; every
// required policy field must be present; "key" must begin with the expected prefix (when one is
// set); the file part, named "file", must be the last part. A form that breaks a rule is
// answered 400 with an XML error and stored nowhere; an accepted one is answered 204.
// PUT: the body is stored under the request path and answered 200.
// Answers can be scripted (for instance 500 six times); a scripted answer stores nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace sandbox {

struct StoredObject {
    std::string key;          // the form's "key", or the PUT path
    std::string fileName;     // the file part's file name (POST)
    std::string contentType;  // of the file part, or of the PUT body
    std::string data;
    std::map<std::string, std::string> fields;  // the plain form fields (POST)
};

struct StorageRequest {
    std::string method;
    std::string path;
    int status = 0;
    std::string error;  // why a form was refused
    std::chrono::steady_clock::time_point at;
};

class FakeStorage {
public:
    explicit FakeStorage(std::vector<std::string> requiredFields = {"key", "policy"});
    ~FakeStorage();
    FakeStorage(const FakeStorage&) = delete;
    FakeStorage& operator=(const FakeStorage&) = delete;

    // Listens on 127.0.0.1 (a free port when 0); returns the port, or 0 on failure.
    int start(int port = 0);
    void stop();
    std::string url(const std::string& path = "/upload") const;

    void expectKeyPrefix(std::string prefix);
    // The next answers, in order (200, 204, 403, 500, ...); afterwards the normal ones.
    void scriptAnswers(std::vector<int> statuses);

    std::vector<StoredObject> objects() const;
    std::vector<StorageRequest> requests() const;
    bool waitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    int nextScripted();
    void record(StorageRequest r, const StoredObject* stored);

    std::vector<std::string> mRequired;
    std::unique_ptr<httplib::Server> mServer;
    std::thread mThread;
    int mPort = 0;
    mutable std::mutex mMu;
    mutable std::condition_variable mCv;
    std::string mPrefix;
    std::deque<int> mScripted;
    std::vector<StoredObject> mObjects;
    std::vector<StorageRequest> mRequests;
};

} // namespace sandbox
