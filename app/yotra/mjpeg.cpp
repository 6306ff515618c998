/*
 * Splits a multipart camera stream into parts and hands the JPEG parts to the frame buffer through
 * the server. multipartBoundary checks a Content-Type value and pulls out its boundary parameter,
 * which MjpegPartReader is built with. The reader takes chunks of any size through feed, keeps
 * unread bytes in mPending, and steps a state machine from Preamble to AfterDelimiter, Headers and
 * Body, then back to AfterDelimiter, calling its callback once per part. FrameFeeder::onPart
 * handles one part and answers whether reading should go on. Once the reader has ended or failed,
 * it refuses any further data.
 */
#include "yotra/mjpeg.h"

#include "common/log.h"
#include "frame_buffer.h"

#include <algorithm>
#include <cctype>

namespace yotra {

namespace {

// Alphanumerics plus the listed symbols: the token characters of MIME and HTTP.
bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strips spaces and tabs at both ends and also a trailing CR, so a CRLF line trims to its text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// The delimiter includes the leading CRLF. Seeding mPending with CRLF lets a body that starts
// right at the boundary match. For example, boundary "frame" gives "\r\n--frame", and a body
// beginning "--frame\r\n" becomes "\r\n--frame\r\n", which matches at 0.
MjpegPartReader::MjpegPartReader(std::string boundary, size_t maxPart, OnPart onPart)
    : mDelimiter("\r\n--" + boundary), mMaxPart(maxPart), mOnPart(std::move(onPart)) {
    // The first delimiter may open the body without a line break before it.
    mPending = "\r\n";
    // An empty or overlong boundary fails the reader at once, so its first feed returns false.
    if (boundary.empty() || boundary.size() > kMaxBoundary) fail("bad boundary");
}

// Returns false so a step can end the loop with return fail(...).
bool MjpegPartReader::fail(std::string why) {
    mError = std::move(why);
    mState = State::Failed;
    mPending.clear();
    return false;
}

// An oversized part is reported with its real size and an empty body. The buffers are reset for
// the next part, and a false answer from the callback ends the reader.
bool MjpegPartReader::emitPart() {
    MjpegPart part;
    part.contentType = mContentType;
    part.size = mBodySize;
    part.tooLarge = mBodySize > mMaxPart;
    part.body = part.tooLarge ? std::string_view() : std::string_view(mBody);
    bool more = mOnPart(part);
    mBody.clear();
    mBodySize = 0;
    if (!more) {
        mState = State::End;
        mStopped = true;
    }
    return more;
}

// One step of the state machine; false when it needs more bytes or reading has stopped.
bool MjpegPartReader::step() {
    switch (mState) {
    case State::Preamble: {
        size_t at = mPending.find(mDelimiter);
        if (at == std::string::npos) {
            // Keeps the last delimiter-length-minus-one bytes, since a delimiter may be split
            // across chunks; with a 9-byte delimiter, 8 bytes are kept.
            if (mPending.size() >= mDelimiter.size())
                mPending.erase(0, mPending.size() - (mDelimiter.size() - 1));
            return false;
        }
        mPending.erase(0, at + mDelimiter.size());
        mState = State::AfterDelimiter;
        return true;
    }
    case State::AfterDelimiter: {
        if (mPending.size() < 2) return false;
        // "--" right after a delimiter is the closing delimiter; reading ends and any bytes after
        // it are ignored.
        if (mPending.compare(0, 2, "--") == 0) {
            mState = State::End;
            return false;
        }
        // The rest of the delimiter line, up to and including its LF, is dropped.
        size_t nl = mPending.find('\n');
        if (nl == std::string::npos) {
            if (mPending.size() > kMaxLineBytes) return fail("delimiter line too long");
            return false;
        }
        mPending.erase(0, nl + 1);
        mContentType.clear();
        mHeaderBytes = 0;
        mState = State::Headers;
        return true;
    }
    case State::Headers: {
        size_t nl = mPending.find('\n');
        if (nl == std::string::npos) {
            // The incomplete line counts toward the header limit too, so an endless header line
            // fails rather than growing mPending.
            if (mHeaderBytes + mPending.size() > kMaxHeaderBytes)
                return fail("part headers too long");
            return false;
        }
        mHeaderBytes += nl + 1;
        if (mHeaderBytes > kMaxHeaderBytes) return fail("part headers too long");
        std::string_view line = trim(std::string_view(mPending).substr(0, nl));
        // After trimming, a CRLF-only line is empty and ends the headers.
        if (line.empty()) {
            mState = State::Body;
            mBody.clear();
            mBodySize = 0;
        } else {
            size_t colon = line.find(':');
            // Header names are matched without regard to case; only Content-Type is kept, and a
            // later one replaces an earlier one.
            if (colon != std::string_view::npos &&
                lower(trim(line.substr(0, colon))) == "content-type")
                mContentType = std::string(trim(line.substr(colon + 1)));
        }
        mPending.erase(0, nl + 1);
        return true;
    }
    case State::Body: {
        size_t at = mPending.find(mDelimiter);
        // Takes the bytes before a found delimiter; otherwise it takes all but the last
        // delimiter-minus-one bytes. For example, 20 pending bytes with a 9-byte delimiter give
        // take 12, keeping 8.
        size_t take = at != std::string::npos ? at
                      : mPending.size() >= mDelimiter.size()
                          ? mPending.size() - (mDelimiter.size() - 1)
                          : 0;
        if (take > 0) {
            mBodySize += take;
            // Past the limit the size keeps counting while the body is dropped, so emitPart sees
            // tooLarge with the true size.
            if (mBodySize <= mMaxPart) {
                mBody.append(mPending, 0, take);
            } else {
                mBody.clear(); // capacity stays for the next part
            }
        }
        if (at == std::string::npos) {
            mPending.erase(0, take);
            return false;
        }
        mPending.erase(0, at + mDelimiter.size());
        mState = State::AfterDelimiter;
        // The state moves first, so after the callback the loop goes on to the next part's
        // delimiter line.
        return emitPart();
    }
    case State::End:
    case State::Failed:
        return false;
    }
    return false;
}

// Appends the chunk and steps until more bytes are needed. It returns false once the reader has
// ended or failed, including a close delimiter or a stopping callback within this chunk.
bool MjpegPartReader::feed(std::string_view data) {
    if (mState == State::End || mState == State::Failed) return false;
    mPending.append(data);
    while (step()) {
    }
    return mState != State::End && mState != State::Failed;
}

// True only when the content type is longer than nine characters and begins with prefix.
bool contentTypeStartsWith(std::string_view contentType, std::string_view prefix) {
    return contentType.size() > 9 && contentType.substr(0, prefix.size()) == prefix;
}

// Checks that the media type is two non-empty token runs joined by one slash, then parses the
// parameters. It returns the boundary, or an empty string when there is none. Other parameters are
// checked but ignored; a second boundary or an overlong one is an error.
common::Result<std::string> multipartBoundary(std::string_view contentType) {
    std::string_view rest = contentType;
    size_t semi = rest.find(';');
    std::string_view media = trim(rest.substr(0, semi));
    size_t slash = media.find('/');
    // For example, "multipart/x-mixed-replace; boundary=frame" passes this check, while
    // "multipart" fails because it has no slash.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size() ||
        !std::all_of(media.begin(), media.end(),
                     [](char c) { return c == '/' || isTokenChar(c); }) ||
        media.find('/', slash + 1) != std::string_view::npos)
        return common::Error::format("mime: expected slash after first token");
    std::string boundary;
    bool seen = false;
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!trim(rest).empty()) {
        rest = trim(rest);
        size_t eq = rest.find('=');
        if (eq == std::string_view::npos) return common::Error("mime: invalid media parameter");
        std::string key = lower(trim(rest.substr(0, eq)));
        if (key.empty() || !std::all_of(key.begin(), key.end(), isTokenChar))
            return common::Error("mime: invalid media parameter");
        rest = trim(rest.substr(eq + 1));
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash takes the next character as it is, so \" adds a quote without
                // closing the value.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value.push_back(rest[i]);
            }
            // A quoted value with no closing quote is an error.
            if (i >= rest.size()) return common::Error("mime: invalid media parameter");
            rest.remove_prefix(i + 1);
        } else {
            size_t end = 0;
            while (end < rest.size() && isTokenChar(rest[end]))
                ++end;
            if (end == 0) return common::Error("mime: invalid media parameter");
            value = std::string(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        rest = trim(rest);
        // After a value only the end of the text or a ';' may follow.
        if (!rest.empty()) {
            if (rest.front() != ';') return common::Error("mime: invalid media parameter");
            rest.remove_prefix(1);
        }
        if (key == "boundary") {
            if (seen) return common::Error("mime: duplicate parameter name");
            seen = true;
            if (value.size() > MjpegPartReader::kMaxBoundary)
                return common::Error("mime: boundary too long");
            boundary = value;
        }
    }
    return boundary;
}

// Parts that are not JPEG are ignored. Too-large and empty JPEGs are logged and skipped. When the
// server has stopped running, live reading is marked off and false ends the reader; otherwise the
// body is pushed and counted in mPushed.
bool FrameFeeder::onPart(const MjpegPart& part) {
    if (contentTypeStartsWith(part.contentType, "image/jpeg")) {
        if (part.tooLarge) {
            common::logf("Skipping camera frame of {} bytes: larger than the frame buffer's slot "
                         "of {} bytes",
                         part.size, MAX_FRAME_SIZE);
        } else if (part.size == 0) {
            common::logf("Received empty frame");
        } else if (mServer != nullptr && !mServer->IsRunning()) {
            mLiveActive = false; // the service has ended
            return false;
        } else if (mServer != nullptr) {
            if (auto r = mServer->PushMJPEGFrame(part.body); !r)
                common::logf("Error pushing frame to YOTRA: {}", r.error().message());
            else
                ++mPushed;
        } else {
            common::logf("YOTRA server not initialized, dropping frame of size {} bytes",
                         part.size);
        }
    }
    // Returns the flag read now, so clearing mLiveActive from elsewhere stops the reader after its
    // next part.
    return mLiveActive.load();
}

} // namespace yotra
