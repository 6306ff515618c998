// hestavo_relay: the sandbox's rendezvous and relay service for peer-to-peer sessions.
//   hestavo_relay [--listen HOST:PORT]   (default 127.0.0.1:21047)
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "net.h"
#include "relay.h"

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:21047";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) listen = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--listen HOST:PORT]\n", argv[0]);
            return 2;
        }
    }
    std::string host;
    uint16_t port = 0;
    if (!pelx::net::SplitHostPort(listen, host, port)) {
        std::fprintf(stderr, "bad address %s\n", listen.c_str());
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sandbox::Relay relay;
    if (!relay.Start(host, port)) {
        std::fprintf(stderr, "cannot listen on %s\n", listen.c_str());
        return 1;
    }
    std::printf("relay listening on %s\n", relay.Address().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    relay.Stop();
    return 0;
}
