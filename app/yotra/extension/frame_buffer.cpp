// The ring lives in static storage (about 10 MiB, reserved at load); every access to the slots,
// both indexes and the count happens under frameLock.
#include "frame_buffer.h"

#include <pthread.h>

#include <atomic>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

namespace {

// One fixed slot holding a whole frame of up to MAX_FRAME_SIZE bytes; filled is set by a push and
// cleared by a take.
struct FrameSlot {
    uint8_t data[MAX_FRAME_SIZE];
    int32_t size;
    int32_t filled;
};

FrameSlot frameSlots[FRAME_SLOTS];
// writeIndex is the next slot to fill, readIndex is the oldest unread frame, and frameCount runs
// from 0 to FRAME_SLOTS.
int32_t writeIndex = 0;
int32_t readIndex = 0;
int32_t frameCount = 0;
pthread_mutex_t frameLock = PTHREAD_MUTEX_INITIALIZER;
// Read without the lock at the top of push and take; written under it.
std::atomic<int32_t> bufferReady{0};

// The caller holds frameLock; every slot's bytes are zeroed.
void ResetRingLocked() {
    for (auto& slot : frameSlots) {
        memset(slot.data, 0, sizeof slot.data);
        slot.size = 0;
        slot.filled = 0;
    }
    writeIndex = 0;
    readIndex = 0;
    frameCount = 0;
}

} // namespace

extern "C" void InitFrameBuffer_Agent(void) {
    printf("%s: initializing frame buffer\n", __func__);
    pthread_mutex_lock(&frameLock);
    ResetRingLocked();
    bufferReady = 1;
    pthread_mutex_unlock(&frameLock);
    printf("%s: frame buffer initialized\n", __func__);
    fflush(stdout);
}

extern "C" void CleanupFrameBuffer_Agent(void) {
    printf("%s: cleaning up frame buffer\n", __func__);
    pthread_mutex_lock(&frameLock);
    bufferReady = 0;
    ResetRingLocked();
    pthread_mutex_unlock(&frameLock);
    printf("%s: frame buffer cleaned up\n", __func__);
    fflush(stdout);
}

extern "C" int PushMJPEGFrame_Agent(const uint8_t* data, int32_t size) {
    // Quick check without the lock; bufferReady is checked again under the lock.
    int32_t ready = bufferReady;
    if (ready == 0 || data == nullptr || size <= 0 || size > MAX_FRAME_SIZE) {
        printf("%s: invalid parameters (initialized=%d, size=%d)\n", __func__, ready, size);
        fflush(stdout);
        return -1;
    }
    pthread_mutex_lock(&frameLock);
    if (bufferReady == 0) { // cleaned up while this push waited for the lock
        pthread_mutex_unlock(&frameLock);
        return -1;
    }
    // When the ring is full, the oldest frame is dropped by moving readIndex, so a push never
    // fails for lack of room. With 3 slots holding A, B and C, pushing D moves the read index to B
    // and D overwrites A.
    if (frameCount > FRAME_SLOTS - 1) {
        readIndex = (readIndex + 1) % FRAME_SLOTS;
        --frameCount;
    }
    FrameSlot& slot = frameSlots[writeIndex];
    memcpy(slot.data, data, size_t(size));
    slot.size = size;
    slot.filled = 1;
    writeIndex = (writeIndex + 1) % FRAME_SLOTS;
    ++frameCount;
    pthread_mutex_unlock(&frameLock);
    return 0;
}

// Returns -1 when the buffer is not ready or is empty, and -2 when dest is too small; in the -2
// case the frame stays queued for a later call.
extern "C" int GetMJPEGFrame_Agent(uint8_t* dest, int32_t capacity, uint32_t* size) {
    if (bufferReady == 0 || capacity <= 0 || dest == nullptr) return -1;
    pthread_mutex_lock(&frameLock);
    if (bufferReady == 0 || frameCount <= 0) {
        pthread_mutex_unlock(&frameLock);
        return -1;
    }
    FrameSlot& slot = frameSlots[readIndex];
    if (capacity < slot.size) {
        pthread_mutex_unlock(&frameLock);
        return -2;
    }
    memcpy(dest, slot.data, size_t(slot.size));
    if (size != nullptr) *size = uint32_t(slot.size);
    slot.filled = 0;
    slot.size = 0;
    readIndex = (readIndex + 1) % FRAME_SLOTS;
    --frameCount;
    pthread_mutex_unlock(&frameLock);
    return 0;
}

extern "C" uint32_t TimeStampMsFrom(uint64_t seconds, uint32_t microseconds) {
    // Milliseconds modulo 2^32, which wraps about every 49.7 days. For example, 5 s and 1500 us
    // give 5001.
    return uint32_t(seconds) * 1000u + microseconds / 1000u;
}

extern "C" uint32_t GetTimeStampMs(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return TimeStampMsFrom(uint64_t(tv.tv_sec), uint32_t(tv.tv_usec));
}
