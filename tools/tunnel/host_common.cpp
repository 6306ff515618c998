/*
 * Helpers shared by the tunnel hosts: reading the secret, validating ports, comparing secrets and
 * handling stop signals. The signals are blocked up front so that WaitForStop can collect them
 * synchronously with sigtimedwait.
 */
#include "host_common.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tunnel_host {

std::string LoadSecret(const std::string& secretFile) {
    std::string secret;
    if (!secretFile.empty()) {
        std::ifstream in(secretFile);
        // Only the first line is read. A named file takes precedence even when it is unreadable,
        // which leaves the secret empty instead of falling back to the environment.
        std::getline(in, secret);
    } else if (const char* env = std::getenv("TUNNEL_SECRET")) {
        secret = env;
    }
    if (secret.size() > 1000) secret.clear();  // the login carries at most 1,000 bytes
    return secret;
}

bool ParsePort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
    port = uint16_t(v);
    return true;
}

bool ParsePortPair(const std::string& text, uint16_t& a, uint16_t& b) {
    auto colon = text.find(':');
    return colon != std::string::npos && ParsePort(text.substr(0, colon), a) &&
           ParsePort(text.substr(colon + 1), b);
}

void BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStop(bool (*stop)()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    timespec slice{0, 200 * 1000 * 1000};
    while (!(stop != nullptr && stop())) {
        // sigtimedwait returns the signal number when a signal arrives and -1 when the 200 ms
        // slice expires; on expiry the loop checks stop again.
        if (sigtimedwait(&set, nullptr, &slice) > 0) return;
    }
}

bool SameSecret(const void* a, size_t aLen, const std::string& b) {
    unsigned char diff = aLen == b.size() ? 0 : 1;
    auto* p = static_cast<const unsigned char*>(a);
    // The loop runs over b's length only, so timing never depends on a. Bytes past aLen are
    // compared against zero, and a length mismatch has already set diff.
    for (size_t i = 0; i < b.size(); ++i)
        diff |= static_cast<unsigned char>((i < aLen && p != nullptr ? p[i] : 0) ^ b[i]);
    return diff == 0;
}

}  // namespace tunnel_host
