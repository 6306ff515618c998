// fake_storage: the sandbox's object store.
//
//   fake_storage [--port PORT] [--key-prefix PREFIX] [--require FIELD,FIELD,...]
//
// Accepts policy-form POSTs (checked like a real store) and PUTs on 127.0.0.1, prints one line
// per request ("POST /path 204 key=..."), and runs until interrupted.
#include "fake_storage.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {
// Written only by the signal handlers set below and polled by the loop, which exits once it
// becomes 1.
volatile std::sig_atomic_t stopped = 0;
}

int main(int argc, char** argv) {
    int port = 0;
    std::string prefix;
    std::vector<std::string> required = {"key", "policy"};
    // Options come as flag-value pairs; a flag with no value after it ends the loop without being
    // parsed.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        // atoi yields 0 for non-numeric text, which start treats as a request for a free port.
        if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--key-prefix") prefix = argv[i + 1];
        else if (a == "--require") {
            // Giving --require drops the default fields, so an empty value leaves no field
            // required.
            required.clear();
            std::string list = argv[i + 1];
            // Splits on commas and skips empty pieces; the <= bound lets the piece after the last
            // comma be read, so "a,,b" gives a and b.
            for (size_t pos = 0; pos <= list.size();) {
                size_t comma = list.find(',', pos);
                if (comma == std::string::npos) comma = list.size();
                if (comma > pos) required.push_back(list.substr(pos, comma - pos));
                pos = comma + 1;
            }
        } else {
            std::fprintf(stderr, "usage: fake_storage [--port PORT] [--key-prefix PREFIX] [--require F,F]\n");
            return 2;
        }
    }
    sandbox::FakeStorage storage(required);
    storage.expectKeyPrefix(prefix);
    int bound = storage.start(port);
    if (!bound) {
        // Prints the port that was asked for, which is 0 when a free one was requested.
        std::fprintf(stderr, "fake_storage: cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("fake_storage listening on 127.0.0.1:%d\n", bound);
    std::fflush(stdout);
    // Captureless lambdas convert to plain handler pointers; they only set the flag the loop
    // polls.
    std::signal(SIGINT, [](int) { stopped = 1; });
    std::signal(SIGTERM, [](int) { stopped = 1; });
    size_t shown = 0, objects = 0;
    while (!stopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto requests = storage.requests();
        auto stored = storage.objects();
        // shown and objects keep their values between polls, so each entry prints once as long as
        // the lists only grow.
        for (; shown < requests.size(); ++shown) {
            const auto& r = requests[shown];
            std::printf("%s %s %d%s%s\n", r.method.c_str(), r.path.c_str(), r.status, r.error.empty() ? "" : " ",
                        r.error.c_str());
        }
        for (; objects < stored.size(); ++objects)
            std::printf("stored %s (%zu bytes)\n", stored[objects].key.c_str(), stored[objects].data.size());
        std::fflush(stdout);
    }
    storage.stop();
    return 0;
}
