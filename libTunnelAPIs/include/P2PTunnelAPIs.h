/* libTunnelAPIs: TCP connections carried over peer-to-peer sessions.
 *
 * Server role (on a device): makes the device reachable, accepts sessions, checks each peer with
 * a login exchange, and connects every tunnelled TCP connection to a port on its own loopback
 * interface. Agent role (the other end): connects to a device, logs in, and maps local TCP ports
 * (or named services) to the device.
 *
 * The library takes the session functions (PELX_*) and the reliable-data functions (RDT_*) of
 * the peer-to-peer connection library from the process that loads it: the initialisers look
 * every one of them up with dlsym(RTLD_DEFAULT, ...), so the host program links (or loads with
 * RTLD_GLOBAL) libPELXAPIs before it initialises this library. When one is missing the
 * initialiser fails with TUNNEL_ER_INITIALIZE_FAIL (−30035).
 *
 * Inside a session every message is a 4-byte header (type, channel, payload length
 * little-endian) and its payload, written with one RDT_Write. A peer's message whose length does
 * not fit its type ends the session. Login request (type 7, the first message on a new channel):
 * agent version (u32), authentication data length (u32, at most 1,000), the data. A request with
 * an empty payload is checked like one carrying empty authentication data; a payload of 1 to 7
 * bytes, or one whose data length disagrees with its size, is rejected as malformed. After a
 * rejection the server ends the session.
 *
 * All operations return a signed 32-bit result: 0 or a session, mapping or channel number on
 * success, a negative TUNNEL_ER_* code on failure. Callbacks run on the library's threads. */
#ifndef P2P_TUNNEL_APIS_H
#define P2P_TUNNEL_APIS_H

#include <stdint.h>

#if defined(TUNNEL_BUILD)
#define TUNNEL_API __attribute__((visibility("default")))
#else
#define TUNNEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TUNNEL_VERSION 0x04030601u
#define TUNNEL_MAX_AUTH_LEN 1000
#define TUNNEL_MAX_MAPPINGS 256
#define TUNNEL_SERVICE_ID_LEN 32

#define TUNNEL_ER_NoERROR 0
#define TUNNEL_ER_NOT_INITIALIZED (-30000)
#define TUNNEL_ER_EXCEED_MAX_SERVICE (-30001)
#define TUNNEL_ER_BIND_LOCAL_SERVICE (-30002)
#define TUNNEL_ER_LISTEN_LOCAL_SERVICE (-30003)
#define TUNNEL_ER_FAIL_CREATE_THREAD (-30004)
#define TUNNEL_ER_DISCONNECTED (-30006)
#define TUNNEL_ER_ALREADY_INITIALIZED (-30007)
#define TUNNEL_ER_AUTH_FAILED (-30008)
#define TUNNEL_ER_INVALID_SID (-30010)
#define TUNNEL_ER_UID_NO_PERMISSION (-30014)
#define TUNNEL_ER_NETWORK_UNREACHABLE (-30017)
#define TUNNEL_ER_EXCEED_MAX_SESSION (-30019)
#define TUNNEL_ER_SERVER_NOT_STARTED (-30020)
#define TUNNEL_ER_INVALID_ARG (-30021)
#define TUNNEL_ER_MEM_INSUFFICIENT (-30022)
#define TUNNEL_ER_NO_SUCH_CONNECTION (-30023)
#define TUNNEL_ER_NO_FREE_SESSION (-30024)
#define TUNNEL_ER_ATTACH_MODE (-30026)
#define TUNNEL_ER_REMOTE_PORT_MISMATCH (-30027)
#define TUNNEL_ER_TIMEOUT (-30030)
#define TUNNEL_ER_REMOTE_CLOSED (-30031)
#define TUNNEL_ER_REMOTE_TIMEOUT (-30032)
#define TUNNEL_ER_REMOTE_REFUSED (-30033)
#define TUNNEL_ER_VERIFY_BUSY (-30034)
#define TUNNEL_ER_INITIALIZE_FAIL (-30035)
#define TUNNEL_ER_LISTEN_ABORTED (-30037)

/* What a login check and the extended login notice are given. The data is a copy, freed after
 * the call. */
typedef struct sP2PTunnelSessionInfo {
    int nSID;
    unsigned char nMode;          /* 0 peer-to-peer, 1 relayed, 2 local network */
    unsigned char nNatType;
    unsigned short nRemotePort;
    char szRemoteIP[48];
    unsigned int nP2PVersion;     /* the peer's connection-library version */
    unsigned int nAgentVersion;   /* the version word of the login request */
    unsigned int nAuthDataLen;
    const void* pAuthData;        /* nAuthDataLen bytes (may be NULL when 0) */
} sP2PTunnelSessionInfo;

/* Login check: a negative result rejects the login with that result, any other passes. */
typedef int (*tunnelSessionInfoCB)(const sP2PTunnelSessionInfo* info, void* arg);
/* Extended login notice: told of every login; its result does not decide. */
typedef int (*tunnelSessionInfoExCB)(const sP2PTunnelSessionInfo* info, void* arg);
/* Session status: nErrorCode −30006 when a session's status changed. */
typedef void (*tunnelStatusCB)(int nErrorCode, int nSID, void* arg);
/* Port check: a negative result refuses the port. */
typedef int (*tunnelPortVerifyCB)(int nPort, void* arg);
/* Service check: the port to connect the service to, 0 to refuse it. */
typedef int (*tunnelServiceVerifyCB)(const char* serviceId, void* arg);

/* Server role. */
TUNNEL_API int P2PTunnelServerInitialize2(unsigned int nMaxAgentConnection, int nLanDirect);
TUNNEL_API int P2PTunnelServerInitialize(unsigned int nMaxAgentConnection);
TUNNEL_API int P2PTunnelServerDeInitialize(void);
TUNNEL_API int P2PTunnelServer_Start(const char* szUID);
/* keyCtx: the reliable-channel key context (st_RDT_KeyContext of RDTAPIs.h). */
TUNNEL_API int P2PTunnelServer_Start_Ex(const char* szUID, const void* keyCtx,
                                        tunnelSessionInfoExCB cb, void* arg);
TUNNEL_API int P2PTunnelServer_Start_By_Sablo(void* device, tunnelSessionInfoExCB cb, void* arg);
TUNNEL_API int P2PTunnelServer_Listen(int nSID, int nChannel);
TUNNEL_API int P2PTunnelServer_Listen_Abort(int nSID, int nChannel);
TUNNEL_API int P2PTunnelServer_Stop(void);
TUNNEL_API int P2PTunnelServer_Disconnect(int nSID);
TUNNEL_API int P2PTunnelServer_GetStatus(tunnelStatusCB cb, void* arg);
TUNNEL_API int P2PTunnelServer_GetSessionInfo(tunnelSessionInfoCB cb, void* arg);
TUNNEL_API int P2PTunnelServer_Register_Port_Verify(tunnelPortVerifyCB cb, void* arg);
TUNNEL_API int P2PTunnelServer_Register_Service_Verify(tunnelServiceVerifyCB cb, void* arg);

/* Agent role. */
TUNNEL_API int P2PTunnelAgentInitialize2(unsigned int nMaxConnection, int nLanDirect);
TUNNEL_API int P2PTunnelAgentInitialize(unsigned int nMaxConnection);
TUNNEL_API int P2PTunnelAgentDeInitialize(void);
/* Session number, or a code; *pnErrFromDevice (may be NULL) gets the login answer's result. */
TUNNEL_API int P2PTunnelAgent_Connect(const char* szUID, const void* authData, int nAuthDataLen,
                                      int* pnErrFromDevice);
TUNNEL_API int P2PTunnelAgent_Connect_Ex(const char* szUID, const void* keyCtx, const char* key);
TUNNEL_API int P2PTunnelAgent_Connect_By_Sablo(void* client, const char* token, const char* realm,
                                               unsigned int nTimeoutMs);
TUNNEL_API int P2PTunnelAgent_Connect_Parallel(const char* szUID, int nSID, const void* authData,
                                               int nAuthDataLen, int* pnErrFromDevice);
TUNNEL_API int P2PTunnelAgent_Connect_Parallel_Ex(const char* szUID, int nSID, const void* keyCtx,
                                                  const char* key);
TUNNEL_API int P2PTunnelAgent_Attach_Connect(int nSID, int nChannel, const void* authData,
                                             int nAuthDataLen, int* pnErrFromDevice);
TUNNEL_API int P2PTunnelAgent_Attach_Connect_Ex(int nSID, int nChannel, const void* keyCtx,
                                                const char* key);
TUNNEL_API int P2PTunnelAgent_Connect_Stop(const char* szUID);
TUNNEL_API int P2PTunnelAgent_Connect_Stop_Parallel(const char* szUID, int nSID);
TUNNEL_API int P2PTunnelAgent_Connect_Stop_By_Sablo(void* client);
TUNNEL_API int P2PTunnelAgent_Attach_Connect_Stop(int nSID, int nChannel);
TUNNEL_API int P2PTunnelAgent_GetFreeSession(void);
TUNNEL_API int P2PTunnelAgent_Disconnect(int nSID);
TUNNEL_API int P2PTunnelAgent_Abort(int nSID);
TUNNEL_API int P2PTunnelAgent_GetStatus(tunnelStatusCB cb, void* arg);
/* Mapping number, or a code. */
TUNNEL_API int P2PTunnelAgent_PortMapping(int nSID, unsigned short nLocalPort,
                                          unsigned short nRemotePort);
TUNNEL_API int P2PTunnelAgent_ServiceMapping(int nSID, unsigned short nLocalPort,
                                             const char* serviceId);
TUNNEL_API void P2PTunnelAgent_StopPortMapping(unsigned int nMapping);
TUNNEL_API void P2PTunnelAgent_StopServiceMapping(unsigned int nMapping);
TUNNEL_API void P2PTunnelAgent_StopPortMapping_byIndexArray(const unsigned int* indexes,
                                                           unsigned int count);

/* Both roles. */
TUNNEL_API int P2PTunnel_SetBufSize(int nSID, int nPauseThreshold);
TUNNEL_API int P2PTunnel_LastIOTime(int nSID);
TUNNEL_API void P2PTunnel_SetTcpRecvBufSize(unsigned int nSize);
TUNNEL_API int P2PTunnelSetConnectionOption(unsigned int nAttachMode);
/* Log attributes: a YOTRA_LOG_ATTR of the utility library (path, level, file size). */
TUNNEL_API int P2PTunnel_Set_Log_Attr(const void* attr);
TUNNEL_API int P2PTunnelAgent_Set_Log_Path(const char* path, int nMaxSize);
TUNNEL_API int P2PTunnel_Version(void);
TUNNEL_API const char* P2PTunnel_Version_String(void);

#ifdef __cplusplus
}
#endif

#include "P2PTunnelCondition.h"
#include "SocketBuffer.h"

#endif
