/* The frame buffer between the camera-stream reader and the streaming thread: a ring of ten
 * 1 MiB JPEG slots in static storage under one lock. When the producer outruns the consumer the
 * oldest frame is dropped; the consumer always gets the oldest frame held. Nothing is allocated
 * per frame: a push and a take are each one bounded copy. */
#ifndef YOTRA_FRAME_BUFFER_H
#define YOTRA_FRAME_BUFFER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRAME_SLOTS 10
#define MAX_FRAME_SIZE 1048576

/* Empties the ring and makes it ready. A second call empties it again. */
void InitFrameBuffer_Agent(void);
/* Empties the ring and makes it not ready (pushes and takes are refused). */
void CleanupFrameBuffer_Agent(void);
/* Copies a frame of 1..MAX_FRAME_SIZE bytes in. 0 stored; -1 not ready or a bad size. */
int PushMJPEGFrame_Agent(const uint8_t* data, int32_t size);
/* Copies the oldest frame out and removes it. 0 copied (*size set); -1 none (or not ready, or
 * capacity <= 0); -2 the oldest frame does not fit (it stays and is offered again). */
int GetMJPEGFrame_Agent(uint8_t* dest, int32_t capacity, uint32_t* size);
/* Seconds since the epoch * 1000 + microseconds / 1000, in 32-bit arithmetic (wraps). */
uint32_t GetTimeStampMs(void);
/* The same computation on a given time. */
uint32_t TimeStampMsFrom(uint64_t seconds, uint32_t microseconds);

#ifdef __cplusplus
}
#endif

#endif
