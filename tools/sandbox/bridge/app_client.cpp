// sablo_app_client: a sandbox app that forwards one command to a device through the fake bridge.
//
//   SABLO_APP_PSK=KEY sablo_app_client --app-port P --udid UDID --identity ID --func NAME
//                    [--args JSON] [--timeout-ms MS]
//
// The identity's key comes from the environment, never the command line. Seals {"func": NAME, "args": ARGS} with the identity's key, sends it to the bridge's app port as a
// forward request naming the device, waits for the answer, opens it and prints the device's
// response. Exit status 0 when the device answered 200, 1 otherwise.
#include "fake_bridge.h"
#include "sealing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    const char* psk = std::getenv("SABLO_APP_PSK");
    for (const char* need : {"--app-port", "--udid", "--identity", "--func"}) {
        if (!args.count(need) || psk == nullptr || *psk == '\0') {
            std::cerr << "usage: SABLO_APP_PSK=KEY sablo_app_client --app-port P --udid UDID --identity ID --func NAME "
                         "[--args JSON] [--timeout-ms MS]\n";
            return 2;
        }
    }
    sandbox::Json inner{{"func", args["--func"]}};
    if (args.count("--args")) inner["args"] = sandbox::Json::parse(args["--args"], nullptr, false);
    sandbox::Json req{{"udid", args["--udid"]},
                      {"identity", args["--identity"]},
                      {"content", sandbox::sealContent(psk, inner.dump())},
                      {"serialNum", "1"}};
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(args["--app-port"])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::cerr << "sablo_app_client: cannot reach the bridge's app port\n";
        return 1;
    }
    const std::string packet = sandbox::framePacket(3, req.dump());
    if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) return 1;
    const int timeoutMs = args.count("--timeout-ms") ? std::stoi(args["--timeout-ms"]) : 10000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string in;
    for (;;) {
        if (in.size() >= 2) {
            const bool big = static_cast<uint8_t>(in[1]) == 17;
            const size_t hs = big ? 6 : 4;
            if (in.size() >= hs) {
                size_t len = 0;
                for (size_t i = 2; i < hs; ++i) len = len << 8 | static_cast<uint8_t>(in[i]);
                if (len > (64u << 20)) return 1;
                if (in.size() >= hs + len) {
                    sandbox::Json outer = sandbox::Json::parse(in.substr(hs, len), nullptr, false);
                    if (!outer.is_object() || !outer["content"].is_string()) return 1;
                    auto text = sandbox::openContent(psk, outer["content"].get<std::string>(),
                                                     outer.value("compressed", false), outer.value("originalLen", 0u));
                    sandbox::Json answer = text ? sandbox::Json::parse(*text, nullptr, false) : sandbox::Json();
                    std::cout << "sablo_app_client: " << args["--func"] << " answered " << answer.dump() << std::endl;
                    close(fd);
                    return answer.is_object() && answer.value("statusCode", 0) == 200 ? 0 : 1;
                }
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    std::cerr << "sablo_app_client: no answer from the device\n";
    close(fd);
    return 1;
}
