// Test hosts of our own for local-network tests: network namespaces joined by veth pairs, made
// with iproute2 and removed again (needs root). The device's namespace "A" has 10.77.1.1/24 on a
// veth pair whose other end, 10.77.1.2/24, is in "B" (the app's host), and 10.77.2.1/32 on a
// point-to-point pair to "C" (10.77.2.2/24).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

class NetnsLab {
public:
    NetnsLab() {
        const std::string id = std::to_string(getpid() % 100000);
        a = "slA" + id;
        b = "slB" + id;
        c = "slC" + id;
        va = "sva" + id;
        vb = "svb" + id;
        vp = "svp" + id;
        vq = "svq" + id;
    }
    ~NetnsLab() { remove(); }

    // Makes the namespaces; false (with the failing command in *why) when the machine cannot.
    bool make(std::string* why) {
        made = true;
        remove();  // leftovers of an earlier run with the same process number
        const std::string cmds[] = {
            "ip netns add " + a, "ip netns add " + b, "ip netns add " + c,
            "ip link add " + va + " type veth peer name " + vb,
            "ip link set " + va + " netns " + a, "ip link set " + vb + " netns " + b,
            "ip link add " + vp + " type veth peer name " + vq,
            "ip link set " + vp + " netns " + a, "ip link set " + vq + " netns " + c,
            "ip -n " + a + " addr add 10.77.1.1/24 dev " + va, "ip -n " + b + " addr add 10.77.1.2/24 dev " + vb,
            "ip -n " + a + " addr add 10.77.2.1/32 peer 10.77.2.2 dev " + vp,
            "ip -n " + c + " addr add 10.77.2.2/24 dev " + vq,
            "ip -n " + a + " link set lo up", "ip -n " + b + " link set lo up", "ip -n " + c + " link set lo up",
            "ip -n " + a + " link set " + va + " up", "ip -n " + b + " link set " + vb + " up",
            "ip -n " + a + " link set " + vp + " up", "ip -n " + c + " link set " + vq + " up",
        };
        made = true;
        for (const auto& cmd : cmds) {
            if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
                *why = cmd;
                return false;
            }
        }
        return true;
    }

    // Runs f on a thread of its own inside namespace `ns` and waits for it. Sockets and threads
    // made there stay in that namespace.
    template <class F>
    bool in(const std::string& ns, F&& f) {
        bool entered = false;
        std::thread t([&] {
            int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = setns(fd, CLONE_NEWNET) == 0;
            close(fd);
            if (entered) f();
        });
        t.join();
        return entered;
    }

    std::string a, b, c, va, vb, vp, vq;

private:
    void remove() {
        if (!made) return;
        for (const auto& ns : {a, b, c}) std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
        made = false;
    }
    bool made = false;
};
