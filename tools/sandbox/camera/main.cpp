// fake_camera: the sandbox's camera service (MJPEG stream and snapshots) on loopback.
//
//   fake_camera [--port 8808] [--size 640x360] [--no-signal]
#include "fake_camera.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {
// Set by the signal handlers and polled by the main loop; a volatile sig_atomic_t is the type a
// handler may assign.
volatile std::sig_atomic_t gStop = 0;
}

int main(int argc, char** argv) {
    int port = 8808, width = 640, height = 360;
    bool noSignal = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) port = std::stoi(argv[++i]);
        else if (a == "--size" && i + 1 < argc) std::sscanf(argv[++i], "%dx%d", &width, &height);
        else if (a == "--no-signal") noSignal = true;
        else {
            std::cerr << "usage: fake_camera [--port P] [--size WxH] [--no-signal]\n";
            return 2;
        }
    }
    sandbox::FakeCamera camera(width, height);
    camera.setNoSignal(noSignal);
    // Captureless lambdas convert to the plain function pointers that signal takes.
    std::signal(SIGINT, [](int) { gStop = 1; });
    std::signal(SIGTERM, [](int) { gStop = 1; });
    if (!camera.start(port)) {
        std::cerr << "fake camera: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << "fake camera listening on " << camera.baseUrl() << std::endl;
    // Counts the snapshots already printed; every 100 ms each newer one gets a line, numbered from
    // 1.
    int seen = 0;
    while (!gStop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (; seen < camera.snapshots(); ++seen) std::cout << "fake camera: snapshot " << seen + 1 << std::endl;
    }
    camera.stop();
    return 0;
}
