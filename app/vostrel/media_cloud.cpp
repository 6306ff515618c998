/*
 * Implements MediaCloud's password lookup, one PUT to object storage through common::http with a
 * capped answer body, and a content-type guess from leading bytes. A missing file or a transport
 * failure leaves PutResult's status at -1 with error set; otherwise status holds the HTTP code.
 */
#include "vostrel/media_cloud.h"

#include <sys/stat.h>

namespace vostrel {

common::Result<std::string> MediaCloud::password(std::stop_token stop) const {
    // An unset credentials function counts as no credentials, as does an empty password.
    std::optional<Credentials> creds = credentials ? credentials(stop) : std::nullopt;
    if (!creds || creds->Password.empty()) return common::Error("no credentials found");
    return creds->Password;
}

PutResult putObject(const std::string& url, const std::string& contentType, const std::string& body,
                    const std::string& bodyFile, const PutOptions& options, const std::atomic<bool>* cancel) {
    PutResult out;
    common::http::Request req;
    req.method = "PUT";
    req.url = url;
    uint64_t length = body.size();
    if (!bodyFile.empty()) {
        struct stat st {};
        // The file is stat'ed first so that Content-Length can carry its size; a non-regular file
        // fails before anything is sent.
        if (::stat(bodyFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            out.error = common::Error::format("open {}: cannot read file", bodyFile);
            return out;
        }
        length = static_cast<uint64_t>(st.st_size);
        req.bodyFile = bodyFile;
    } else {
        req.body = body;
    }
    req.headers = {{"Content-Type", contentType}, {"Content-Length", std::to_string(length)}};
    req.sink = [&out, &options](std::string_view piece) {
        // room is clamped at zero, so once the answer is full, pieces are dropped while the
        // transfer goes on: with a limit of 65536, 65000 held and a 1000-byte piece, 536 bytes are
        // appended.
        size_t room = options.maxAnswerBytes - std::min(options.maxAnswerBytes, out.answer.size());
        out.answer.append(piece.substr(0, room));
        return true;
    };
    common::http::Options opts;
    opts.connectTimeout = options.connectTimeout;
    opts.totalTimeout = options.totalTimeout;
    opts.cancel = cancel;
    auto resp = common::http::perform(req, opts);
    if (!resp) {
        out.error = resp.error();
        return out;
    }
    // Any HTTP status, including non-2xx ones, comes back with error unset.
    out.status = resp->status;
    return out;
}

std::string sniffContentType(std::string_view b) {
    auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
    if (starts(std::string_view("\xff\xd8\xff", 3))) return "image/jpeg";
    if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (b.size() >= 14 && starts("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
    if (starts("BM")) return "image/bmp";
    if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
    // Only the first 1445 bytes are checked; tab, line feed, form feed, carriage return and escape
    // are the only bytes below 0x20 still taken as text. Empty input gives text/plain.
    for (unsigned char c : b.substr(0, 1445))
        if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

} // namespace vostrel
