/*
 * Runs one blocking HTTP transfer per perform() call on a fresh libcurl easy handle. A Transfer on
 * perform's stack goes to every callback: onBody routes bytes to the request's sink or the
 * response body, onHeader collects the final response's headers, and onProgress polls the cancel
 * flag. The request body comes from one source, picked in order: multipart form, file, in-memory
 * text. A curl failure becomes an error naming the method, URL and cause. Any completed response,
 * whatever its status, is a success.
 */
#include "common/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace common::http {

namespace {

void globalInit() {
    static std::once_flag once;
    // Global libcurl setup runs once per process, before the first handle, whichever thread gets
    // here first.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const Request* request;
    const Options* options;
    Response response;
    bool sinkStopped = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->request->sink) {
        // Returning fewer bytes than received makes libcurl abort with a write error; the flag
        // lets perform() report this as the receiver's stop.
        if (!t->request->sink(std::string_view(data, len))) {
            t->sinkStopped = true;
            return 0;
        }
    } else {
        t->response.body.append(data, len);
    }
    return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Each call gets one raw header line with its CRLF; "Content-Length: 12\r\n" is stored as
    // ("content-length", "12").
    std::string_view line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
            value.remove_prefix(1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
            value.remove_suffix(1);
        t->response.headers.emplace_back(std::move(name), std::string(value));
    } else if (line.rfind("HTTP/", 0) == 0) {
        // Status lines have no colon. Clearing here keeps only the headers of the last response,
        // and blank lines are ignored.
        t->response.headers.clear();  // a new response after a redirect or "100 Continue"
    }
    return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which perform() reports
    // as "canceled".
    return t->options->cancel && t->options->cancel->load() ? 1 : 0;
}

size_t readFile(char* buf, size_t size, size_t n, void* user) {
    // fread returns 0 at end of file, which ends the upload.
    return std::fread(buf, 1, size * n, static_cast<FILE*>(user));
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;
using File = std::unique_ptr<FILE, decltype(&std::fclose)>;

// The caller's Mime owns the form, so it lives until the transfer ends. File parts are streamed
// from disk by libcurl, not loaded into memory.
Status buildForm(CURL* curl, const std::vector<Part>& parts, Mime& mime) {
    mime.reset(curl_mime_init(curl));
    for (const auto& p : parts) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, p.name.c_str());
        if (!p.filePath.empty()) {
            if (curl_mime_filedata(part, p.filePath.c_str()) != CURLE_OK)
                return Error::format("open {}: cannot read file", p.filePath);
            curl_mime_filename(part, p.fileName.empty() ? nullptr : p.fileName.c_str());
        } else {
            curl_mime_data(part, p.data.data(), p.data.size());
            if (!p.fileName.empty()) curl_mime_filename(part, p.fileName.c_str());
        }
        if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    return {};
}

} // namespace

std::string Response::header(std::string_view name) const {
    // Case-insensitive, first match wins; a missing header and an empty value both give an empty
    // string.
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    return {};
}

Result<Response> perform(const Request& request, const Options& options) {
    globalInit();
    Easy curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error("http: cannot create a transfer");
    CURL* c = curl.get();
    Transfer t{&request, &options, {}, false};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals, as needed when transfers run on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    if (options.connectTimeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    if (options.totalTimeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
    if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    if (options.stallTimeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Rounded up to whole seconds with a floor of 1 byte/s: 1500 ms becomes 2 s.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>((options.stallTimeout.count() + 999) / 1000));
    }
    if (options.cancel) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    }

    Slist headers(nullptr, curl_slist_free_all);
    for (const auto& [k, v] : request.headers) {
        std::string line = k + ": " + v;
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    if (!request.multipart.empty() || !request.bodyFile.empty() || !request.body.empty())
        headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    Mime mime(nullptr, curl_mime_free);
    File file(nullptr, std::fclose);
    if (!request.multipart.empty()) {
        auto st = buildForm(c, request.multipart, mime);
        if (!st) return st.error();
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (!request.bodyFile.empty()) {
        file.reset(std::fopen(request.bodyFile.c_str(), "rb"));
        if (!file) return Error::format("open {}: cannot read file", request.bodyFile);
        struct stat st {};
        fstat(fileno(file.get()), &st);
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, readFile);
        curl_easy_setopt(c, CURLOPT_READDATA, file.get());
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    } else if (request.method == "POST" || !request.body.empty()) {
        // libcurl reads the body in place, so request.body must stay unchanged until perform
        // returns. A POST with an empty body still goes out with length 0.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // UPLOAD alone makes a PUT and POSTFIELDS a POST; the explicit method overrides either, so a
    // GET with a body stays a GET.
    if (request.method != "GET" || !request.body.empty())
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (rc == CURLE_ABORTED_BY_CALLBACK) why = "canceled";
        // Precedence: a stopped sink beats cancellation, which beats libcurl's own message.
        if (t.sinkStopped) why = "stopped by the receiver";
        return Error::format("{} \"{}\": {}", request.method, request.url, why);
    }
    // Any HTTP status, 404 or 500 included, is a success here, so callers must check status.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    return std::move(t.response);
}

Result<Response> postJson(const std::string& url, std::string body, const Options& options) {
    Request r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return perform(r, options);
}

std::string escape(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        // Unreserved characters stay as they are and every other byte becomes uppercase %XX, so "a
        // b/c" becomes "a%20b%2Fc".
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

} // namespace common::http
