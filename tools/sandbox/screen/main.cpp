// fake_screen: the sandbox's stand-in for the touch-screen program.
//   fake_screen PORT [NAME]
// Answers name, version and shield requests and prints every message the agent sends.
#include "fake_screen.h"

#include <csignal>
#include <iostream>

namespace {
volatile std::sig_atomic_t gStop = 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: fake_screen PORT [NAME]\n";
        return 2;
    }
    sandbox::FakeScreen screen;
    screen.setAutoReply(true);
    if (argc > 2) screen.setName(argv[2]);
    std::signal(SIGINT, [](int) { gStop = 1; });
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::cout << "fake screen listening on 127.0.0.1:" << screen.start(std::stoi(argv[1])) << std::endl;
    size_t seen = 0;
    while (!gStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto all = screen.received();
        for (; seen < all.size(); ++seen) std::cout << "screen got: " << all[seen].dump() << std::endl;
    }
    screen.stop();
    return 0;
}
