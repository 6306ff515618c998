// Process-wide state of the library.
#ifndef SABLO_LIBRARY_H
#define SABLO_LIBRARY_H

#include "yotra_conn.h"
#include "yotra_platform.h"

#include <stdint.h>

#define SABLO_LAN_PORT 42137

#define SABLO_STATE_NOT_INITIALIZED 0
#define SABLO_STATE_INITIALIZED 1
#define SABLO_STATE_FAKE_FOR_CREDENTIAL 2

extern volatile uint8_t libraryState;

// The one connection manager of the library (NULL before Sablo_Initialize).
TConnManager* SabloConnManager(void);
// Receive-assembly buffers of bridge connections, keyed by connection.
tlistmap* SabloResponseBuffers(void);
// Waits (at most 2 s) until the manager's thread has finished what it was running.
void SabloManagerBarrier(void);
// Next request serial number (starts at 2: the counter is incremented before it is read).
uint32_t SabloNextRequestSerial(void);

// A receiving connection of the manager: type 0 (stream, listening) or 1 (datagram), bound to
// `port` (host order; 0 = any) on every address. *bound_port receives the bound port (host
// order). 0 or SABLO_ER_RESOURCE_ERROR.
int CreateRecvConnection(int type, int option, uint16_t port, TConnRecvCb recv, void* arg,
                         TConnAcceptCb accept, TConnection** out, uint16_t* bound_port);

// LAN advertisement list (advert.cpp): at most SABLO_ADVERT_MAX_ENTRIES devices; an entry not
// heard for three of its advertisement intervals is dropped.
#define SABLO_ADVERT_MAX_ENTRIES 64
typedef struct {
    char public_udid[64];
    uint32_t last_sec;
    uint32_t last_usec;
    int32_t interval_ms;
    char address[46];
    uint16_t port;
    uint32_t version;
    uint32_t heard_ms;  // library clock when last heard
} AdvertEntry;

int InitSabloDeviceListHandler(void);
// The process's one socket on UDP 42137 (NULL before Sablo_Initialize): it receives
// advertisements and discovery probes and sends the devices' advertisements.
TConnection* SabloAdvertConnection(void);
void DeinitSabloDeviceListHandler(void);
// Copies the entry of an identifier; 0 or SABLO_ER_NO_SUCH_ENTRY.
int SabloAdvertFind(const char* public_udid, AdvertEntry* out);
size_t SabloAdvertCount(void);
size_t SabloAdvertCountOf(const char* public_udid);
void AdvertisementHandler(TConnection* conn, const char* ip, uint16_t port,
                          const unsigned char* data, size_t len, void* arg);

#endif
