/* Peer-to-peer connection library (libPELXAPIs): sessions between a device and its clients.
 *
 * Our own implementation of the SDK's connection library. Every function is a plain C function;
 * results are 0 (or a session number) on success and a negative PELX_ER_* code on failure.
 *
 * Rendezvous
 * ----------
 * A relay service (tools/sandbox/relay) stands for the SDK's servers. Its address comes from
 * PELX_Set_Relay_Address() or the environment variable PELX_RELAY ("host:port", default
 * "127.0.0.1:21047"). The relay speaks newline-terminated text lines, at most 255 bytes each:
 *
 *   device  -> relay   "REG <udid> <lan-port>"      keeps this connection as its control line
 *   relay   -> device  "OK" | "ERR <code>"
 *   relay   -> device  "CALL <ticket>"              a client asked for a relayed session
 *   device  -> relay   "ACCEPT <ticket>"            on a new connection; then raw bytes follow
 *   client  -> relay   "FIND <udid>"
 *   relay   -> client  "AT <ip> <port>" | "ERR <code>"   the device's LAN address as the relay
 *                                                   saw it, and the port it listens on
 *   client  -> relay   "RELAY <udid>"               on a new connection
 *   relay   -> client  "OK" (spliced: raw bytes follow) | "ERR <code>"
 *
 * After PELX_Device_Login() the device listens on a TCP port of its own (PELX_LAN_PORT, default
 * 0 = any free port, on PELX_LAN_ADDR, default 0.0.0.0) and registers that port with the relay.
 * A client asks the relay where the device is and connects straight to that address (mode 2,
 * "LAN") when it answers within one second; otherwise (or with PELX_DIRECT=0 on the client) it asks
 * the relay for a relayed session (mode 1, "RLY"). The relay splices the two TCP streams.
 *
 * Session wire format (the same over a direct or a relayed stream)
 * -----------------------------------------------------------------
 * Greeting, client first: magic "PLX1", version (u32), UDID length (u8, 1..64), UDID.
 * Answer: magic "PLX1", result (i32): the device's session number, or a negative PELX_ER_* code
 * after which the device closes the stream.
 * Then both ends send frames. All integers are little-endian.
 *
 *   offset 0  u8   type
 *   offset 1  u8   channel (0..31; 0 for session control frames)
 *   offset 2  u16  zero
 *   offset 4  u32  payload length, at most PELX_MAX_FRAME_PAYLOAD (a larger one ends the session)
 *   offset 8       payload
 *
 *   type 1  PING       none; sent every second by both ends (a peer silent for 6 s is gone)
 *   type 2  CLOSE      none; the peer closes the session
 *   type 3  RDT_OPEN   optional key (<= 64 bytes): the sender created the reliable channel
 *   type 4  RDT_DATA   bytes of the reliable channel, at most 16 KiB per frame
 *   type 5  RDT_ACK    u32: bytes the receiving application has read since the last ACK
 *   type 6  RDT_CLOSE  u8 reason: 0 destroy (after the last data), 1 abort, 2 key refused
 *
 * Reliable channels (RDT_*) ride on the session's ordered TCP stream. A writer may have at most
 * RDT_WINDOW bytes unacknowledged on the wire; the rest waits in its send queue, which
 * RDT_Status_Check reports. RDT_Write blocks while the send queue holds RDT_MAX_SEND_QUEUE bytes
 * or more. A reader that does not read stops the writer: the receive queue never exceeds the
 * window (a peer that overruns it ends the session).
 */
#ifndef PELX_APIS_H
#define PELX_APIS_H

#include <stddef.h>
#include <stdint.h>

#if defined(PELX_BUILD)
#define PELX_API __attribute__((visibility("default")))
#else
#define PELX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define PELX_VERSION 0x04030601u
#define PELX_MAX_SESSIONS 128       /* hard upper bound of PELX_Set_Max_Session_Number */
#define PELX_MAX_UDID_LEN 64
#define PELX_MAX_FRAME_PAYLOAD 65536u
#define PELX_DEFAULT_RELAY "127.0.0.1:21047"

/* Result codes (those of the listen-error explanations where one fits). */
#define PELX_ER_NoERROR 0
#define PELX_ER_SERVER_NOT_RESPONSE (-1)        /* the relay cannot be reached */
#define PELX_ER_FAIL_RESOLVE_HOSTNAME (-2)
#define PELX_ER_ALREADY_INITIALIZED (-3)
#define PELX_ER_FAIL_CREATE_MUTEX (-4)
#define PELX_ER_FAIL_CREATE_THREAD (-5)
#define PELX_ER_INVALID_ARG (-7)
#define PELX_ER_ALREADY_LOGGED_IN (-11)
#define PELX_ER_NOT_INITIALIZED (-12)
#define PELX_ER_TIMEOUT (-13)                   /* a listen ended without a session */
#define PELX_ER_INVALID_SID (-14)
#define PELX_ER_EXCEED_MAX_SESSION (-18)
#define PELX_ER_CAN_NOT_FIND_DEVICE (-19)       /* no device with that UDID is registered */
#define PELX_ER_SESSION_CLOSE_BY_REMOTE (-22)
#define PELX_ER_REMOTE_TIMEOUT_DISCONNECT (-23) /* the peer fell silent */
#define PELX_ER_DEVICE_NOT_LISTENING (-24)
#define PELX_ER_NETWORK_UNREACHABLE (-41)
#define PELX_ER_FAIL_SETUP_RELAY (-42)          /* neither direct nor relayed connection worked */
#define PELX_ER_NOT_SUPPORTED (-46)             /* a form this build cannot serve */
#define PELX_ER_CONNECT_STOPPED (-90)           /* PELX_Connect_Stop_BySID ended the connection */

/* Connection modes in the session information. */
#define PELX_MODE_P2P 0
#define PELX_MODE_RLY 1
#define PELX_MODE_LAN 2

/* Session information, record size 156 in its first member. */
typedef struct st_PELXSessionInfoEx {
    uint32_t size;          /* set to sizeof(st_PELXSessionInfoEx) by the caller */
    char remoteIp[48];      /* the peer's address as this end sees it (zero-terminated) */
    uint16_t remotePort;
    uint8_t mode;           /* PELX_MODE_* */
    uint8_t isDevice;       /* 1 on the device's end of the session */
    uint8_t natType;        /* 0: no NAT seen (always, in this build) */
    uint8_t isSecure;       /* 0: the stream is not encrypted */
    uint16_t reserved0;
    uint32_t version;       /* the peer's library version */
    uint16_t vendorId, productId, groupId, reserved1;
    uint32_t ageSeconds;    /* seconds since the session was set up */
    char udid[80];          /* the device's UDID (zero-terminated) */
} st_PELXSessionInfoEx;

/* Log attributes: the log file's path; the other members are ignored by this build. */
typedef struct st_PELXLogAttr {
    const char* path;
    unsigned level;
    unsigned file_max_size;
    unsigned file_max_count;
} st_PELXLogAttr;

/* Called once when a session's status changes (the peer closed it or fell silent); status is the
 * negative code PELX_Session_Check_Ex would now return. Runs on the session's reader thread. */
typedef void (*PELXSessionStatusFn)(int sid, int status, void* arg);

/* Resolves the UDID of a device object of the connectivity library for the *_By_Sablo forms. */
typedef int (*PELXDeviceUdidFn)(void* device, char* udid, size_t size);
/* Resolves the UDID of the device that a client object of the connectivity library's app-side
 * role stands for (given the access token and realm it connects with), for
 * PELX_Client_Connect_By_Sablo. 0 with the UDID written, else non-zero. */
typedef int (*PELXClientUdidFn)(void* client, const char* token, const char* realm, char* udid, size_t size);

PELX_API unsigned PELX_Get_Version(void);
PELX_API const char* PELX_Get_Version_String(void);
PELX_API int PELX_Set_Log_Attr(const st_PELXLogAttr* attr);

/* Relay address "host:port" (overrides PELX_RELAY); NULL goes back to the environment. */
PELX_API int PELX_Set_Relay_Address(const char* hostPort);
PELX_API int PELX_Set_Device_Udid_Resolver(PELXDeviceUdidFn fn);
PELX_API int PELX_Set_Client_Udid_Resolver(PELXClientUdidFn fn);

/* Sessions 0 .. n-1 (1 <= n <= PELX_MAX_SESSIONS; default 10). Before PELX_Initialize2. */
PELX_API int PELX_Set_Max_Session_Number(int n);
/* udpPort is accepted for compatibility and ignored. −3 when initialised already. */
PELX_API int PELX_Initialize2(int udpPort);
/* Closes every session, logs the device out. */
PELX_API int PELX_DeInitialize(void);

/* Device role. Login registers the UDID with the relay and opens the LAN port. */
PELX_API int PELX_Device_Login(const char* udid);
PELX_API int PELX_Device_Login_By_Sablo(void* device);
/* Waits up to timeoutMs (0: without end) for a new session; its number, or −13 on time-out, or
 * −18 when a peer arrived while every session number was in use. */
PELX_API int PELX_Listen(unsigned timeoutMs);
PELX_API int PELX_Device_Listen_By_Sablo(void* device, unsigned timeoutMs);
/* Ends a pending PELX_Listen (it returns −13). */
PELX_API int PELX_Listen_Exit(void);

/* Client role. */
PELX_API int PELX_Get_SessionID(void);
PELX_API int PELX_Connect_ByUID(const char* udid);
PELX_API int PELX_Connect_ByUID_Parallel(const char* udid, int sid);
PELX_API int PELX_Connect_Stop_BySID(int sid);
/* The device the client object stands for, as the resolver registered with
 * PELX_Set_Client_Udid_Resolver names it, reached as by PELX_Connect_ByUID: the session number,
 * or a code (−46 without a resolver or when it names no device). */
PELX_API int PELX_Client_Connect_By_Sablo(void* client, const char* token, const char* realm);
/* Ends a PELX_Client_Connect_By_Sablo of the client object in progress (it returns −90); 0, or
 * −46 when no connection of that object is being made. */
PELX_API int PELX_Client_Connect_Stop_By_Sablo(void* client);

/* Both roles. Check: 0 while alive, −22 closed by the peer, −23 the peer fell silent, −14 no
 * such session. */
PELX_API int PELX_Session_Check_Ex(int sid, st_PELXSessionInfoEx* info);
PELX_API int PELX_Check_Session_Status(int sid);
PELX_API int PELX_Session_CheckCb(int sid, PELXSessionStatusFn fn, void* arg);
PELX_API int PELX_Session_Close(int sid);

#ifdef __cplusplus
}
#endif

#endif
