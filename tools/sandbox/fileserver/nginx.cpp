/*
 * Runs a private nginx on loopback that serves one folder and records the "Range" header of every
 * request it receives. The constructor writes a configuration whose paths all lie under dir/nginx,
 * forks and execs nginx, and polls the port until it accepts connections. If that fails, it
 * retries with a fresh port. The pid is kept only once a connection succeeds; running() reports
 * that, and the destructor signals and reaps that pid. ranges() reads back the access log that the
 * generated "ranges" log format writes.
 */
#include "nginx.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sandbox {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed at once, so the port is only known free at that moment; this is one reason the
// constructor makes several attempts.
int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

} // namespace

// --- nginx -------------------------------------------------------------------------------------

Nginx::Nginx(const std::string& dir) : mDir(dir) {
    fs::create_directories(mDir + "/files");
    fs::create_directories(mDir + "/nginx/tmp");
    // Up to five attempts are made, each with a newly chosen port and a rewritten configuration.
    // The loop ends as soon as one attempt sets mPid.
    for (int attempt = 0; attempt < 5 && mPid < 0; ++attempt) {
        mPort = freePort();
        std::ofstream conf(mDir + "/nginx/nginx.conf");
        // With "daemon off" and "master_process off", nginx stays in the forked process itself, so
        // the pid from fork is the one that serves and the one the destructor waits on.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << mDir << "/nginx/nginx.pid;\n"
             << "error_log " << mDir << "/nginx/error.log warn;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  log_format ranges '$request_uri $status \"$http_range\"';\n"
             << "  access_log " << mDir << "/nginx/access.log ranges;\n"
             << "  client_body_temp_path " << mDir << "/nginx/tmp/body;\n"
             << "  proxy_temp_path " << mDir << "/nginx/tmp/proxy;\n"
             << "  fastcgi_temp_path " << mDir << "/nginx/tmp/fastcgi;\n"
             << "  uwsgi_temp_path " << mDir << "/nginx/tmp/uwsgi;\n"
             << "  scgi_temp_path " << mDir << "/nginx/tmp/scgi;\n"
             << "  sendfile on;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << mPort << ";\n"
             << "    location /range/ { alias " << mDir << "/files/; }\n"
             << "    location /norange/ { alias " << mDir << "/files/; max_ranges 0; }\n"
             << "  }\n}\n";
        conf.close();
        pid_t pid = fork();
        if (pid == 0) {
            // Only stdin and stdout go to /dev/null; stderr still reaches the caller's terminal.
            int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execl("/usr/sbin/nginx", "nginx", "-p", (mDir + "/nginx").c_str(), "-c",
                  (mDir + "/nginx/nginx.conf").c_str(), static_cast<char*>(nullptr));
            // This is reached only if execl fails; the parent then sees the child end in its
            // polling loop.
            _exit(127);
        }
        // Ready once the port accepts connections (bounded).
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) break;  // it ended: try another port
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(mPort));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
            if (ok) {
                mPid = pid;
                break;
            }
            std::this_thread::sleep_for(25ms);
        }
        // On timeout or early exit, the child is killed and reaped so nothing is left running
        // before the next port is tried.
        if (mPid < 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

Nginx::~Nginx() {
    // mPid is positive only after a successful start; waitpid blocks until nginx has exited after
    // SIGTERM.
    if (mPid > 0) {
        ::kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
    }
}

std::string Nginx::url(const std::string& location, const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(mPort) + "/" + location + "/" + file;
}

std::vector<std::string> Nginx::ranges() const {
    std::vector<std::string> out;
    std::ifstream log(mDir + "/nginx/access.log");
    std::string line;
    while (std::getline(log, line)) {
        auto q = line.find('"');
        if (q == std::string::npos) continue;
        // This takes the text between the first and last double quote on the line. For example,
        // `/range/a.bin 206 "bytes=0-99"` yields bytes=0-99. Lines without a quote are skipped,
        // and a missing log gives an empty list.
        std::string value = line.substr(q + 1, line.rfind('"') - q - 1);
        out.push_back(value);
    }
    return out;
}

} // namespace sandbox
