/* Condition helpers exported by libTunnelAPIs: a mutex followed by a condition variable. */
#ifndef P2P_TUNNEL_CONDITION_H
#define P2P_TUNNEL_CONDITION_H

#include <pthread.h>

#include "P2PTunnelAPIs.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PELX_Condition {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
} PELX_Condition;

/* 1 when the mutex cannot be made (or undone), else the condition's result. */
TUNNEL_API int PELX_Condition_Initialize(PELX_Condition* c);
TUNNEL_API int PELX_Condition_Deinitialize(PELX_Condition* c);
TUNNEL_API int PELX_Condition_Lock(PELX_Condition* c);
TUNNEL_API int PELX_Condition_Unlock(PELX_Condition* c);
TUNNEL_API int PELX_Condition_Trylock(PELX_Condition* c);
TUNNEL_API int PELX_Condition_Wait(PELX_Condition* c);
/* Waits until now (wall clock) plus ms; ETIMEDOUT when that passes. */
TUNNEL_API int PELX_Condition_TimedWait(PELX_Condition* c, unsigned int ms);
TUNNEL_API int PELX_Condition_Signal(PELX_Condition* c);
TUNNEL_API int PELX_Condition_Broadcast(PELX_Condition* c);

#ifdef __cplusplus
}
#endif

#endif
