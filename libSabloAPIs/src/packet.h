// Bridge packets: a 4-byte header (version, type, 16-bit big-endian length) or, for types 16 and
// 17, a 6-byte one (32-bit length), then the payload; and their reassembly over a stream.
#ifndef SABLO_PACKET_H
#define SABLO_PACKET_H

#include <stddef.h>
#include <stdint.h>

#define SABLO_PACKET_VERSION 3
#define SABLO_HEADER_SIZE 4
#define SABLO_BIG_HEADER_SIZE 6
// Largest payload a big packet may announce to us; larger announcements are refused rather than
// allocated.
#define SABLO_MAX_BIG_PAYLOAD (64u << 20)

enum {
    SABLO_LAN_ADVERTISEMENT = 0,
    PROTOCOL_TYPE_DEVICE_LOGIN = 1,
    SABLO_LAN_DISCOVERY = 1,
    PROTOCOL_TYPE_DEVICE_LOGIN_R = 2,
    PROTOCOL_TYPE_DATA_FORWARD = 3,
    PROTOCOL_TYPE_DATA_FORWARD_R = 4,
    PROTOCOL_TYPE_SLEEP = 7,
    PROTOCOL_TYPE_WAKEUP = 8,
    PROTOCOL_TYPE_WAKEUP_R = 9,
    PROTOCOL_TYPE_CLIENT_LOGIN = 10,
    PROTOCOL_TYPE_CLIENT_LOGIN_R = 11,
    PROTOCOL_TYPE_DEVICE_STATUS = 12,
    PROTOCOL_TYPE_DEVICE_STATUS_R = 13,
    PROTOCOL_TYPE_LONG_SLEEP = 14,
    PROTOCOL_TYPE_LONG_SLEEP_R = 15,
    PROTOCOL_TYPE_BIG_DATA_FORWARD = 16,
    PROTOCOL_TYPE_BIG_DATA_FORWARD_R = 17
};

// Builds a packet into a new allocation (*packet, freed with yotra_platform_free); returns the
// packet length or SABLO_ER_MEM_INSUFFICIENT.
int GenSabloPacket(uint8_t type, const void* payload, uint16_t len, unsigned char** packet);
int64_t GenBigSabloPacket(uint8_t type, const void* payload, uint32_t len, unsigned char** packet);

// Reassembly buffer of one receiving stream. `error` is set when a packet cannot be taken (its
// payload cannot be allocated or is larger than SABLO_MAX_BIG_PAYLOAD); the stream is then
// unusable.
typedef struct {
    unsigned char header[SABLO_BIG_HEADER_SIZE];
    unsigned char* payload;  // payload length + 1 bytes, the last one zero
    uint32_t received;       // bytes of the packet received so far, header included
    uint8_t big;             // the header is the 6-byte one
    int error;
} BridgeResponseBufferNode;

// Feeds one chunk. Result: received total minus packet size (negative while incomplete, 0 when
// the chunk ended with the packet, positive = bytes of the chunk that belong to what follows).
int64_t DataEnough(BridgeResponseBufferNode* buf, const unsigned char* bytes, uint32_t count);
int64_t DataEnoughBigSize(BridgeResponseBufferNode* buf, const unsigned char* bytes, uint32_t count);
// Frees the payload of a handled packet (when count > 0) and sets the count to 0.
void ReleaseBridgeResponseBuffer(unsigned char** payload, uint32_t* count);
// Payload length announced by a complete header.
uint32_t SabloPacketPayloadLength(const BridgeResponseBufferNode* buf);

// A complete packet: version, type, payload (zero-terminated in memory), its length, the peer.
typedef void (*SabloPacketHandler)(void* arg, uint8_t version, uint8_t type,
                                   const unsigned char* payload, uint32_t len, const char* ip,
                                   const char* port);

// The receive steps over a stream: feeds a chunk into `buf`, hands every completed packet to
// `handler` in order and releases it. `port` is in network order, as the connection manager
// gives it. With one_packet_only, bytes after the first packet are
// dropped. Returns 0, or SABLO_ER_EXCEED_BUFFER_SIZE / SABLO_ER_MEM_INSUFFICIENT when the stream
// announced a packet that cannot be taken (the buffer is emptied; the caller drops the stream).
int SabloStreamReceive(BridgeResponseBufferNode* buf, const unsigned char* data, size_t len,
                       const char* ip, uint16_t port, SabloPacketHandler handler, void* arg,
                       int one_packet_only);
// Empties a reassembly buffer (frees a partial payload).
void SabloResetResponseBuffer(BridgeResponseBufferNode* buf);
// A reassembly buffer on the heap (zeroed; NULL when out of memory), and its release, which frees
// a partial payload with it: the value release of the map of bridge connections' buffers.
BridgeResponseBufferNode* SabloNewResponseBufferNode(void);
void SabloFreeResponseBufferNode(void* node);

#endif
