/*
 * Runs an HTTPS server whose POST routes under "/prod-api/printer/public/" each log the request
 * body, then ask an answer method for a CloudAnswer and send it after any hold. The scripted
 * settings, queued answers and request log share one mutex, which both the setters and the answer
 * methods take. Registration and media endpoints answer from their queues first, then from their
 * normal logic; binding checks fail a counted number of times first.
 */
#include "fake_cloud.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <stdexcept>

namespace sandbox {

namespace {

std::string b64decode(const std::string& text) {
    // A buffer as long as the text is enough. Text that will not decode gives an empty signature,
    // which then fails to verify.
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Reads a PEM public key from memory and checks a SHA-256 signature over the text; an unreadable
// key gives false.
bool verifySignature(const std::string& pem, const std::string& text, const std::string& sigB64) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) return false;
    std::string sig = b64decode(sigB64);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace

std::string cloudEnvelope(int code, const std::string& msg, const nlohmann::ordered_json& data) {
    // ordered_json keeps the keys in the order code, msg, data.
    nlohmann::ordered_json env = {{"code", code}, {"msg", msg}, {"data", data}};
    return env.dump();
}

FakeCloud::FakeCloud(const std::string& certFile, const std::string& keyFile)
    : mServer(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
    if (!mServer->is_valid()) throw std::runtime_error("fake cloud: cannot load " + certFile);
    auto route = [this](const std::string& endpoint, auto answer) {
        mServer->Post("/prod-api/printer/public/" + endpoint,
                      [this, endpoint, answer](const httplib::Request& req, httplib::Response& res) {
                          {
                              std::lock_guard l(mMu);
                              mRequests.emplace_back(endpoint, req.body);
                          }
                          CloudAnswer a = answer(req.body);
                          // The hold runs with no lock held, so other requests and test queries go
                          // on meanwhile.
                          if (a.holdMillis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.holdMillis));
                          res.status = a.status;
                          res.set_content(a.body, "application/json");
                      });
    };
    route("device_register", [this](const std::string& b) { return answerRegister(b); });
    route("checkBind", [this](const std::string& b) { return answerCheckBind(b); });
    route("unbind", [](const std::string&) { return CloudAnswer{201, cloudEnvelope(200, "ok", nullptr)}; });
    for (const char* media : {"upload_history", "upload_video_done", "request_screenshot_url"}) {
        // Captured by value, since this local string ends with each loop pass.
        std::string endpoint = media;
        route(endpoint, [this, endpoint](const std::string& b) { return answerMedia(endpoint, b); });
    }
}

FakeCloud::~FakeCloud() { stop(); }

std::string FakeCloud::start(int port) {
    if (port == 0) mPort = mServer->bind_to_any_port("127.0.0.1");
    else mPort = mServer->bind_to_port("127.0.0.1", port) ? port : -1;
    if (mPort <= 0) throw std::runtime_error("fake cloud: cannot listen");
    mThread = std::thread([this] { mServer->listen_after_bind(); });
    // Waits up to 5000 times 1 ms for the listener to run.
    for (int i = 0; i < 5000 && !mServer->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return "https://127.0.0.1:" + std::to_string(mPort);
}

void FakeCloud::stop() {
    if (mThread.joinable()) {
        mServer->stop();
        mThread.join();
    }
}

void FakeCloud::setProviderPublicKey(const std::string& pem) {
    std::lock_guard l(mMu);
    mPublicKeyPem = pem;
}

void FakeCloud::setBroker(BrokerInfo broker) {
    std::lock_guard l(mMu);
    mBroker = std::move(broker);
}

void FakeCloud::setCheckBindData(std::string json) {
    std::lock_guard l(mMu);
    mCheckBindData = std::move(json);
}

void FakeCloud::failCheckBind(int times) {
    std::lock_guard l(mMu);
    mCheckBindFailures = times;
}

void FakeCloud::queueRegisterAnswer(CloudAnswer answer) {
    std::lock_guard l(mMu);
    mRegisterAnswers.push_back(std::move(answer));
}

std::vector<nlohmann::ordered_json> FakeCloud::requests(const std::string& endpoint) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& raw : rawRequests(endpoint))
        out.push_back(nlohmann::ordered_json::parse(raw, nullptr, false));
    return out;
}

std::vector<std::string> FakeCloud::rawRequests(const std::string& endpoint) const {
    std::lock_guard l(mMu);
    std::vector<std::string> out;
    for (const auto& [e, body] : mRequests)
        if (e == endpoint) out.push_back(body);
    return out;
}

std::vector<std::pair<std::string, std::string>> FakeCloud::allRequests() const {
    std::lock_guard l(mMu);
    return mRequests;
}

CloudAnswer FakeCloud::answerRegister(const std::string& body) {
    std::lock_guard l(mMu);
    // Queued answers go out without any look at the body or signature.
    if (!mRegisterAnswers.empty()) {
        CloudAnswer a = mRegisterAnswers.front();
        mRegisterAnswers.pop_front();
        return a;
    }
    auto req = nlohmann::json::parse(body, nullptr, false);
    if (!req.is_object()) return {400, cloudEnvelope(400, "bad request", nullptr)};
    if (!mPublicKeyPem.empty()) {
        // The signed text joins sn, model in decimal, supplierCode and ts with no separators. For
        // example, "A1", 3, "S" and "99" give "A13S99"; a missing field counts as empty or 0.
        std::string text = req.value("sn", "") + std::to_string(req.value("model", 0)) +
                           req.value("supplierCode", "") + req.value("ts", "");
        if (!verifySignature(mPublicKeyPem, text, req.value("sig", "")))
            return {201, cloudEnvelope(401, "bad signature", nullptr)};
    }
    // clientId repeats the broker user name.
    nlohmann::ordered_json data = {{"mqttIp", mBroker.host},
                                   {"mqttPort", mBroker.port},
                                   {"clientId", mBroker.userName},
                                   {"userName", mBroker.userName},
                                   {"password", mBroker.password}};
    return {201, cloudEnvelope(200, "success", data)};
}

void FakeCloud::setStorageBase(std::string url) {
    std::lock_guard l(mMu);
    mStorageBase = std::move(url);
}

void FakeCloud::queueAnswer(const std::string& endpoint, CloudAnswer answer) {
    std::lock_guard l(mMu);
    mQueued[endpoint].push_back(std::move(answer));
}

CloudAnswer FakeCloud::answerMedia(const std::string& endpoint, const std::string& body) {
    std::lock_guard l(mMu);
    // operator[] creates an empty queue the first time an endpoint is used.
    auto& queued = mQueued[endpoint];
    if (!queued.empty()) {
        CloudAnswer a = queued.front();
        queued.pop_front();
        return a;
    }
    auto req = nlohmann::json::parse(body, nullptr, false);
    // Only a non-empty "password" field is required; its value is never compared.
    if (!req.is_object() || req.value("password", "").empty())
        return {201, cloudEnvelope(401, "unauthorized", nullptr)};
    if (endpoint == "upload_history") {
        std::string id = req.value("printId", "");
        // An empty printId gives "<base>/videos/_timelapse.mp4".
        return {201, cloudEnvelope(200, "success", {{"url", mStorageBase + "/videos/" + id + "_timelapse.mp4"}})};
    }
    if (endpoint == "request_screenshot_url")
        return {201, cloudEnvelope(200, "success",
                                   {{"url", mStorageBase + "/screenshots/" + std::to_string(++mScreenshots) + ".jpg"}})};
    // upload_video_done gets a success answer with null data.
    return {201, cloudEnvelope(200, "success", nullptr)};
}

CloudAnswer FakeCloud::answerCheckBind(const std::string&) {
    std::lock_guard l(mMu);
    if (mCheckBindFailures > 0) {
        // Each failing check uses up one of the counted failures.
        --mCheckBindFailures;
        return {500, "{}"};
    }
    // The stored data text is spliced in verbatim, so it must be valid JSON on its own; the
    // default "[]" gives an empty list.
    return {201, R"({"code":200,"msg":"success","data":)" + mCheckBindData + "}"};
}

} // namespace sandbox
