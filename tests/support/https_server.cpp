#include "https_server.h"

#include <chrono>
#include <stdexcept>

namespace testsupport {

HttpsServer::HttpsServer(const std::string& dir) : mCa(dir) {
    auto leaf = mCa.issue("https-server", "127.0.0.1", "Test Server");
    mServer = std::make_unique<httplib::SSLServer>(leaf.certFile.c_str(), leaf.keyFile.c_str());
    if (!mServer->is_valid()) throw std::runtime_error("cannot load the test server certificate");
}

HttpsServer::~HttpsServer() { stop(); }

std::string HttpsServer::start() {
    mPort = mServer->bind_to_any_port("127.0.0.1");
    mThread = std::thread([this] { mServer->listen_after_bind(); });
    // Polls in 1 ms steps, up to about 5 seconds, until the listener runs.
    for (int i = 0; i < 5000 && !mServer->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return "https://127.0.0.1:" + std::to_string(mPort);
}

void HttpsServer::stop() {
    if (mThread.joinable()) {
        mServer->stop();
        mThread.join();
    }
}

} // namespace testsupport
