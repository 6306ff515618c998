/*
 * Encodes and parses the AV channel's little-endian message framing. Feed first collects the
 * 8-byte header and validates it with CheckHeader, which then sizes the body buffer. Feed then
 * fills the body until the message is ready, and Next hands it out and resets the reader for the
 * next header. DecodeJsonRequest turns a JSON_REQUEST body into an id, a function name and an args
 * object owned by the JsonRequest.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>

#include "AvChannelAPIs.h"
#include "yotra_json.h"

namespace av {

// Byte layout: type, version, info length, then body length. For example, a body length of
// 0x01020304 is written as 04 03 02 01 at offsets 4..7.
void EncodeHeader(uint8_t out[kHeaderSize], MsgType type, uint16_t infoLen, uint32_t bodyLen) {
    out[0] = type;
    out[1] = kVersion;
    out[2] = uint8_t(infoLen);
    out[3] = uint8_t(infoLen >> 8);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = uint8_t(bodyLen >> (8 * i));
}

void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char(uint8_t(v >> (8 * i))));
}

uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool MessageReader::CheckHeader() {
    uint8_t type = header_[0];
    uint16_t infoLen = uint16_t(header_[2] | header_[3] << 8);
    size_t bodyLen = GetU32(header_ + 4);
    if (header_[1] != kVersion) return false;
    if (type != kFrame && infoLen != 0) return false;
    switch (type) {
    case kHello:
        if (bodyLen != kHelloSize) return false;
        break;
    case kFrame:
        // A FRAME body is a u32 frame number, the info record, then the frame. With infoLen 64,
        // the body length must lie between 68 and 68 + AV_MAX_FRAME_LIMIT.
        if (infoLen > AV_MAX_FRAME_INFO || bodyLen < 4 + size_t(infoLen) ||
            bodyLen > 4 + size_t(infoLen) + AV_MAX_FRAME_LIMIT)
            return false;
        break;
    case kJsonRequest:
        // The body must hold the 4-byte id plus at least one byte of JSON text.
        if (bodyLen < 5 || bodyLen > 4 + AV_MAX_JSON_LEN) return false;
        break;
    case kJsonResponse:
        // Id and status take 8 bytes; the JSON text after them may be empty.
        if (bodyLen < 8 || bodyLen > 8 + AV_MAX_JSON_LEN) return false;
        break;
    case kBye:
        if (bodyLen != 0) return false;
        break;
    default:
        return false;
    }
    cur_.type = type;
    cur_.infoLen = infoLen;
    // The body buffer is allocated only after the bounds checks pass, so a header cannot ask for
    // more than its type allows.
    cur_.body.assign(bodyLen, 0);
    bodyLen_ = bodyLen;
    bodyHave_ = 0;
    return true;
}

size_t MessageReader::Feed(const uint8_t* data, size_t n) {
    size_t used = 0;
    // Feeding stops once a message is ready, leaving the following bytes with the caller until
    // Next is called.
    while (used < n && !ready_ && !failed_) {
        if (headerHave_ < kHeaderSize) {
            size_t take = std::min(kHeaderSize - headerHave_, n - used);
            std::memcpy(header_ + headerHave_, data + used, take);
            headerHave_ += take;
            used += take;
            if (headerHave_ < kHeaderSize) break;
            if (!CheckHeader()) {
                failed_ = true;
                break;
            }
        }
        // For an empty body, as with BYE, take is 0 and the message becomes ready at once.
        size_t take = std::min(bodyLen_ - bodyHave_, n - used);
        if (take > 0) std::memcpy(cur_.body.data() + bodyHave_, data + used, take);
        bodyHave_ += take;
        used += take;
        if (bodyHave_ == bodyLen_) ready_ = true;
    }
    return used;
}

bool MessageReader::Next(Message& out) {
    if (!ready_) return false;
    out = std::move(cur_);
    cur_ = Message{};
    ready_ = false;
    headerHave_ = 0;
    bodyLen_ = bodyHave_ = 0;
    return true;
}

JsonRequest::~JsonRequest() {
    YOTRA_Json_Obj_Release(root);
    YOTRA_Json_Obj_Release(emptyArgs);
}

bool DecodeJsonRequest(const std::vector<uint8_t>& body, JsonRequest& out) {
    if (body.size() < 5) return false;
    out.id = GetU32(body.data());
    if (YOTRA_Json_Obj_Create_From_Buffer(reinterpret_cast<const char*>(body.data() + 4),
                                          body.size() - 4, &out.root) != 0)
        return false;
    const char* func = nullptr;
    if (YOTRA_Json_Obj_Get_Type(out.root) != YOTRA_JSON_OBJECT ||
        YOTRA_Json_Obj_Get_Sub_Obj_String(out.root, "func", &func) != 0 || func == nullptr ||
        func[0] == '\0' || std::strlen(func) > AV_MAX_FUNC_NAME)
        return false;
    out.func = func;
    YOTRA_Json_Obj* args = nullptr;
    // When the args lookup fails, a fresh empty object held in emptyArgs stands in for the
    // arguments.
    if (YOTRA_Json_Obj_Get_Sub_Obj(out.root, "args", &args) != 0) {
        out.emptyArgs = YOTRA_Json_Obj_Create_Object();
        out.args = out.emptyArgs;
        return out.args != nullptr;
    }
    if (YOTRA_Json_Obj_Get_Type(args) != YOTRA_JSON_OBJECT) return false;
    out.args = args;
    return true;
}

} // namespace av
