// A stand-in for the maker's cloud API over HTTPS: device registration (checking the request's
// RSA signature when it knows the provider's public key), the binding check and unbinding, print
// history records (answered with a video upload URL in the object store), the video confirmation
// and screenshot upload URLs. It
// records every request body; the tests assert on them.
// Tests script its answers; the sandbox runs it as a program.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace sandbox {

struct CloudAnswer {
    int status = 201;
    std::string body;
    int holdMillis = 0;  // a cloud that hangs: the answer leaves only after this long
};

struct BrokerInfo {
    std::string host = "127.0.0.1";
    std::string port = "8883";
    std::string userName = "device";
    std::string password = "device-password";
};

class FakeCloud {
public:
    FakeCloud(const std::string& certFile, const std::string& keyFile);
    ~FakeCloud();

    // Listens on 127.0.0.1 (port 0: a free one); returns the base URL.
    std::string start(int port = 0);
    void stop();
    int port() const { return mPort; }

    // The provider's public key (PEM); registrations with a bad signature are refused then.
    void setProviderPublicKey(const std::string& pem);
    void setBroker(BrokerInfo broker);
    // The "data" of the binding check's answers: a JSON text (a list of bound users, or null).
    void setCheckBindData(std::string json);
    // The next `times` binding checks are answered with HTTP 500.
    void failCheckBind(int times);
    // Answers for the next registrations, in order; after them the broker info is answered.
    void queueRegisterAnswer(CloudAnswer answer);

    // The object store's base URL ("http://127.0.0.1:port"): history records are answered with
    // "<base>/videos/<printId>_timelapse.mp4", screenshot URL requests with "<base>/screenshots/<n>.jpg".
    void setStorageBase(std::string url);
    // Answers for the next requests to one endpoint ("upload_history", "upload_video_done",
    // "request_screenshot_url"), in order; after them the normal ones.
    void queueAnswer(const std::string& endpoint, CloudAnswer answer);

    // Every request body received, per endpoint ("device_register", "checkBind", ...).
    std::vector<nlohmann::ordered_json> requests(const std::string& endpoint) const;
    std::vector<std::string> rawRequests(const std::string& endpoint) const;
    // Every request in arrival order: endpoint and body.
    std::vector<std::pair<std::string, std::string>> allRequests() const;

private:
    CloudAnswer answerRegister(const std::string& body);
    CloudAnswer answerCheckBind(const std::string& body);
    CloudAnswer answerMedia(const std::string& endpoint, const std::string& body);

    std::unique_ptr<httplib::SSLServer> mServer;
    std::thread mThread;
    int mPort = 0;
    mutable std::mutex mMu;
    std::string mPublicKeyPem;
    BrokerInfo mBroker;
    std::string mCheckBindData = "[]";
    int mCheckBindFailures = 0;
    std::deque<CloudAnswer> mRegisterAnswers;
    std::string mStorageBase = "http://127.0.0.1:9";
    int mScreenshots = 0;
    std::map<std::string, std::deque<CloudAnswer>> mQueued;
    std::vector<std::pair<std::string, std::string>> mRequests;
};

// {"code": code, "msg": msg, "data": data} as the cloud writes it.
std::string cloudEnvelope(int code, const std::string& msg, const nlohmann::ordered_json& data);

} // namespace sandbox
