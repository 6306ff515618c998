// Packets as a logged-in device's packet handler meets them: login answers, forward requests
// (plain or sealed with an identity's key, normal or big, compressed), long-sleep answers and
// unknown types. Two devices are made once: one whose requests arrive sealed and one whose
// requests arrive in the clear. Requests are run here, on the fuzzing thread, so that every input
// is handled in full before the next one.
//
// Input: byte 0 picks the mode (low two bits) and the device (bit 2); byte 1 is the packet type
// in the raw modes. The rest is the payload:
//   mode 0: a packet payload of the given type, as the bridge sends it;
//   mode 1: the inner request of a normal forward request, sealed here with the identity's key;
//   mode 2: the same, compressed before it is sealed, sent as a big forward request;
//   mode 3: the payload as "content" of a forward request (a plain device's request, or a sealed
//           device's request that does not open).
#include "device_ctx.h"
#include "library.h"
#include "packet.h"
#include "sealed.h"
#include "session.h"
#include "yotra_crypto.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

const char* kPsk = "fuzz-app-psk";
device_ctx* gDevices[2] = {};

void identity(device_ctx*, const char*, char* psk, unsigned size) {
    std::snprintf(psk, size, "%s", kPsk);
}

int fallback(device_ctx*, const char*, const char*, YOTRA_Json_Obj*, YOTRA_Json_Obj** response) {
    *response = YOTRA_Json_Obj_Create_String("fallback");
    return 200;
}

int echo(device_ctx*, const char*, const char*, YOTRA_Json_Obj* args, YOTRA_Json_Obj** response, int* handled, int,
         void*) {
    *handled = 1;
    if (args) YOTRA_Json_Obj_Clone_Obj(args, response);
    return 200;
}

device_ctx* makeDevice(char kind) {
    std::string udid = "FUZZ" + std::string(SABLO_UDID_LEN - 4, 'F');
    udid[SABLO_UDID_KIND_INDEX] = kind;
    device_ctx* ctx = nullptr;
    if (Sablo_Device_New(udid.c_str(), "fuzz-secret", "{\"model\":\"fuzz\"}", fallback, identity, nullptr, &ctx) != 0)
        std::abort();
    for (const char* name : {"echo", "readyToConnect", "startWebRtcStreams"})
        Sablo_Device_Regist_Command_Handler(ctx, name, echo, nullptr);
    Sablo_Device_Max_Command_Handler_Thread_Count(ctx, 0);
    // The device's own forward task is stopped: the fuzzing thread runs the queued requests.
    {
        std::lock_guard<std::mutex> g(ctx->wake_lock);
        ctx->forward_task_running = 0;
        ctx->wake_cv.notify_all();
    }
    yotra_platform_JoinTask(ctx->forward_task);
    ctx->forward_task = nullptr;
    return ctx;
}

// {"identity":...,"content":...,"serialNum":...} with content as given (already JSON-escaped).
std::string forwardRequest(const std::string& content, bool big, size_t originalLen) {
    std::string out = "{\"identity\":\"fuzz-app\",\"content\":\"" + content + "\",\"serialNum\":\"7\"";
    if (big) out += ",\"compressed\":true,\"originalLen\":" + std::to_string(originalLen);
    return out + "}";
}

std::string escaped(const uint8_t* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
    return out;
}

bool sealed(const uint8_t* data, size_t size, bool compress, std::string& content) {
    std::string packed(reinterpret_cast<const char*>(data), size);
    if (compress) {
        size_t n = size + 64;
        packed.assign(n, '\0');
        if (YOTRA3rd_Compress(data, size, reinterpret_cast<unsigned char*>(packed.data()), &n) != 0) return false;
        packed.resize(n);
    }
    char* text = nullptr;
    if (SabloSealBytes(packed.data(), packed.size(), kPsk, &text) != 0) return false;
    content = text;
    yotra_platform_free(text);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    YOTRA_LOG_ATTR quiet{"/dev/null", YOTRA_LOG_ERROR, 0};
    Sablo_Set_Log_Attr(&quiet);
    if (Sablo_Initialize() != 0) std::abort();
    gDevices[0] = makeDevice('s');
    gDevices[1] = makeDevice(SABLO_UDID_KIND_MQTT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    const int mode = data[0] & 3;
    device_ctx* ctx = gDevices[(data[0] >> 2) & 1];
    const uint8_t type = data[1];
    const uint8_t* body = data + 2;
    const size_t n = size - 2;
    std::string payload;
    uint8_t packetType = PROTOCOL_TYPE_DATA_FORWARD;
    std::string content;
    switch (mode) {
    case 0:
        payload.assign(reinterpret_cast<const char*>(body), n);
        packetType = type;
        break;
    case 1:
        if (!sealed(body, n, false, content)) return 0;
        payload = forwardRequest(content, false, 0);
        break;
    case 2:
        if (!sealed(body, n, true, content)) return 0;
        payload = forwardRequest(content, true, n);
        packetType = PROTOCOL_TYPE_BIG_DATA_FORWARD;
        break;
    default:
        payload = forwardRequest(escaped(body, n), type & 1, n);
        if (type & 1) packetType = PROTOCOL_TYPE_BIG_DATA_FORWARD;
        break;
    }
    DeviceSabloPacketHandler(ctx, SABLO_PACKET_VERSION, packetType, reinterpret_cast<const unsigned char*>(payload.data()),
                             static_cast<uint32_t>(payload.size()), "127.0.0.1", "7000");
    while (!SabloForwardQueueEmpty(ctx)) SabloTakeForwardRequest(ctx);
    return 0;
}
