/*
 * Parses multipart/form-data bodies. parseMultipart checks the content type and takes its boundary
 * with param(), then walks the body from delimiter to delimiter. It hands each part's header block
 * to parseHeaders and copies the bytes before the next CRLF-delimiter as the part's data. Header
 * names and parameter keys are compared case-insensitively through lower(), and trim() strips
 * whitespace around them. Any structural mismatch fails the whole parse with a short reason,
 * discarding parts already read.
 */
#include "multipart.h"

#include <algorithm>
#include <cctype>

namespace fakeprinter {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // Characters go through unsigned char because tolower on a negative char is undefined.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Returns a narrower view of the same characters; nothing is copied.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// The value of `key=...` in a header's parameters ("; name=\"x\""), unquoted.
std::optional<std::string> param(std::string_view header, std::string_view key) {
    // Visits each ';'-separated parameter, and the first whose lower-cased name equals `key` wins.
    // `key` must therefore be lower case, and "name" never matches "filename". Quoted values stop
    // at the closing quote and a backslash takes the next character literally, so
    // filename="a\"b.gcode" gives a"b.gcode. Unquoted values are trimmed and cut at the next ';'.
    size_t pos = 0;
    while ((pos = header.find(';', pos)) != std::string_view::npos) {
        ++pos;
        auto rest = trim(header.substr(pos));
        auto eq = rest.find('=');
        // A parameter without '=' is skipped, and the search resumes after its ';'.
        if (eq == std::string_view::npos) continue;
        if (lower(trim(rest.substr(0, eq))) != key) continue;
        auto value = rest.substr(eq + 1);
        if (!value.empty() && value.front() == '"') {
            std::string out;
            for (size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                out += value[i];
            }
            return out;
        }
        return std::string(trim(value.substr(0, value.find(';'))));
    }
    return std::nullopt;
}

// Splits the block on CRLF, with the last line allowed to lack one, and ignores lines without a
// colon. The part is accepted only with a form-data Content-Disposition that has a name. A
// repeated header overwrites the earlier one.
bool parseHeaders(std::string_view block, FormPart& part) {
    size_t pos = 0;
    bool disposition = false;
    while (pos < block.size()) {
        size_t end = block.find("\r\n", pos);
        if (end == std::string_view::npos) end = block.size();
        auto line = block.substr(pos, end - pos);
        // This can step past the end on the last line; the loop condition then stops.
        pos = end + 2;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto name = lower(trim(line.substr(0, colon)));
        auto value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            if (lower(value.substr(0, 9)) != "form-data") return false;
            auto n = param(value, "name");
            if (!n) return false;
            part.name = *n;
            part.fileName = param(value, "filename");
            disposition = true;
        } else if (name == "content-type") {
            part.contentType = std::string(value);
        }
    }
    return disposition;
}

} // namespace

std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType,
                                                    std::string_view body, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return std::nullopt;
    };
    // The type is matched by its lower-cased prefix so parameters such as the boundary may follow.
    if (lower(contentType.substr(0, 19)) != "multipart/form-data") return fail("not a form");
    auto boundary = param(contentType, "boundary");
    if (!boundary || boundary->empty()) return fail("no boundary");
    const std::string delimiter = "--" + *boundary;
    // No preamble is allowed: the body must begin with the delimiter.
    if (body.substr(0, delimiter.size()) != delimiter) return fail("no first boundary");
    std::vector<FormPart> parts;
    size_t pos = delimiter.size();
    for (;;) {
        // A delimiter followed by "--" ends the body and anything after it is ignored, so "--B--"
        // alone gives an empty list.
        if (body.substr(pos, 2) == "--") return parts; // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return fail("bad boundary line");
        pos += 2;
        size_t headersEnd = body.find("\r\n\r\n", pos);
        if (headersEnd == std::string_view::npos) return fail("unterminated part headers");
        FormPart part;
        if (!parseHeaders(body.substr(pos, headersEnd - pos), part))
            return fail("bad part headers");
        size_t dataStart = headersEnd + 4;
        // The CRLF before the next delimiter belongs to the delimiter, not the data:
        // "\r\n\r\nabc\r\n--B" yields data "abc".
        size_t next = body.find("\r\n" + delimiter, dataStart);
        if (next == std::string_view::npos) return fail("unterminated part");
        part.data = std::string(body.substr(dataStart, next - dataStart));
        parts.push_back(std::move(part));
        // Moves just past the delimiter, where the next pass checks for "--" or CRLF.
        pos = next + 2 + delimiter.size();
    }
}

} // namespace fakeprinter
