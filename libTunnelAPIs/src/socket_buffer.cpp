// The growable ring of bytes that holds data for a local socket until it takes it.
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "SocketBuffer.h"

extern "C" {

TUNNEL_API int SocketBuffer_Initialize(SocketBuffer* b, uint64_t capacity) {
    // Capacities below 16 are raised to 16. The call returns 1 on success; on allocation failure
    // it returns 0 and leaves the capacity at 0.
    if (capacity < 16) capacity = 16;
    b->data = static_cast<char*>(std::malloc(capacity));
    b->size = 0;
    b->head = 0;
    b->capacity = b->data != nullptr ? capacity : 0;
    return b->data != nullptr ? 1 : 0;
}

TUNNEL_API void SocketBuffer_Deinitialize(SocketBuffer* b) {
    std::free(b->data);
    b->data = nullptr;
    b->size = 0;
    b->capacity = 0;
    b->head = 0;
}

TUNNEL_API void SocketBuffer_Clear(SocketBuffer* b) {
    // An uninitialized buffer is left as is; otherwise the bytes are dropped and the storage kept.
    if (b->data == nullptr) return;
    b->size = 0;
    b->head = 0;
}

TUNNEL_API uint64_t SocketBuffer_Size(const SocketBuffer* b) { return b->size; }
TUNNEL_API uint64_t SocketBuffer_Capacity(const SocketBuffer* b) { return b->capacity; }

// Returns -1 before initialization, 0 when the capacity is already enough, and 1 when the capacity
// cap is hit or realloc fails; in those cases the old block and contents are unchanged. The
// capacity doubles until it covers needed, so 16 with 100 needed grows to 128.
TUNNEL_API int SocketBuffer_Reserve(SocketBuffer* b, uint64_t needed) {
    if (b->data == nullptr) return -1;
    if (needed <= b->capacity) return 0;
    uint64_t capacity = b->capacity;
    while (capacity < needed) {
        if (capacity > (UINT32_MAX / 2)) return 1;  // head is 32-bit: the ring stays below 4 GiB
        capacity *= 2;
    }
    char* grown = static_cast<char*>(std::realloc(b->data, capacity));
    if (grown == nullptr) return 1;
    uint64_t growth = capacity - b->capacity;
    // Example: capacity 16, head 12, size 8 holds bytes 12..15 then 0..3. Growing to 32 gives
    // growth 16, moves the four bytes at 12 to 28 and sets head to 28, so the data reads 28..31
    // then 0..3 in the same order.
    if (b->head + b->size > b->capacity) {
        // The held bytes wrap: move the part from head to the old end to the new end.
        uint64_t tail = b->capacity - b->head;
        std::memmove(grown + b->head + growth, grown + b->head, tail);
        b->head += static_cast<uint32_t>(growth);
    }
    b->data = grown;
    b->capacity = capacity;
    return 0;
}

TUNNEL_API int SocketBuffer_Push(SocketBuffer* b, const void* bytes, uint64_t n) {
    int rc = SocketBuffer_Reserve(b, b->size + n);
    if (rc != 0) return rc;
    // Example: capacity 16, head 12, size 2, n 6 gives at 14 and first 2. Two bytes go to 14..15
    // and the other four to 0..3.
    uint64_t at = (b->head + b->size) % b->capacity;
    uint64_t first = n < b->capacity - at ? n : b->capacity - at;
    std::memcpy(b->data + at, bytes, first);
    std::memcpy(b->data, static_cast<const char*>(bytes) + first, n - first);
    b->size += n;
    return 0;
}

TUNNEL_API void SocketBuffer_Pop(SocketBuffer* b, uint64_t n) {
    // Popping everything resets head to 0, so later pushes start contiguous.
    if (n >= b->size) {
        b->size = 0;
        b->head = 0;
        return;
    }
    b->size -= n;
    b->head = static_cast<uint32_t>((b->head + n) % b->capacity);
}

// Sends without blocking or raising SIGPIPE. It sends the contiguous run from head first, then the
// wrapped run from 0 only when the first was sent in full. A negative first send returns that
// result and leaves the bytes in place. A failed second send is ignored, and only the bytes
// actually sent are popped and returned.
TUNNEL_API int64_t SocketBuffer_Send(SocketBuffer* b, int fd) {
    if (b->data == nullptr) return -1;
    if (b->size == 0) return 0;
    uint64_t first = b->size < b->capacity - b->head ? b->size : b->capacity - b->head;
    ssize_t sent = send(fd, b->data + b->head, first, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) return sent;
    int64_t total = sent;
    if (uint64_t(sent) == first && first < b->size) {
        ssize_t more = send(fd, b->data, b->size - first, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (more > 0) total += more;
    }
    SocketBuffer_Pop(b, uint64_t(total));
    return total;
}

}  // extern "C"
