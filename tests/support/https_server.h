// An in-process HTTPS server on 127.0.0.1 with a certificate from a test CA, on a thread of its
// own, for fakes of cloud endpoints.
#pragma once

#include "pki.h"

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace testsupport {

class HttpsServer {
public:
    // Makes its own CA in `dir`; clients trust caFile().
    explicit HttpsServer(const std::string& dir);
    ~HttpsServer();

    httplib::Server& server() { return *mServer; }
    // Starts listening on a free port; returns the base URL "https://127.0.0.1:PORT".
    std::string start();
    const std::string& caFile() const { return mCa.certFile(); }
    int port() const { return mPort; }
    void stop();

private:
    TestCa mCa;
    std::unique_ptr<httplib::SSLServer> mServer;
    std::thread mThread;
    int mPort = 0;
};

} // namespace testsupport
