// The Wi-Fi-setup local channel: encrypted datagrams on UDP 30154 through which an app finds the
// device and asks for a TCP connection, and the password-protected TCP connection carrying IOCtrl
// messages. One channel per process, with a connection manager of its own.
#ifndef SABLO_WIFI_SETUP_H
#define SABLO_WIFI_SETUP_H

#include "yotra_conn.h"

#include <stddef.h>
#include <stdint.h>

#define SABLO_WIFI_UDP_PORT 30154
#define SABLO_WIFI_MAX_DATAGRAM 1024
#define SABLO_WIFI_HEADER_SIZE 16
#define SABLO_WIFI_IOCTRL_BUFFER 4096
#define SABLO_WIFI_IOCTRL_MAX_PAYLOAD (SABLO_WIFI_IOCTRL_BUFFER - 4)
// Received IOCtrl messages waiting for the host; more are dropped until it takes some.
#define SABLO_WIFI_MAX_QUEUED 64
// After a wrong password an address is ignored for 1 s, doubling with each further wrong one up
// to 64 s; a right password clears it. At most this many addresses are remembered.
#define SABLO_WIFI_BACKOFF_FIRST_MS 1000u
#define SABLO_WIFI_BACKOFF_MAX_MS 64000u
#define SABLO_WIFI_BACKOFF_ADDRESSES 64

enum {
    SABLO_WIFI_SEARCH_REQ = 2,
    SABLO_WIFI_SEARCH_RESP = 3,
    SABLO_WIFI_TCP_REQ = 4,
    SABLO_WIFI_TCP_RESP = 5,
};
enum {
    SABLO_WIFI_IDLE = 0,
    SABLO_WIFI_LISTENING = 1,
    SABLO_WIFI_CONNECTED = 2,
    SABLO_WIFI_TCP_FAILED = 3,
    SABLO_WIFI_STOPPED = 4,
    SABLO_WIFI_UDP_FAILED = 5,
};

// The datagram port the device binds (SABLO_WIFI_UDP_PORT; tests may choose 0 = any) and the one
// it got.
void SabloWifiSetDevicePort(uint16_t port);
uint16_t SabloWifiBoundPort(void);
int SabloWifiState(void);
// One encrypted datagram received (manager's thread): decrypted, checked and handled.
void SabloWifiHandleDatagram(const char* ip, uint16_t port, const unsigned char* data, size_t len);
// Bytes of the channel's TCP connection: IOCtrl reassembly. 0, or -1 when the stream is broken
// (a message size of 0 or above SABLO_WIFI_IOCTRL_MAX_PAYLOAD): the connection is then dropped.
int SabloWifiIoctrlReceive(const unsigned char* data, size_t len);
// Whether a payload size is allowed for an IOCtrl type.
bool SabloWifiIoctrlSizeAllowed(unsigned type, unsigned size);

#endif
