// The agent's HTTP(S) client, on libcurl: JSON posts, multipart forms streamed from files,
// uploads from files, downloads into a sink (with "Range"), time limits and a stop flag.
#pragma once

#include "common/clock.h"
#include "common/error.h"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::http {

struct Options {
    Millis connectTimeout{0};  // 0: libcurl's default
    Millis totalTimeout{0};    // 0: no overall limit
    // A transfer that moves no byte (either way) for this long is aborted; rounded up to whole
    // seconds. 0: no limit.
    Millis stallTimeout{0};
    std::string caFile;        // empty: the system's certificate store
    bool followRedirects = true;
    const std::atomic<bool>* cancel = nullptr;  // ends the transfer when it reads true
};

// One part of a multipart form: in-memory data, or a file streamed from disk when `filePath`
// is set (then `fileName` is the name the server sees).
struct Part {
    std::string name;
    std::string data;
    std::string filePath;
    std::string fileName;
    std::string contentType;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;           // request body (POST, PUT)
    std::string bodyFile;       // or a file streamed as the body
    std::vector<Part> multipart; // or a multipart form
    // Receives the response body in pieces instead of Response::body; returning false stops.
    std::function<bool(std::string_view)> sink;
};

struct Response {
    long status = 0;
    std::string body;
    Headers headers;  // names in lower case

    std::string header(std::string_view name) const;
};

Result<Response> perform(const Request& request, const Options& options = {});

// POST of a JSON text with Content-Type "application/json".
Result<Response> postJson(const std::string& url, std::string body, const Options& options = {});

// Percent-encodes a text for a URL query or path segment.
std::string escape(std::string_view text);

} // namespace common::http
