// The download server of the sandbox: the real nginx from Debian, started on loopback with a
// generated configuration. "/range/" serves the files folder honouring "Range"; "/norange/"
// serves it with "max_ranges 0", so a resumed request gets the whole file with status 200. The
// access log records each request's "Range" header. Used by the print-job tests and benchmarks.
#pragma once

#include <string>
#include <vector>

namespace sandbox {

class Nginx {
public:
    explicit Nginx(const std::string& dir);  // serves dir/files; keeps its state in dir/nginx
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    bool running() const { return mPid > 0; }
    int port() const { return mPort; }
    std::string url(const std::string& location, const std::string& file) const;
    std::string filesDir() const { return mDir + "/files"; }
    // The "Range" headers of the requests so far (empty when absent), one per request.
    std::vector<std::string> ranges() const;

private:
    std::string mDir;
    int mPort = 0;
    int mPid = -1;
};

} // namespace sandbox
