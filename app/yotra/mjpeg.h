// The camera's MJPEG stream: a push reader of multipart parts that keeps at most one frame's
// bytes, and the live session's handling of each part (JPEG parts go to the native frame
// buffer, anything else is skipped).
#pragma once

#include "common/error.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace yotra {

// One part of the stream. `body` holds the part's bytes unless it was larger than the reader's
// part limit (`tooLarge`; `size` still counts every byte of it).
struct MjpegPart {
    std::string contentType;
    std::string_view body;
    size_t size = 0;
    bool tooLarge = false;
};

// Splits a multipart body into parts as bytes arrive, in pieces of any size. Bounds: a part's
// header block at most kMaxHeaderBytes, a line after a delimiter at most kMaxLineBytes, a part's
// body at most maxPart bytes kept (larger ones are counted and reported, never stored). Memory
// stays at about maxPart plus the boundary, whatever the camera sends.
class MjpegPartReader {
  public:
    static constexpr size_t kMaxHeaderBytes = 8192;
    static constexpr size_t kMaxLineBytes = 1024;
    static constexpr size_t kMaxBoundary = 200;
    // Returns false to stop reading.
    using OnPart = std::function<bool(const MjpegPart&)>;

    MjpegPartReader(std::string boundary, size_t maxPart, OnPart onPart);

    // Takes the next bytes; false once reading stopped (the callback said so, the closing
    // delimiter came, or the stream is malformed: error() says which).
    bool feed(std::string_view data);
    // True once the closing delimiter came (not when the callback stopped reading).
    bool finished() const { return mState == State::End && !mStopped; }
    const std::string& error() const { return mError; }

  private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, End, Failed };
    bool fail(std::string why);
    bool step();
    bool emitPart();

    std::string mDelimiter; // "\r\n--" + boundary
    size_t mMaxPart;
    OnPart mOnPart;
    State mState = State::Preamble;
    std::string mPending; // bytes not yet classified
    std::string mBody;    // the current part's bytes (capacity kept between parts)
    size_t mBodySize = 0;
    std::string mContentType;
    size_t mHeaderBytes = 0;
    bool mStopped = false;
    std::string mError;
};

// What the live session needs of the native service.
class FrameTarget {
  public:
    virtual ~FrameTarget() = default;
    virtual bool IsRunning() = 0;
    virtual common::Result<> PushMJPEGFrame(std::string_view frame) = 0;
};

// The live session's handling of one part: JPEG parts are pushed to the service while it runs,
// other parts are skipped; empty and oversized frames are logged and skipped. `server` may be
// null (frames are then dropped with a log line). Returns false when the session must end: the
// service stopped (liveActive is cleared) or liveActive was cleared by a stop command.
class FrameFeeder {
  public:
    FrameFeeder(FrameTarget* server, std::atomic<bool>& liveActive)
        : mServer(server), mLiveActive(liveActive) {}
    bool onPart(const MjpegPart& part);
    size_t pushed() const { return mPushed; }

  private:
    FrameTarget* mServer;
    std::atomic<bool>& mLiveActive;
    size_t mPushed = 0;
};

// True when a part's or a response's Content-Type names what the session expects: longer than
// 9 bytes and starting with exactly `prefix`.
bool contentTypeStartsWith(std::string_view contentType, std::string_view prefix);

// The boundary parameter of a multipart Content-Type; an error when the text does not parse as
// a media type with parameters; an empty text when there is no boundary.
common::Result<std::string> multipartBoundary(std::string_view contentType);

} // namespace yotra
