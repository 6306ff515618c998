// The fake printer as a program, for the demo sandbox: a Moonraker-speaking simulated printer
// on 127.0.0.1 until SIGINT or SIGTERM.
//
//   fake_printer [--port N] [--files DIR] [--tick-ms N] [--layers N] [--play FILE]
#include "fake_printer.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: fake_printer [--port N] [--files DIR] [--tick-ms N] [--layers N] [--play FILE]\n"
                 "  --port     TCP port on 127.0.0.1 (default 7125)\n"
                 "  --files    folder served as the \"gcodes\" root (default ./printer_files)\n"
                 "  --tick-ms  length of one simulation step (default 1000)\n"
                 "  --layers   layers of a simulated print (default 10)\n"
                 "  --play     print FILE (in the gcodes root) two seconds after the first client\n"
                 "             connects\n");
}

} // namespace

int main(int argc, char** argv) {
    fakeprinter::Options options;
    std::string play;
    options.port = 7125;
    options.filesDir = "printer_files";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(), 0;
        // Every option except help takes a value, so an option given last without one prints the
        // usage and exits with status 2.
        if (i + 1 >= argc) return usage(), 2;
        std::string value = argv[++i];
        if (arg == "--port")
            options.port = std::atoi(value.c_str());
        else if (arg == "--files")
            options.filesDir = value;
        else if (arg == "--tick-ms")
            options.tick = fakeprinter::Millis(std::atoi(value.c_str()));
        else if (arg == "--layers")
            options.layers = std::atoi(value.c_str());
        else if (arg == "--play")
            play = value;
        else
            return usage(), 2;
    }
    if (options.tick.count() <= 0 || options.layers <= 0 || options.port < 0) return usage(), 2;
    // Every thread started from here on leaves SIGINT and SIGTERM to the main thread's sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // sigwait needs the signals blocked. Blocking them before the printer starts its threads means
    // every new thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    fakeprinter::FakePrinter printer(options);
    if (!printer.start()) {
        std::fprintf(stderr, "fake_printer: cannot listen on port %d: %s\n", options.port,
                     printer.lastError().c_str());
        return 1;
    }
    std::printf("fake_printer: listening on %s, gcodes root %s\n", printer.address().c_str(),
                printer.filesDir().c_str());
    std::fflush(stdout);
    std::atomic<bool> stopping{false};
    std::thread player;
    if (!play.empty()) {
        player = std::thread([&] {
            // The wait runs in 200 ms slices so that a stop signal is noticed between them.
            while (!stopping && !printer.waitForConnections(1, fakeprinter::Millis(200))) {
            }
            // The two-second delay is split into 20 sleeps of 100 ms so a stop interrupts it
            // quickly.
            for (int i = 0; i < 20 && !stopping; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stopping) return;
            std::string why;
            if (printer.startPrint(play, &why)) std::printf("fake_printer: playing %s\n", play.c_str());
            else std::fprintf(stderr, "fake_printer: cannot play %s: %s\n", play.c_str(), why.c_str());
            std::fflush(stdout);
        });
    }
    int signal = 0;
    // The main thread blocks here until SIGINT or SIGTERM arrives.
    sigwait(&stopSignals, &signal);
    stopping = true;
    // The player is joined before stop(), so it cannot call startPrint on a printer that is
    // shutting down.
    if (player.joinable()) player.join();
    printer.stop();
    return 0;
}
