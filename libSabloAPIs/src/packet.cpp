// Building bridge packets and reassembling them from a byte stream.
#include "packet.h"
#include "sablo_errors.h"
#include "sablo_log.h"
#include "yotra_platform.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

// Writes version, type, then the length big-endian in 4 bytes for the 6-byte header or 2 bytes
// otherwise, then the payload; example: len 300 with the 4-byte header puts 0x01 and 0x2C in bytes
// 2 and 3. With len 0 nothing is copied from the payload.
unsigned char* newPacket(uint8_t type, const void* payload, uint32_t len, size_t headerSize) {
    auto* p = static_cast<unsigned char*>(yotra_platform_malloc(headerSize + len));
    if (!p) return nullptr;
    p[0] = SABLO_PACKET_VERSION;
    p[1] = type;
    if (headerSize == SABLO_BIG_HEADER_SIZE) {
        p[2] = static_cast<unsigned char>(len >> 24);
        p[3] = static_cast<unsigned char>(len >> 16);
        p[4] = static_cast<unsigned char>(len >> 8);
        p[5] = static_cast<unsigned char>(len);
    } else {
        p[2] = static_cast<unsigned char>(len >> 8);
        p[3] = static_cast<unsigned char>(len);
    }
    if (len > 0) std::memcpy(p + headerSize, payload, len);
    LogConfidentialBytes("data", payload, len);
    return p;
}

size_t headerSize(const BridgeResponseBufferNode* buf) {
    return buf->big ? SABLO_BIG_HEADER_SIZE : SABLO_HEADER_SIZE;
}

// Header bytes are gathered first; once the header is whole, the payload is allocated and filled,
// taking no more than it announces. Example: 4-byte header, nothing held, a 10-byte chunk
// announcing 3: 4 header bytes and 3 payload bytes are taken, result 0 + 10 - 7 = 3 bytes left for
// the next packet.
int64_t feed(BridgeResponseBufferNode* buf, const unsigned char* bytes, uint32_t count) {
    const size_t hs = headerSize(buf);
    const uint32_t held = buf->received;
    // The chunk does not complete the header, so all of it is kept and the missing header bytes
    // are returned negated; example: 1 held, 2 fed, 4-byte header gives -1.
    if (held + static_cast<uint64_t>(count) < hs) {
        std::memcpy(buf->header + held, bytes, count);
        buf->received += count;
        SABLO_LOG(SABLO_TRACE, "[%s] %d/%lu Data smaller than header!! @%d", __func__,
                  static_cast<int>(buf->received), static_cast<unsigned long>(hs), __LINE__);
        return static_cast<int64_t>(buf->received) - static_cast<int64_t>(hs);
    }
    uint32_t used = 0;
    if (held < hs) {
        used = static_cast<uint32_t>(hs - held);
        std::memcpy(buf->header + held, bytes, used);
        buf->received += used;
    }
    const uint32_t len = SabloPacketPayloadLength(buf);
    if (held < hs) {
        // Allocated only in the call that completes the header, with one extra byte for the
        // terminating zero; a chunk ending exactly with the header still allocates and takes no
        // payload bytes.
        buf->payload = len <= SABLO_MAX_BIG_PAYLOAD
                           ? static_cast<unsigned char*>(yotra_platform_malloc(len + 1u))
                           : nullptr;
        if (!buf->payload) {
            buf->error = len > SABLO_MAX_BIG_PAYLOAD ? SABLO_ER_EXCEED_BUFFER_SIZE
                                                     : SABLO_ER_MEM_INSUFFICIENT;
            return -1;
        }
        buf->payload[len] = '\0';
    }
    const uint32_t have = buf->received - static_cast<uint32_t>(hs);
    uint32_t take = count - used;
    // Bytes past the announced payload stay in the chunk; the caller finds them through the
    // positive result.
    if (take > len - have) take = len - have;
    std::memcpy(buf->payload + have, bytes + used, take);
    buf->received += take;
    return static_cast<int64_t>(held) + count - static_cast<int64_t>(hs + len);
}

// Decides the header kind from the type byte once it is known; false while it is not.
bool chooseHeader(BridgeResponseBufferNode* buf, const unsigned char* data, size_t len) {
    uint8_t type;
    // The type is byte 1 of a packet: in this chunk when nothing is held, or its first byte when
    // one byte is held. A lone first byte is stored as header[0] and counted as received while the
    // caller waits for more.
    if (buf->received == 0) {
        if (len < 2) {
            buf->header[0] = data[0];
            buf->received = 1;
            SABLO_LOG(SABLO_TRACE, "[%s] %d/%lu Data smaller than header!! @%d", __func__, 1,
                      static_cast<unsigned long>(SABLO_HEADER_SIZE), __LINE__);
            return false;
        }
        type = data[1];
    } else if (buf->received == 1) {
        type = data[0];
    } else {
        return true;
    }
    buf->big = type == PROTOCOL_TYPE_BIG_DATA_FORWARD || type == PROTOCOL_TYPE_BIG_DATA_FORWARD_R ? 1 : 0;
    return true;
}

}  // namespace

int GenSabloPacket(uint8_t type, const void* payload, uint16_t len, unsigned char** packet) {
    // A null payload is accepted only with length 0; the result is at most 65535 + 4, which fits
    // an int.
    if (!packet || (!payload && len > 0)) return SABLO_ER_INVALID_ARG;
    *packet = newPacket(type, payload, len, SABLO_HEADER_SIZE);
    if (!*packet) {
        SABLO_LOG(SABLO_ERROR,
                  "[%s] yotra_platform_malloc() is null ,return SABLO_ER_MEM_INSUFFICIENT(%d) @%d",
                  __func__, SABLO_ER_MEM_INSUFFICIENT, __LINE__);
        return SABLO_ER_MEM_INSUFFICIENT;
    }
    return len + SABLO_HEADER_SIZE;
}

int64_t GenBigSabloPacket(uint8_t type, const void* payload, uint32_t len, unsigned char** packet) {
    if (!packet || (!payload && len > 0)) return SABLO_ER_INVALID_ARG;
    *packet = newPacket(type, payload, len, SABLO_BIG_HEADER_SIZE);
    if (!*packet) {
        SABLO_LOG(SABLO_ERROR,
                  "[%s] yotra_platform_malloc() is null ,return SABLO_ER_MEM_INSUFFICIENT(%d) @%d",
                  __func__, SABLO_ER_MEM_INSUFFICIENT, __LINE__);
        return SABLO_ER_MEM_INSUFFICIENT;
    }
    return static_cast<int64_t>(len) + SABLO_BIG_HEADER_SIZE;
}

// Meaningful only once the whole header is held; example: big header {3, 16, 0, 1, 0, 0} gives
// 65536.
uint32_t SabloPacketPayloadLength(const BridgeResponseBufferNode* buf) {
    const unsigned char* h = buf->header;
    if (buf->big)
        return (static_cast<uint32_t>(h[2]) << 24) | (static_cast<uint32_t>(h[3]) << 16) |
               (static_cast<uint32_t>(h[4]) << 8) | h[5];
    return (static_cast<uint32_t>(h[2]) << 8) | h[3];
}

int64_t DataEnough(BridgeResponseBufferNode* buf, const unsigned char* bytes, uint32_t count) {
    // Each call sets the header kind, so every chunk of one packet has to go through the same one
    // of these two functions.
    buf->big = 0;
    return feed(buf, bytes, count);
}

int64_t DataEnoughBigSize(BridgeResponseBufferNode* buf, const unsigned char* bytes, uint32_t count) {
    buf->big = 1;
    return feed(buf, bytes, count);
}

void ReleaseBridgeResponseBuffer(unsigned char** payload, uint32_t* count) {
    // In receivePiece the count is the buffer's received total after a complete packet, at least
    // the header size, so the payload is freed; the zero count makes the next bytes start a new
    // header.
    if (*count > 0) {
        yotra_platform_free(*payload);
        *payload = nullptr;
    }
    *count = 0;
}

void SabloResetResponseBuffer(BridgeResponseBufferNode* buf) {
    yotra_platform_free(buf->payload);
    std::memset(buf, 0, sizeof *buf);
}

BridgeResponseBufferNode* SabloNewResponseBufferNode(void) {
    return static_cast<BridgeResponseBufferNode*>(yotra_platform_calloc(1, sizeof(BridgeResponseBufferNode)));
}

void SabloFreeResponseBufferNode(void* node) {
    if (!node) return;
    SabloResetResponseBuffer(static_cast<BridgeResponseBufferNode*>(node));
    yotra_platform_free(node);
}

namespace {

// The port as decimal text without the cost of a formatted print (this runs for every chunk).
void portText(uint16_t port, char out[8]) {
    // Digits come out least significant first and are reversed into out; example: 42138 yields 8,
    // 3, 1, 2, 4, then "42138". The do-while writes "0" for port 0, and five digits plus the
    // terminator fit in 8.
    char digits[6];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + port % 10);
        port = static_cast<uint16_t>(port / 10);
    } while (port > 0);
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
}

// Chunks are handled through a private copy of at most this many bytes, so that complete packets
// can be handed on in place: the byte after a payload is set to zero for the handler and put back
// afterwards. No allocation is made for a packet that lies whole within one chunk.
constexpr size_t kScratch = 65536;
// One buffer per thread, so concurrent receivers do not share it; the extra byte keeps p[whole]
// writable when a packet ends exactly at the end of a piece.
thread_local unsigned char scratch[kScratch + 1];

struct Stream {
    BridgeResponseBufferNode* buf;
    const char* ip;
    const char* port;
    SabloPacketHandler handler;
    void* arg;
    int onePacketOnly;
    bool traceOn;  // whether trace and information lines go anywhere, asked once per chunk
    bool infoOn;
};

void handOn(const Stream& s, uint8_t version, uint8_t type, unsigned char* payload, uint32_t len) {
    if (s.infoOn) LogConfidentialBytes("data", payload, len);
    if (s.handler) s.handler(s.arg, version, type, payload, len, s.ip, s.port);
}

bool isBigType(uint8_t type) {
    return type == PROTOCOL_TYPE_BIG_DATA_FORWARD || type == PROTOCOL_TYPE_BIG_DATA_FORWARD_R;
}

// Length of a complete packet at the start of p[0..n), or 0 when it does not lie whole in it
// (a payload above SABLO_MAX_BIG_PAYLOAD never does; the reassembly buffer refuses it).
size_t wholePacketAt(const unsigned char* p, size_t n) {
    // Example: {3, 3, 0, 2, 'a', 'b', ...} with n 10 has a 4-byte header and a 2-byte payload, so
    // 6 is returned.
    if (n < 2) return 0;
    const bool big = isBigType(p[1]);
    const size_t hs = big ? SABLO_BIG_HEADER_SIZE : SABLO_HEADER_SIZE;
    if (n < hs) return 0;
    const uint32_t len = big ? (static_cast<uint32_t>(p[2]) << 24) | (static_cast<uint32_t>(p[3]) << 16) |
                                   (static_cast<uint32_t>(p[4]) << 8) | p[5]
                             : (static_cast<uint32_t>(p[2]) << 8) | p[3];
    if (len > SABLO_MAX_BIG_PAYLOAD) return 0;
    return hs + len <= n ? hs + len : 0;
}

// Runs the receive steps over p[0..n) (p[n] is writable). 1 to go on, 0 to stop (one packet per
// connection), negative when the stream announced a packet that cannot be taken.
int receivePiece(const Stream& s, unsigned char* p, size_t n, bool* handledOne) {
    BridgeResponseBufferNode* buf = s.buf;
    // A complete packet at the start of an empty buffer is handed on in place; anything else goes
    // through the reassembly buffer, which can finish a packet and leave bytes of the next one in
    // this piece.
    while (n > 0) {
        // handledOne lives for one SabloStreamReceive call, so with onePacketOnly the bytes after
        // the first packet of that call are dropped.
        if (*handledOne) {
            if (s.traceOn) SABLO_LOG(SABLO_TRACE, "[%s] Message exceeds payload", "SabloStreamReceive");
            if (s.onePacketOnly) {
                SABLO_LOG(SABLO_ERROR, "[%s] Shall not happen, one command per lan connection only!! @%d",
                          "SabloStreamReceive", __LINE__);
                return 0;
            }
        }
        // The in-place path is skipped while a packet is partly held, since its remaining bytes
        // must join the buffer.
        const size_t whole = buf->received == 0 ? wholePacketAt(p, n) : 0;
        if (whole > 0) {
            const size_t hs = isBigType(p[1]) ? SABLO_BIG_HEADER_SIZE : SABLO_HEADER_SIZE;
            // The handler sees a zero-terminated payload without a copy; the byte is put back
            // because it may be the first byte of the next packet.
            const unsigned char saved = p[whole];
            p[whole] = '\0';
            handOn(s, p[0], p[1], p + hs, static_cast<uint32_t>(whole - hs));
            p[whole] = saved;
            p += whole;
            n -= whole;
            *handledOne = true;
            continue;
        }
        // A packet that continues beyond this piece: the reassembly buffer takes its bytes.
        if (!chooseHeader(buf, p, n)) return 1;
        const uint32_t count = static_cast<uint32_t>(n);
        int64_t rest = buf->big ? DataEnoughBigSize(buf, p, count) : DataEnough(buf, p, count);
        if (buf->error) {
            int err = buf->error;
            SABLO_LOG(SABLO_ERROR, "[%s] cannot take packet of %u bytes, error %d @%d", "SabloStreamReceive",
                      SabloPacketPayloadLength(buf), err, __LINE__);
            // The partial payload is freed and the error returned; the caller treats the stream as
            // unusable.
            SabloResetResponseBuffer(buf);
            return err;
        }
        if (rest < 0) return 1;
        handOn(s, buf->header[0], buf->header[1], buf->payload, SabloPacketPayloadLength(buf));
        ReleaseBridgeResponseBuffer(&buf->payload, &buf->received);
        buf->big = 0;
        *handledOne = true;
        // rest is now 0 or the count of trailing bytes, so count - rest bytes were used; example:
        // count 10, rest 3 advances 7.
        p += count - static_cast<uint64_t>(rest);
        n -= count - static_cast<size_t>(rest);
    }
    return 1;
}

}  // namespace

// Data is copied in pieces of at most kScratch bytes into the thread's scratch buffer, because the
// in-place handing writes into it and the input is const; logging levels are asked and the port
// text made once per call.
int SabloStreamReceive(BridgeResponseBufferNode* buf, const unsigned char* data, size_t len,
                       const char* ip, uint16_t port, SabloPacketHandler handler, void* arg,
                       int one_packet_only) {
    char portBuf[8];
    portText(ntohs(port), portBuf);
#ifdef SABLO_NO_LOG
    const bool traceOn = false, infoOn = false;
#else
    const bool traceOn = YOTRA_Log_Enabled(SABLO_LOG_MODULE, SABLO_TRACE) != 0;
    const bool infoOn = traceOn || YOTRA_Log_Enabled(SABLO_LOG_MODULE, SABLO_INFO) != 0;
#endif
    const Stream s{buf, ip, portBuf, handler, arg, one_packet_only, traceOn, infoOn};
    bool handledOne = false;
    while (len > 0) {
        const size_t piece = len < kScratch ? len : kScratch;
        std::memcpy(scratch, data, piece);
        int rc = receivePiece(s, scratch, piece, &handledOne);
        // 0 from the one-packet rule ends the call with 0, like a call that used all its data; a
        // negative error ends it too.
        if (rc <= 0) return rc;
        data += piece;
        len -= piece;
    }
    return 0;
}
