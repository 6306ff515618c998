// The device's local network service: advertisements and discovery on UDP 42137, and one forward
// request per pre-shared-key TCP connection on 42138 (or a port the system chooses).
#ifndef SABLO_LAN_H
#define SABLO_LAN_H

#include "device_ctx.h"

#include <stddef.h>
#include <stdint.h>

#define SABLO_LAN_TCP_PORT 42138
#define SABLO_LAN_ADVERT_INTERVAL_MS 10000u
// A local connection that has not delivered its whole packet this long after it opened is closed.
#define SABLO_LAN_IDLE_MS 10000u
// A local request that got no answer this long after its packet arrived gives up its connection.
#define SABLO_LAN_ANSWER_MS 60000u
// An answered connection is closed by the app; the device closes it this long after the answer.
#define SABLO_LAN_LINGER_MS 2000u
// Local connections open at once per device; more are closed as soon as they are accepted.
#define SABLO_LAN_MAX_CONNECTIONS 16
// Largest payload a local packet may announce.
#define SABLO_LAN_MAX_PAYLOAD (1u << 20)

// Sends a forward response on the local connection it belongs to and marks the request answered.
// 0, or SABLO_ER_SOCKET_ERROR when the connection is gone or does not take the bytes.
int SabloLanSendResponse(device_ctx* ctx, TConnection* conn, const unsigned char* packet, size_t len);

// A datagram on UDP 42137 of type SABLO_LAN_DISCOVERY: handed to every device's LAN task
// (manager's thread). The process owns one socket on that port, so that a unicast probe, which
// Linux hands to one socket of a shared port only, always reaches the devices.
void SabloLanDispatchDiscovery(const char* ip, uint16_t port, const unsigned char* data, size_t len);

// Interfaces the library broadcasts on: every IPv4 interface whose address is not 0 and whose
// netmask is not 255.255.255.255, restricted to the names listed (comma-separated) in the
// environment variable SABLO_LAN_INTERFACES when it is set. Fills up to `max` entries.
int SabloLanInterfaces(yotra_net_if_info* out, int max);

// Per-device state (created by the LAN task, freed with the device).
struct SabloLanState;
void SabloLanFree(device_ctx* ctx);
// Feeds bytes to the device as one local connection would deliver them, `chunk` bytes per read,
// then closes that connection (for fuzzing the local reader without sockets).
int SabloLanFeed(device_ctx* ctx, const unsigned char* data, size_t len, size_t chunk);
// Local connections of the device now open, and the TCP listener's port (0 before it listens).
size_t SabloLanConnectionCount(device_ctx* ctx);
uint16_t SabloLanTcpPort(device_ctx* ctx);
// Advertisements sent by the device so far.
uint32_t SabloLanAdvertCount(device_ctx* ctx);

#endif
