/* Reliable data channels on a peer-to-peer session (the RDT_* functions of libPELXAPIs).
 *
 * Both ends create the channel with the same channel number (0..31) on the same session; a
 * create returns once the peer has created it too, or on time-out. Bytes written at one end are
 * read at the other in order, without loss or duplication, in reads of any size. The framing on
 * the wire and the flow control (a window of unacknowledged bytes) are described in PELXAPIs.h.
 * Results are 0 or a count / channel id on success and a negative RDT_ER_* code on failure. */
#ifndef RDT_APIS_H
#define RDT_APIS_H

#include "PELXAPIs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RDT_MAX_CHANNELS 32          /* channel numbers on one session */
#define RDT_MAX_IDS 256              /* reliable channels open at once in a process */
#define RDT_WINDOW (256u * 1024u)    /* unacknowledged bytes a writer may have on the wire */
#define RDT_MAX_SEND_QUEUE (8u * 1024u * 1024u) /* RDT_Write waits above this many queued bytes */
#define RDT_MAX_KEY_LEN 64
#define RDT_PRIVATE_ACCESS 0x52445431u /* access value of RDT_Private_Status_Check ("RDT1") */

#define RDT_ER_NoERROR 0
#define RDT_ER_NOT_INITIALIZED (-10000)
#define RDT_ER_ALREADY_INITIALIZED (-10001)
#define RDT_ER_EXCEED_MAX_CHANNEL (-10002)
#define RDT_ER_MEM_INSUFF (-10003)
#define RDT_ER_FAIL_CREATE_THREAD (-10004)
#define RDT_ER_INVALID_ARG (-10005)
#define RDT_ER_SESSION_CLOSED (-10006)      /* the session under the channel is gone */
#define RDT_ER_TIMEOUT (-10007)
#define RDT_ER_INVALID_RDT_ID (-10008)
#define RDT_ER_RCV_DATA_END (-10009)        /* the peer destroyed the channel; all data read */
#define RDT_ER_REMOTE_ABORT (-10010)
#define RDT_ER_LOCAL_ABORT (-10011)
#define RDT_ER_CHANNEL_OCCUPIED (-10012)    /* the channel number is in use on this session */
#define RDT_ER_NO_PERMISSION (-10013)       /* wrong access value, or the peer refused the key */
#define RDT_ER_LOCAL_EXIT (-10015)          /* RDT_Create_Exit ended the create */
#define RDT_ER_REMOTE_EXIT (-10016)

/* Status of one reliable channel. mode: 0 LAN, 1 peer-to-peer, 2 relayed. */
typedef struct st_RDT_Status {
    uint16_t timeout;
    uint16_t timeoutThreshold;
    uint32_t bufSizeInSendQueue;    /* bytes written and not yet acknowledged by the peer */
    uint32_t bufSizeInRecvQueue;    /* bytes received and not yet read */
    int32_t mode;
    uint32_t reserved[4];
} st_RDT_Status;

/* Key context of the keyed forms: the shared key both ends must present (at most 64 bytes). */
typedef struct st_RDT_KeyContext {
    const char* key;
} st_RDT_KeyContext;

PELX_API int RDT_Initialize(void);
PELX_API int RDT_DeInitialize(void);
PELX_API int RDT_Create(int sid, int timeoutMs, int channel);
/* Keyed forms: the client presents its key, the server refuses any key but its context's. */
PELX_API int RDT_Server_Create(int sid, int channel, const st_RDT_KeyContext* ctx, void* arg,
                               int timeoutMs);
PELX_API int RDT_Client_Create(int sid, int channel, const st_RDT_KeyContext* ctx,
                               const char* key, int timeoutMs);
/* Ends a pending create on that session and channel (it returns RDT_ER_LOCAL_EXIT). */
PELX_API int RDT_Create_Exit(int sid, int channel);
/* Waits up to timeoutMs for data; the number of bytes read (1..size), RDT_ER_TIMEOUT, or the
 * reason the channel ended once every received byte has been read. */
PELX_API int RDT_Read(int rdtId, char* buf, int size, int timeoutMs);
/* Queues all size bytes as one unit (concurrent writes never interleave); size or a code. */
PELX_API int RDT_Write(int rdtId, const char* buf, int size);
PELX_API int RDT_Status_Check(int rdtId, st_RDT_Status* status);
PELX_API int RDT_Private_Status_Check(int rdtId, uint32_t access, st_RDT_Status* status);
/* Abort: drops what is queued and ends the channel at once. Destroy: sends what is queued first
 * (waiting up to 5 s), then ends it. Both free the id. */
PELX_API int RDT_Abort(int rdtId);
PELX_API int RDT_Destroy(int rdtId);

#ifdef __cplusplus
}
#endif

#endif
