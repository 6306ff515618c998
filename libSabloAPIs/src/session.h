// The device's session with the SDK cloud: bridge query and login, packet handling on the bridge
// connection, redirects, connection loss, forwarded requests and their handling, and binding.
#ifndef SABLO_SESSION_H
#define SABLO_SESSION_H

#include "bridge_attr.h"
#include "device_ctx.h"

#include <stdint.h>

#define SABLO_LOGIN_STATE_NONE 0
#define SABLO_LOGIN_STATE_LOGGED_IN 1
#define SABLO_LOGIN_STATE_REJECTED 2
#define SABLO_LOGIN_STATE_LOST 4

#define SABLO_API_VERSION_PATH "/api/v1"
#define SABLO_QUERY_TIMEOUT_MS 10000u
#define SABLO_CONNECT_TIMEOUT_MS 15000u
#define SABLO_LOGIN_WAIT_MS 15000u
#define SABLO_KEEPALIVE_MS 300000u
#define SABLO_LASTWILL_CHECK_MS 5000u
#define SABLO_RELOGIN_MS 40000u
#define SABLO_CURL_RETRY_MS 5000u
#define SABLO_REDIRECT_WAIT_MS 15000u
// Longest wait of a send for the connection manager to take a packet's bytes.
#define SABLO_SEND_WAIT_MS 15000u

// UDID kinds (the rule is in SabloAPIs.h).
int IsUDIDForGateway(const char* udid);
int IsUDIDForMqtt(const char* udid);
// The five-character realm: the UDID's first four characters and its twentieth.
int GetSabloRealmFromUDID(const char* udid, char realm[6]);
// The gateway host of the UDID's realm (*host freed with yotra_platform_free); a failure is logged
// under the caller's name.
int SabloGatewayHostOf(const char* udid, char** host, const char* caller);

// Milliseconds since `since` on the library's 32-bit clock.
uint32_t SabloElapsedMs(uint32_t since);
// Waits `ms` on the library's clock in short real pauses; false when the device is being deleted
// (ctx may be NULL: then only the stop flag, when given, ends it early).
bool SabloWaitMs(device_ctx* ctx, uint32_t ms, volatile int* stop);
// Whether a wait on behalf of the device must end: the caller's stop flag or the device's delete.
bool SabloStopRequested(device_ctx* ctx, volatile int* stop);

// Error bodies of the SDK's services: {"err_code": n} mapped to a result code.
int ParsingServerErrorResponse(const char* text);
// Asks the gateway which bridge (and slave bridge) serves the UDID.
int Sablo_Query_Bridge_Server(bridge_attr* main, bridge_attr* slave, const char* udid,
                              const bridge_err_attr* redirect, unsigned timeout_ms, volatile int* stop,
                              device_ctx* ctx);
int TCPConnectTo(const char* ip, uint16_t port, TConnRecvCb recv, void* recv_arg, TConnOutcomeCb on_ok,
                 TConnOutcomeCb on_fail, void* outcome_arg, TConnection** out, void* psk_ctx);
int ConnectToBridge(bridge_attr* attr, TConnRecvCb recv, void* arg, unsigned timeout_ms, volatile int* stop,
                    device_ctx* ctx);
int SendMsgToBridge(bridge_attr* attr, const unsigned char* packet, size_t len);
int DeviceSendLoginPacket(device_ctx* ctx, int with_last_will);
int Sablo_Device_Login_Inner(device_ctx* ctx);
int Sablo_Device_Send_Login_Redirect(device_ctx* ctx);
void SetDeviceLoginState(device_ctx* ctx, int state);
// Receive callback of bridge connections (the argument is the device).
void OnBridgeServerRecv(TConnection* conn, const char* ip, uint16_t port, const unsigned char* data, size_t len,
                        void* arg);
void DeviceSabloPacketHandler(device_ctx* ctx, uint8_t version, uint8_t type, const unsigned char* payload,
                              uint32_t len, const char* ip, const char* port);

// Forwarded requests (forward.cpp).
// Parses a forward request packet (type 3 or 16) and queues it; `conn` is the local connection
// it came on, or NULL for the bridge. 0, or a negative code when it was dropped.
int SabloQueueForwardRequest(device_ctx* ctx, uint8_t type, const unsigned char* payload, uint32_t len,
                             TConnection* conn);
// Marks every queued bridge request invalid (the bridge connection was lost).
void SabloInvalidateBridgeRequests(device_ctx* ctx);
// One pass of the forward task over a non-empty queue: runs or hands out the head request.
void SabloTakeForwardRequest(device_ctx* ctx);
// Wakes the idle handler threads to look at the device's state (the forward task ends).
void SabloWakeIdleHandlers(device_ctx* ctx);
// Whether the queue holds a request.
bool SabloForwardQueueEmpty(device_ctx* ctx);
// Waits up to `ms` real milliseconds for a queued request or an ended handler thread.
void SabloWaitForWork(device_ctx* ctx, unsigned ms);

// Binding (bind.cpp).
int Sablo_Query_Bind_Server(device_ctx* ctx, const char* udid, unsigned timeout_ms, volatile int* stop);
int Sablo_login_Binding_Server(device_ctx* ctx, const char* pin, const char* psk, unsigned timeout_ms,
                               volatile int* stop);

#endif
