/*
 * Builds and checks the tunnel's wire messages: a four-byte header of type byte, channel byte and
 * little-endian payload length, followed by a payload whose layout depends on the type. Encoders
 * assemble byte strings with the little-endian helpers and wrap them with Encode. Parsers take a
 * raw payload and its size, fill a struct, and return false on any size or layout mismatch. A
 * reader decodes the header and checks it with LengthFits before handing the payload to its
 * parser. The setup payload carries its port in network order, while verify messages carry theirs
 * little-endian.
 */
#include "message.h"

#include <arpa/inet.h>

#include <cstring>

namespace tunnel {

namespace {
// Assembles from the lowest byte up, so bytes 01 02 03 04 give 0x04030201 whatever the host's byte
// order.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Appends the low byte first, so 0x12345678 becomes 78 56 34 12.
void PutLe32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
void PutLe16(std::string& s, uint16_t v) {
    s.push_back(char(v));
    s.push_back(char(v >> 8));
}
// A zero-terminated text of at most max characters within n bytes; false when unterminated.
bool Text(const uint8_t* p, size_t n, size_t max, std::string& out) {
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    // len == n means no terminator lay within n bytes. With n 36 and max 32, a 33-character text
    // ending at byte 33 is still refused by the second test.
    if (len == n || len > max) return false;
    out.assign(reinterpret_cast<const char*>(p), len);
    return true;
}
}  // namespace

// b must hold kHeaderSize bytes: type at 0, channel at 1, length little-endian at 2..3.
Header DecodeHeader(const uint8_t* b) { return Header{b[0], b[1], Le16(b + 2)}; }

std::string Encode(uint8_t type, uint8_t channel, const void* payload, size_t size) {
    std::string m;
    m.reserve(kHeaderSize + size);
    m.push_back(char(type));
    m.push_back(char(channel));
    // The length field holds 16 bits, so only the low 16 bits of size are written.
    PutLe16(m, uint16_t(size));
    if (size > 0) m.append(static_cast<const char*>(payload), size);
    return m;
}

bool LengthFits(const Header& h) {
    switch (h.type) {
        // 52 bytes for a service setup and 16 for a plain port setup, the two sizes ParseSetup
        // accepts.
        case kSetupService: return h.length == 52 || h.length == 16;
        case kData: return h.length >= 1 && h.length <= kMaxChunk;
        case kDataEnd:
        case kPause:
        case kResume:
        case kWake: return h.length == 0;
        case kDataClose: return h.length == 1;
        case kPortVerifyReq:
        case kPortVerifyResp: return h.length == 6;
        case kServiceVerifyReq:
        case kServiceVerifyResp: return h.length == 36;
        // Types without a case, such as the login answers, need only fit within kMaxPayload.
        default: return h.length <= kMaxPayload;  // read and skipped
    }
}

bool ParseSetup(const uint8_t* p, size_t n, Setup& out) {
    // The first 16 bytes follow a sockaddr_in-like layout: family little-endian at offset 0, port
    // in network order at offset 2; the address at offset 4 is not read.
    if (n != 16 && n != 52) return false;
    if (Le16(p) != 2) return false;  // family: IPv4
    uint16_t portNet;
    std::memcpy(&portNet, p + 2, 2);
    out.port = ntohs(portNet);
    out.serviceId.clear();
    // Only the 52-byte form carries an identifier, in bytes 16..51, zero-terminated and at most 32
    // characters.
    if (n == 52 && !Text(p + 16, 36, 32, out.serviceId)) return false;
    return true;
}

std::string EncodeSetup(uint16_t port, const std::string& serviceId) {
    // Always the 52-byte form, zero-filled, so the family's high byte and the identifier's
    // terminator are zero.
    std::string s(52, '\0');
    s[0] = 2;
    uint16_t portNet = htons(port);
    std::memcpy(s.data() + 2, &portNet, 2);
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(s.data() + 4, &loopback, 4);
    // Copying at most 32 bytes leaves bytes 48..51 zero, so ParseSetup always finds a terminator.
    std::memcpy(s.data() + 16, serviceId.data(), std::min<size_t>(serviceId.size(), 32));
    return s;
}

bool ParseLoginRequest(const uint8_t* p, size_t n, LoginRequest& out) {
    out = LoginRequest{};
    if (n == 0) return true;
    if (n < 8) return false;
    out.version = Le32(p);
    uint32_t len = Le32(p + 4);
    // The declared length must match exactly: a 20-byte payload needs len 12. The 1000 cap agrees
    // with kMaxPayload (8 + 1000).
    if (len != n - 8 || len > 1000) return false;
    out.authData.assign(reinterpret_cast<const char*>(p + 8), len);
    return true;
}

std::string EncodeLoginRequest(const void* auth, uint32_t authLen) {
    std::string payload;
    PutLe32(payload, kLibraryVersion);
    PutLe32(payload, authLen);
    if (authLen > 0) payload.append(static_cast<const char*>(auth), authLen);
    // The login request goes out as a kWake message on channel 0.
    return Encode(kWake, 0, payload.data(), payload.size());
}

bool ParseLoginAnswer(const uint8_t* p, size_t n, LoginAnswer& out) {
    out = LoginAnswer{};
    // Accepts the 4-byte form (result only) or 8 to 12 bytes with flags; EncodeLoginAnswer writes
    // 8: the result, three flag bytes and a zero pad.
    if (n < 4 || n > 12) return false;
    out.result = int32_t(Le32(p));
    if (n >= 8) {
        out.haveFlags = true;
        out.portVerify = p[4] != 0;
        out.lanDirect = p[5] != 0;
        out.serviceVerify = p[6] != 0;
    }
    return true;
}

std::string EncodeLoginAnswer(bool pass, int32_t result, bool portVerify, bool lanDirect,
                              bool serviceVerify) {
    std::string payload;
    PutLe32(payload, uint32_t(result));
    payload.push_back(char(portVerify ? 1 : 0));
    payload.push_back(char(lanDirect ? 1 : 0));
    payload.push_back(char(serviceVerify ? 1 : 0));
    payload.push_back('\0');
    return Encode(pass ? kLoginPass : kLoginReject, 0, payload.data(), payload.size());
}

bool ParseVerify(uint8_t type, const uint8_t* p, size_t n, Verify& out) {
    out = Verify{};
    if (type == kPortVerifyReq || type == kPortVerifyResp) {
        if (n != 6) return false;
        out.requestId = Le16(p);
        out.port = Le16(p + 2);
        // A request always parses with valid false; only an answer carries the flag in byte 4.
        out.valid = type == kPortVerifyResp && p[4] != 0;
        return true;
    }
    if (type == kServiceVerifyReq || type == kServiceVerifyResp) {
        if (n != 36) return false;
        out.requestId = Le16(p);
        // The identifier fills at most 32 bytes; the answer's valid flag is the last byte.
        if (!Text(p + 2, 33, 32, out.serviceId)) return false;
        out.valid = type == kServiceVerifyResp && p[35] != 0;
        return true;
    }
    return false;
}

std::string EncodeVerify(uint8_t type, const Verify& v) {
    std::string payload;
    PutLe16(payload, v.requestId);
    if (type == kPortVerifyReq || type == kPortVerifyResp) {
        PutLe16(payload, v.port);
        // Port form: request id, port, flag, pad, 6 bytes in all.
        payload.push_back(char(type == kPortVerifyResp && v.valid ? 1 : 0));
        payload.push_back('\0');
    } else {
        // 2 id bytes plus 34 zero bytes make 36; the identifier gets bytes 2..33, and byte 34
        // stays zero as its terminator.
        std::string id(34, '\0');
        std::memcpy(id.data(), v.serviceId.data(), std::min<size_t>(v.serviceId.size(), 32));
        payload += id;
        // Overwrites the last zero with the flag; a request always sends 0.
        payload[35] = char(type == kServiceVerifyResp && v.valid ? 1 : 0);
    }
    return Encode(type, 0, payload.data(), payload.size());
}

}  // namespace tunnel
