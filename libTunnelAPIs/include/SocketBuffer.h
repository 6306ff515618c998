/* SocketBuffer: a growable ring of bytes queued for a local socket. */
#ifndef SOCKET_BUFFER_H
#define SOCKET_BUFFER_H

#include <stdint.h>

#include "P2PTunnelAPIs.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SocketBuffer {
    uint64_t size;      /* bytes held */
    uint64_t capacity;
    char* data;
    uint32_t head;      /* offset of the first byte */
} SocketBuffer;

/* Capacity at least 16; 1, or 0 when the storage cannot be allocated. */
TUNNEL_API int SocketBuffer_Initialize(SocketBuffer* b, uint64_t capacity);
TUNNEL_API void SocketBuffer_Deinitialize(SocketBuffer* b);
TUNNEL_API void SocketBuffer_Clear(SocketBuffer* b);
TUNNEL_API uint64_t SocketBuffer_Size(const SocketBuffer* b);
TUNNEL_API uint64_t SocketBuffer_Capacity(const SocketBuffer* b);
/* 0; 1 when the storage cannot grow; −1 without storage. */
TUNNEL_API int SocketBuffer_Reserve(SocketBuffer* b, uint64_t needed);
TUNNEL_API int SocketBuffer_Push(SocketBuffer* b, const void* bytes, uint64_t n);
TUNNEL_API void SocketBuffer_Pop(SocketBuffer* b, uint64_t n);
/* Bytes sent, 0 when empty, a negative send result, −1 without storage. */
TUNNEL_API int64_t SocketBuffer_Send(SocketBuffer* b, int fd);

#ifdef __cplusplus
}
#endif

#endif
