// Building bridge packets and reassembling them from a byte stream.
#include "packet.h"
#include "sablo_errors.h"
#include "sablo_log.h"
#include "yotra_platform.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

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

int64_t feed(BridgeResponseBufferNode* buf, const unsigned char* bytes, uint32_t count) {
    const size_t hs = headerSize(buf);
    const uint32_t held = buf->received;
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
    if (take > len - have) take = len - have;
    std::memcpy(buf->payload + have, bytes + used, take);
    buf->received += take;
    return static_cast<int64_t>(held) + count - static_cast<int64_t>(hs + len);
}

// Decides the header kind from the type byte once it is known; false while it is not.
bool chooseHeader(BridgeResponseBufferNode* buf, const unsigned char* data, size_t len) {
    uint8_t type;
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
    buf->big = type == PROTOCOL_TYPE_BIG_DATA_FORWARD || type == PROTOCOL_TYPE_BIG_DATA_FORWARD_R;
    return true;
}

}  // namespace

int GenSabloPacket(uint8_t type, const void* payload, uint16_t len, unsigned char** packet) {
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

uint32_t SabloPacketPayloadLength(const BridgeResponseBufferNode* buf) {
    const unsigned char* h = buf->header;
    if (buf->big)
        return (static_cast<uint32_t>(h[2]) << 24) | (static_cast<uint32_t>(h[3]) << 16) |
               (static_cast<uint32_t>(h[4]) << 8) | h[5];
    return (static_cast<uint32_t>(h[2]) << 8) | h[3];
}

int64_t DataEnough(BridgeResponseBufferNode* buf, const unsigned char* bytes, uint32_t count) {
    buf->big = 0;
    return feed(buf, bytes, count);
}

int64_t DataEnoughBigSize(BridgeResponseBufferNode* buf, const unsigned char* bytes, uint32_t count) {
    buf->big = 1;
    return feed(buf, bytes, count);
}

void ReleaseBridgeResponseBuffer(unsigned char** payload, uint32_t* count) {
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

int SabloStreamReceive(BridgeResponseBufferNode* buf, const unsigned char* data, size_t len,
                       const char* ip, uint16_t port, SabloPacketHandler handler, void* arg,
                       int one_packet_only) {
    char portText[8];
    std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(ntohs(port)));
    while (len > 0) {
        if (!chooseHeader(buf, data, len)) return 0;
        uint32_t count = len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
        int64_t rest = buf->big ? DataEnoughBigSize(buf, data, count) : DataEnough(buf, data, count);
        if (buf->error) {
            int err = buf->error;
            SABLO_LOG(SABLO_ERROR, "[%s] cannot take packet of %u bytes, error %d @%d", __func__,
                      SabloPacketPayloadLength(buf), err, __LINE__);
            SabloResetResponseBuffer(buf);
            return err;
        }
        if (rest < 0) return 0;
        const uint32_t payloadLen = SabloPacketPayloadLength(buf);
        LogConfidentialBytes("data", buf->payload, payloadLen);
        if (handler) handler(arg, buf->header[0], buf->header[1], buf->payload, payloadLen, ip, portText);
        ReleaseBridgeResponseBuffer(&buf->payload, &buf->received);
        buf->big = 0;
        if (rest == 0) return 0;
        SABLO_LOG(SABLO_TRACE, "[%s] Message exceeds payload", __func__);
        if (one_packet_only) {
            SABLO_LOG(SABLO_ERROR, "[%s] Shall not happen, one command per lan connection only!! @%d",
                      __func__, __LINE__);
            return 0;
        }
        data += count - static_cast<uint64_t>(rest);
        len -= count - static_cast<size_t>(rest);
    }
    return 0;
}
