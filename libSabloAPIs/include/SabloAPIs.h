/* libSabloAPIs, device side: the library frame, the device object and its settings, credential
 * strings and push notifications, the login to bridge servers, the commands apps forward through
 * them, and binding.
 *
 * Conventions
 * - Every function returns 0 or a negative SABLO_ER_* code (sablo_errors.h); none throws.
 * - Every operation except Sablo_Set_Log_Attr, Sablo_Get_Version_String and the credential
 *   builders fails with SABLO_ER_NOT_INITIALIZE before Sablo_Initialize.
 * - Texts passed in are borrowed for the call. Texts handed out (credential strings) are freed
 *   with Sablo_Free. Texts handed to a handler are borrowed for the handler call.
 * - A device_ctx is owned by the library from Sablo_Device_New to Sablo_Device_Delete.
 * - Handlers run on the library's own threads; they must not delete their device.
 * - The host must not initialise or de-initialise the library while other calls are in flight. */
#ifndef SABLO_APIS_H
#define SABLO_APIS_H

#include <stdint.h>

#include "sablo_errors.h"
#include "yotra_conn.h"
#include "yotra_json.h"
#include "yotra_log.h"

#if defined(SABLO_BUILD)
#define SABLO_API __attribute__((visibility("default")))
#else
#define SABLO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define SABLO_UDID_LEN 106
#define SABLO_PUBLIC_UDID_LEN 40
#define SABLO_AUTH_KEY_LEN 8
#define SABLO_MAX_PROFILE_LENGTH 45000
#define SABLO_MAX_PSK_LENGTH 1024
#define SABLO_MAX_SECRET_ID_LENGTH 128
#define SABLO_MAX_IDENTITY_LENGTH 119
/* Longest identity a forwarded request may name, and longest registered command name. */
#define SABLO_MAX_REQUEST_IDENTITY_LENGTH 255
#define SABLO_MAX_FUNC_NAME_LENGTH 127

/* The kind of a UDID comes with the UDID: it is the character right after the 40-character public
 * identifier (index 40).
 * - SABLO_UDID_KIND_GATEWAY ('g'): a gateway device. Its sub-device nodes are not verified with
 *   the bridge query when it logs in.
 * - SABLO_UDID_KIND_MQTT ('m'): a device whose commands arrive through an MQTT broker: forwarded
 *   requests carry plain JSON "content" and responses carry the JSON object itself.
 * - any other character: a plain device. Requests and responses carry "content" sealed with the
 *   requesting identity's pre-shared key, and sub-device nodes are verified at login. */
#define SABLO_UDID_KIND_INDEX 40
#define SABLO_UDID_KIND_GATEWAY 'g'
#define SABLO_UDID_KIND_MQTT 'm'
/* The alphabet of auth keys: character i of a key is entry (SHA-256(secret id)[i] % 62). Every
 * part of the system that derives an auth key uses this order. */
#define SABLO_AUTH_KEY_ALPHABET "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"

typedef struct device_ctx device_ctx;

/* The log attribute record: the same record the utility library's log attribute call takes. */
typedef YOTRA_LOG_ATTR Sablo_Log_Attr;

/* Writes the pre-shared key of `identity` (zero-terminated, at most psk_size - 1 characters) into
 * `psk`, or leaves it empty for an unknown identity. psk_size is 1025. */
typedef void (*Sablo_Identity_Handler)(device_ctx* ctx, const char* identity, char* psk,
                                       unsigned int psk_size);
/* Handles an app command: `args` may be NULL and is borrowed; *response receives a JSON value
 * that the library takes (or NULL). Returns an HTTP-like status (200, 400, ...). */
typedef int (*Sablo_Command_Handler)(device_ctx* ctx, const char* identity, const char* func,
                                     YOTRA_Json_Obj* args, YOTRA_Json_Obj** response);
/* Told the new sealed settings string after every change; 0 or more on success. */
typedef int (*Sablo_Settings_Change_Handler)(device_ctx* ctx, const char* settings);

/* Told every login state the library stores: 1 logged in (also for every accepted keep-alive
 * login), 2 rejected for good (the UDID is refused; the device stops trying), 4 connection lost
 * (the library logs in again by itself). Runs on the library's threads. */
typedef void (*Sablo_Login_State_Handler)(device_ctx* ctx, int state);

/* A command registered by name. `args` may be NULL and is borrowed; *response receives a JSON
 * value that the library takes (or NULL). Setting *handled to 1 takes the command: the status
 * and response answer it; leaving it 0 passes it on to the default command handler. `local` is 1
 * for a request that came over the local network. `context` is the one given at registration.
 * Returns an HTTP-like status. */
typedef int (*Sablo_Registered_Command_Handler)(device_ctx* ctx, const char* identity, const char* func,
                                                YOTRA_Json_Obj* args, YOTRA_Json_Obj** response,
                                                int* handled, int local, void* context);

/* A JPEG thumbnail for Sablo_Device_Push_Thumbnail: type 0 or 1, length and bytes (borrowed). */
typedef struct {
    uint32_t type;
    uint32_t length;
    const unsigned char* data;
} Sablo_Thumbnail;

/* Starts the library: the connection manager and the LAN advertisement listener (UDP 42137).
 * 0, SABLO_ER_ALREADY_INITIALIZED, SABLO_ER_RESOURCE_ERROR. */
SABLO_API int Sablo_Initialize(void);
/* Stops the library. Delete every device first. 0, SABLO_ER_NOT_INITIALIZE,
 * SABLO_ER_LOGIN_ALREADY_CALLED (a client is still connected; the library stays up). */
SABLO_API int Sablo_DeInitialize(void);
/* Sets the log file of the library (log module 4). May be called before Sablo_Initialize.
 * 0, SABLO_ER_INVALID_ARG (missing record or path), or the utility library's own result. */
SABLO_API int Sablo_Set_Log_Attr(const Sablo_Log_Attr* attr);
/* "4.3.6.1-<revision>_openssl_<target>": a constant text owned by the library. */
SABLO_API const char* Sablo_Get_Version_String(void);
/* Frees a text handed out by the library (NULL is allowed). */
SABLO_API void Sablo_Free(void* text);

/* Creates a device object from its 106-character UDID, its secret id, its profile (JSON text of
 * at most 45,000 characters) and its handlers, and starts its forward and LAN tasks.
 * 0 and *ctx, or SABLO_ER_INVALID_ARG, SABLO_ER_INVALID_UDID, SABLO_ER_NOT_INITIALIZE,
 * SABLO_ER_MEM_INSUFFICIENT, SABLO_ER_FAIL_CREATE_THREAD. Never returns a half-built object. */
SABLO_API int Sablo_Device_New(const char* udid, const char* secret_id, const char* profile,
                               Sablo_Command_Handler command_handler,
                               Sablo_Identity_Handler identity_handler,
                               Sablo_Settings_Change_Handler settings_change_handler,
                               device_ctx** ctx);
/* Stops the device's tasks, waits for its command handlers and frees it. The device is not
 * logged out first. 0, SABLO_ER_NOT_INITIALIZE, SABLO_ER_INVALID_ARG. */
SABLO_API int Sablo_Device_Delete(device_ctx* ctx);
/* Bounds the concurrent command-handler threads (0: handle commands on the forward task).
 * 0, SABLO_ER_NOT_INITIALIZE, SABLO_ER_INVALID_ARG (count < 0), SABLO_ER_DEVICE_NOT_READY. */
SABLO_API int Sablo_Device_Max_Command_Handler_Thread_Count(device_ctx* ctx, int count);

/* Builds a sealed credential string that lets an app connect as `identity` with `psk`
 * (at most 119, 1..1024 and 1..128 characters for identity, psk and secret id). Works with or
 * without an initialised library. 0 and *out (free with Sablo_Free), SABLO_ER_INVALID_ARG,
 * SABLO_ER_MEM_INSUFFICIENT. */
SABLO_API int Sablo_Device_New_Credential(const char* udid, const char* identity, const char* psk,
                                          const char* secret_id, char** out);
/* The same for the identity "admin". */
SABLO_API int Sablo_Device_New_Local_Bind_Message(const char* udid, const char* psk,
                                                  const char* secret_id, char** out);

/* Replaces the device settings with those of a settings string handed to the settings change
 * handler earlier. 0, SABLO_ER_NOT_INITIALIZE, SABLO_ER_INVALID_ARG (missing argument, or a
 * string that does not open with this device's UDID), SABLO_ER_MEM_INSUFFICIENT, or the JSON
 * parser's code. */
SABLO_API int Sablo_Device_Load_Settings(device_ctx* ctx, const char* settings);

/* Sends `event` (an object of text members, added to each URL as "&name=value") to every push
 * service of the settings, last first, by HTTPS GET with a time-out in milliseconds and a stop
 * flag (1 = stop; may be NULL). The first failure ends the walk:
 * SABLO_ER_TIMEOUT, SABLO_ER_FORCE_STOP, SABLO_ER_CURL_ERROR, SABLO_ER_HTTP_ERROR (status
 * outside 200..299), SABLO_ER_NO_NOTIFICATION_LIST (no services), SABLO_ER_INVALID_ARG,
 * SABLO_ER_RESOURCE_ERROR (URL over 2047 characters). */
SABLO_API int Sablo_Device_Push_Notification(device_ctx* ctx, const YOTRA_Json_Obj* event,
                                             unsigned int timeout_ms, volatile int* stop);
/* As Sablo_Device_Push_Notification; services with "supportImageUpload" true and a "method"
 * containing "POST" receive the thumbnail as a multipart POST (field "upload", file
 * "event.jpg", image/jpeg). SABLO_ER_CURL_ERROR for a thumbnail type other than 0 or 1. */
SABLO_API int Sablo_Device_Push_Thumbnail(device_ctx* ctx, const YOTRA_Json_Obj* event,
                                          unsigned int timeout_ms, volatile int* stop,
                                          const Sablo_Thumbnail* thumbnail);

/* Logs the device in to a bridge server: asks the bridge query service which server to use,
 * connects, sends the login and waits up to 15 s for it to be accepted. From then on the device's
 * forward task keeps the login alive (every 5 minutes), logs in again after a loss and follows
 * the server to another bridge when told to. `handler` (may be NULL) is told every login state.
 * 0, SABLO_ER_NOT_INITIALIZE, SABLO_ER_INVALID_ARG, SABLO_ER_LOGIN_ALREADY_CALLED (already logged
 * in), SABLO_ER_HTTP_ERROR (no usable answer, e.g. without "server" or "slave", or a text longer
 * than its field), SABLO_ER_INVALID_UDID, SABLO_ER_TIMEOUT, SABLO_ER_CURL_ERROR,
 * SABLO_ER_BRIDGE_SERVER_LOGIN_FAIL, SABLO_ER_INVALID_NODE, SABLO_ER_FORCE_STOP (the device is
 * being deleted), or the query service's mapped error code. */
SABLO_API int Sablo_Device_Login(device_ctx* ctx, Sablo_Login_State_Handler handler);

/* Registers (handler set) or removes (handler NULL) the handler of one command name of at most
 * 127 characters. Registered handlers are asked before the default command handler.
 * 0, SABLO_ER_NOT_INITIALIZE, SABLO_ER_INVALID_ARG, SABLO_ER_MEM_INSUFFICIENT. */
SABLO_API int Sablo_Device_Regist_Command_Handler(device_ctx* ctx, const char* func,
                                                  Sablo_Registered_Command_Handler handler, void* context);

/* Binds the logged-in device to a user with a PIN code and the pre-shared key of its "admin"
 * identity, and waits until the binding service confirms it through the bridge. time-out in
 * milliseconds (0: none), stop flag (1 = stop; may be NULL).
 * 0, SABLO_ER_NOT_INITIALIZE, SABLO_ER_INVALID_ARG, SABLO_ER_BRIDGE_SERVER_NOT_LOGIN (the bridge
 * connection is closed), SABLO_ER_TIMEOUT, SABLO_ER_FORCE_STOP, SABLO_ER_HTTP_ERROR,
 * SABLO_ER_CURL_ERROR, SABLO_ER_MEM_INSUFFICIENT, or the binding service's mapped error code
 * (SABLO_ER_INVALID_UDID, SABLO_ER_BIND_SERVER_LOGIN_FAIL, SABLO_ER_SERVER_CODE_*). */
SABLO_API int Sablo_Device_Bind(device_ctx* ctx, const char* pin_code, const char* psk,
                                unsigned int timeout_ms, volatile int* stop);

/* Long sleep. Before its main system sleeps, the host asks for one small packet per bridge
 * server (main, then slave) that its network module sends on its own, every `interval` seconds,
 * to address:port, keeping the device present; the bridge wakes the device with the pattern. */
typedef struct {
    uint32_t size;                   /* sizeof(SleepPacketRequest), at least 40 */
    const unsigned char* pattern;    /* wake-up pattern */
    uint32_t pattern_length;         /* not 0 */
    uint32_t transport;              /* 0 TCP, 1 UDP */
    uint32_t period;                 /* seconds; 0 = none */
    uint8_t disable_tcp_keepalive;   /* 0 = keep-alive on */
    uint32_t tcp_keepalive_idle_time; /* seconds, at most 10,800 */
    uint8_t enable_tcp_reconnect;
} SleepPacketRequest;

typedef struct {
    char address[48];          /* bridge server to send to (at most 46 characters) */
    uint16_t port;
    int32_t length;            /* bytes used in packet */
    unsigned char packet[256];
    uint32_t interval;         /* seconds: 90 (TCP) or 25 (UDP), or the period rounded up to hours */
} SleepPacketInfo;

#define SABLO_SLEEP_MAX_IDLE_TIME 10800
#define SABLO_SLEEP_MAX_PERIOD_HOURS 6

/* Tells the main and the slave bridge server that the device goes to sleep and builds their two
 * records (freed with Sablo_Device_Free_Sleep_Packet). time-out in milliseconds (0: none).
 * 0 with *count 2, or an error with *count 0: SABLO_ER_NOT_INITIALIZE, SABLO_ER_INVALID_ARG,
 * SABLO_ER_BRIDGE_SERVER_NOT_LOGIN, SABLO_ER_FAIL_CREATE_THREAD, SABLO_ER_SOCKET_ERROR,
 * SABLO_ER_MEM_INSUFFICIENT, SABLO_ER_TIMEOUT (a server did not answer in time, or not "OK"). */
SABLO_API int Sablo_Device_Get_Sleep_PacketEx(device_ctx* ctx, const SleepPacketRequest* request,
                                              SleepPacketInfo** records, int* count, unsigned int timeout_ms);
/* The same with a request of only pattern, length and transport. */
SABLO_API int Sablo_Device_Get_Sleep_Packet(device_ctx* ctx, const unsigned char* pattern,
                                            unsigned int pattern_length, unsigned int transport,
                                            SleepPacketInfo** records, int* count, unsigned int timeout_ms);
/* 0, or SABLO_ER_INVALID_ARG for NULL. */
SABLO_API int Sablo_Device_Free_Sleep_Packet(SleepPacketInfo* records);

/* Wi-Fi-setup local channel (one per process). An app finds the device with encrypted datagrams
 * on UDP 30154 and asks it for a TCP connection keyed by the password; typed IOCtrl messages then
 * travel over it. The datagrams are encrypted under the channel key: the SHA-256 digest of a key
 * text, by default the library's built-in one, changed with Sablo_WiFi_Setup_Set_Channel_Key
 * before the channel starts. Wrong passwords get no answer, and each one from an address makes the
 * device ignore that address for a while (1 s, doubling up to 64 s). */
/* 0, SABLO_ER_INVALID_ARG (empty or missing text). */
SABLO_API int Sablo_WiFi_Setup_Set_Channel_Key(const char* key_text);
/* role 0 device, 1 app. 0, SABLO_ER_INVALID_ARG, SABLO_ER_RESOURCE_ERROR. */
SABLO_API int Sablo_WiFi_Setup_Start_On_LAN(int role, int searchable);
/* Waits up to timeout_ms (at most 65,535) for an app to connect. 0, SABLO_ER_INVALID_ARG,
 * SABLO_ER_TCP_ALREADY_CONNECTED, SABLO_ER_RETRY (the TCP connection failed), SABLO_ER_FORCE_STOP,
 * SABLO_ER_SOCKET_ERROR, SABLO_ER_TIMEOUT, SABLO_ER_RESOURCE_ERROR (not started). */
SABLO_API int Sablo_Device_Listen_On_LAN(const char* udid, const char* password, const char* name,
                                         unsigned int timeout_ms);
/* The size sent, SABLO_ER_TCP_CONNECTION_NOT_CREATE, SABLO_ER_INVALID_ARG, SABLO_ER_SOCKET_ERROR,
 * SABLO_ER_MESSAGE_CHECK_FAIL (a size the type does not allow). */
SABLO_API int Sablo_Send_IOCtrl_On_LAN(unsigned int type, const void* payload, unsigned int size);
/* The next message's size (and *type); without a buffer the message stays queued. Messages of
 * more than 4,092 payload bytes are refused by the receiver (the connection is dropped).
 * SABLO_ER_TCP_CONNECTION_NOT_CREATE, SABLO_ER_INVALID_ARG, SABLO_ER_EXCEED_BUFFER_SIZE (kept
 * queued), SABLO_ER_SOCKET_ERROR, SABLO_ER_TIMEOUT. */
SABLO_API int Sablo_Recv_IOCtrl_From_LAN(unsigned int* type, void* buffer, unsigned int buffer_size,
                                         unsigned int timeout_ms);
SABLO_API void Sablo_WiFi_Setup_Stop_On_LAN(void);

/* Sends `packet` on the datagram connection `conn` to `port` (host order) at the directed
 * broadcast address of every local IPv4 network: each interface whose address is not 0 and whose
 * netmask is not 255.255.255.255 (with SABLO_LAN_INTERFACES set in the environment, only the
 * interfaces it names, comma-separated). 0, SABLO_ER_INVALID_ARG, or SABLO_ER_SOCKET_ERROR when a
 * send failed (the others are still made). */
SABLO_API int SabloBroadcastMessageByNetmask(TConnection* conn, const unsigned char* packet, size_t len,
                                             uint16_t port);

#ifdef __cplusplus
}
#endif

#endif
