/* Audio/video channel library (libAvChannelAPIs): frames and JSON requests between a device and
 * an app over one channel of a peer-to-peer session (libPELXAPIs).
 *
 * Our own implementation of the SDK's AV channel library. Plain C functions; results are 0 (or
 * an AV index, a count, a status) on success and a negative AV_ER_* code on failure.
 *
 * Roles and set-up
 * ----------------
 * avInitialize(n) makes n AV indexes (0 .. n-1) available to the process; servers and clients
 * share them. The device starts an AV server on an accepted session (avServStartEx), the app an
 * AV client on its session to the device (avClientStartEx), both on the same AV channel number
 * (0..31). Each AV channel rides on the reliable channel (RDT_*) of the same number on that
 * session, so it is ordered, lossless and flow-controlled; a start waits (up to its time-out) for
 * the peer to start its end. The server then sends HELLO; the client's start returns once it
 * arrives.
 *
 * Wire format (inside the reliable channel; all integers little-endian)
 * ---------------------------------------------------------------------
 * Every message has an 8-byte header:
 *
 *   offset 0  u8   type
 *   offset 1  u8   version, 1
 *   offset 2  u16  info length (FRAME: length of the frame information record, <= 64; else 0)
 *   offset 4  u32  body length (bytes after the header)
 *
 *   type 1  HELLO          server -> client; body 16 bytes: u32 resend (0/1), u32 two-way
 *                          streaming (0/1), u32 authentication type, u32 maximum frame size
 *   type 2  FRAME          server -> client; body: u32 frame number, the frame information
 *                          record (info length bytes), the frame (at most AV_MAX_FRAME_LIMIT)
 *   type 3  JSON_REQUEST   client -> server; body: u32 request id, then a JSON object text of
 *                          1 .. AV_MAX_JSON_LEN bytes: {"func":"<name>","args":{...}}
 *                          (name 1 .. AV_MAX_FUNC_NAME characters; args optional, an object)
 *   type 4  JSON_RESPONSE  server -> client; body: u32 request id, i32 status (the handler's
 *                          result, e.g. 200 or 400), then a JSON text of 0 .. AV_MAX_JSON_LEN
 *                          bytes (the handler's response object, if it made one)
 *   type 5  BYE            either way; empty body: the sender stops its end
 *
 * A message of another type or version, a body length outside the bounds of its type, or an info
 * length on anything but FRAME ends the channel at once (the reader aborts it). A JSON request
 * that is not an object with a "func" text is answered with status 400 without reaching the
 * handler. Nothing is allocated before the header has been checked.
 *
 * Sending frames never blocks on a slow app: a frame larger than the maximum frame size (the
 * resend buffer size set by avServSetResendSize, default 1024 KB) is refused with
 * AV_ER_EXCEED_MAX_SIZE, and a frame offered while the channel still holds that many bytes
 * unsent is dropped with AV_ER_SEND_QUEUE_FULL. A client keeps at most AV_CLIENT_MAX_FRAMES
 * received frames; when the app reads too slowly the oldest one is dropped.
 */
#ifndef AV_CHANNEL_APIS_H
#define AV_CHANNEL_APIS_H

#include <stdint.h>

#include "yotra_json.h"

#if defined(AV_BUILD)
#define AV_API __attribute__((visibility("default")))
#else
#define AV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define AV_MAX_INDEXES 128 /* upper bound of avInitialize */
#define AV_MAX_CHANNEL 31
#define AV_MAX_FRAME_INFO 64
#define AV_MAX_FRAME_LIMIT (4u * 1024u * 1024u) /* largest resend buffer / frame of all */
#define AV_MAX_JSON_LEN 65536u
#define AV_MAX_FUNC_NAME 63
#define AV_DEFAULT_RESEND_KB 1024u
#define AV_CLIENT_MAX_FRAMES 16

#define AV_ER_NoERROR 0
#define AV_ER_INVALID_ARG (-20000)
#define AV_ER_BUFPARA_MAXSIZE_INSUFF (-20001) /* the caller's buffer is too small */
#define AV_ER_EXCEED_MAX_CHANNEL (-20002)     /* every AV index is in use */
#define AV_ER_MEM_INSUFF (-20003)
#define AV_ER_FAIL_CREATE_THREAD (-20004)
#define AV_ER_EXCEED_MAX_SIZE (-20006) /* a frame larger than the channel accepts */
#define AV_ER_INVALID_AVINDEX (-20008)
#define AV_ER_INVALID_SID (-20010)
#define AV_ER_TIMEOUT (-20011)
#define AV_ER_DATA_NOREADY (-20012)
#define AV_ER_SESSION_CLOSE_BY_REMOTE (-20015) /* the session or the peer's end is gone */
#define AV_ER_PROTOCOL (-20016)                /* the peer sent a malformed message */
#define AV_ER_NOT_INITIALIZED (-20019)
#define AV_ER_ALREADY_INITIALIZED (-20020)
#define AV_ER_SEND_QUEUE_FULL (-20021) /* the app is not keeping up; frame dropped */
#define AV_ER_STOPPED (-20022)         /* the local end was stopped */

/* The frame information record the device sends with every frame (16 bytes). */
#define AV_CODEC_MJPEG 79
typedef struct AvFrameInfo {
    uint16_t codec_id;
    uint8_t flags;
    uint8_t cam_index;
    uint8_t online_num; /* AV servers running on the device */
    uint8_t reserved[7];
    uint32_t timestamp; /* 32-bit millisecond clock of the device */
} AvFrameInfo;

/* Request handlers of a server. Only the JSON handler is reached by this build's wire format;
 * the others are accepted for compatibility. The JSON handler runs on the server's reader
 * thread; its arguments are borrowed for the call; a response object it stores in *response is
 * sent and released by the library. Its result is the status sent back. */
typedef int (*avTokenRequestFn)(int avIndex, const char* identity, const char* description,
                                char* token, unsigned int tokenSize);
typedef int (*avTokenDeleteFn)(int avIndex, const char* identity);
typedef void (*avIdentityArrayRequestFn)(int avIndex, void* identities, int count);
typedef void (*avAbilityRequestFn)(int avIndex, void* ability, int size);
typedef int (*avChangePasswordRequestFn)(int avIndex, const char* oldCredential,
                                         const char* newCredential, const char* identity,
                                         char* newIotCredential, unsigned int size);
typedef int (*avJsonRequestFn)(int avIndex, const char* func, const YOTRA_Json_Obj* args,
                               YOTRA_Json_Obj** response);

/* Server start configuration, record size 112 in cb. */
typedef struct AVServStartInConfig {
    uint32_t cb;
    uint32_t sid;
    uint8_t channel;
    uint8_t reserved0[3];
    uint32_t timeout_sec; /* wait for the app's client; 0: 30 s */
    uint32_t server_type;
    int32_t resend;        /* 1: keep a resend buffer (the frame bound above) */
    int32_t security_mode; /* accepted; the session decides on encryption */
    uint32_t reserved1;
    const void* password_auth; /* must be NULL in this build */
    const void* token_auth;    /* must be NULL in this build */
    avTokenRequestFn token_request;
    avTokenDeleteFn token_delete;
    avIdentityArrayRequestFn identity_array_request;
    avAbilityRequestFn ability_request;
    avChangePasswordRequestFn change_password_request;
    avJsonRequestFn json_request;
    uint32_t reserved2[4];
} AVServStartInConfig;

/* Server start output, record size 272 in cb. */
typedef struct AVServStartOutConfig {
    uint32_t cb;
    uint32_t resend;
    uint32_t two_way_streaming;
    uint32_t auth_type;
    uint32_t max_frame_size;
    uint8_t reserved[252];
} AVServStartOutConfig;

/* Client start configuration and output (cb = sizeof each). */
typedef struct AVClientStartInConfig {
    uint32_t cb;
    uint32_t sid;
    uint8_t channel;
    uint8_t reserved0[3];
    uint32_t timeout_sec; /* wait for the device's server; 0: 30 s */
    int32_t resend;
    int32_t security_mode;
    uint32_t reserved1[4];
} AVClientStartInConfig;

typedef struct AVClientStartOutConfig {
    uint32_t cb;
    uint32_t server_type;
    int32_t resend;
    int32_t two_way_streaming;
    uint32_t max_frame_size;
    uint32_t reserved[7];
} AVClientStartOutConfig;

typedef struct AVLogAttr {
    const char* path; /* the log file; NULL: no log */
    unsigned level;
    unsigned file_max_size;
    unsigned file_max_count;
} AVLogAttr;

AV_API const char* avGetAVApiVersionString(void);
AV_API int AV_Set_Log_Attr(const AVLogAttr* attr);

/* 1 <= maxChannels <= AV_MAX_INDEXES. Initialises the reliable channels too when nobody did. */
AV_API int avInitialize(int maxChannels);
/* Stops every server and client. */
AV_API int avDeInitialize(void);

/* Server role. Blocks until the app's client started on the session and channel (or time-out,
 * or the session ends); the AV index, or a negative code. */
AV_API int avServStartEx(const AVServStartInConfig* in, AVServStartOutConfig* out);
/* Ends a pending avServStartEx on that session and channel. */
AV_API int avServExit(int sid, int channel);
/* Resend buffer size in KB (1 .. AV_MAX_FRAME_LIMIT / 1024): also the maximum frame size. */
AV_API int avServSetResendSize(int avIndex, unsigned int sizeKB);
/* Sends one frame with its information record (infoSize <= AV_MAX_FRAME_INFO). 0 sent;
 * AV_ER_EXCEED_MAX_SIZE, AV_ER_SEND_QUEUE_FULL (dropped), AV_ER_SESSION_CLOSE_BY_REMOTE, ... */
AV_API int avSendFrameData(int avIndex, const char* data, int size, const void* info, int infoSize);
AV_API int avServStop(int avIndex);

/* Client role. Blocks until the device's server answered (or time-out); the AV index. */
AV_API int avClientStartEx(const AVClientStartInConfig* in, AVClientStartOutConfig* out);
AV_API int avClientStop(int avIndex);
/* Sends {"func":...,"args":...} and waits up to timeoutSec for the answer: the status (e.g. 200,
 * 400) and in *response the response text, if any (free with avFreeJSONResponse). */
AV_API int avSendJSONCtrlRequest(int avIndex, const char* request, char** response,
                                 unsigned int timeoutSec);
AV_API void avFreeJSONResponse(char* response);
/* Takes the oldest received frame, waiting up to timeoutMs: the frame size, or AV_ER_TIMEOUT,
 * AV_ER_BUFPARA_MAXSIZE_INSUFF (the frame is dropped; *frameSize tells its size), or the reason
 * the channel ended once no frame is left. */
AV_API int avRecvFrameData2(int avIndex, char* frame, int frameMax, int* frameSize, char* info,
                            int infoMax, int* infoSize, unsigned int* frameNumber, int timeoutMs);

#ifdef __cplusplus
}
#endif

#endif
