// Mutex-and-condition helpers; the sender thread sleeps on one of them.
#include <ctime>

#include "P2PTunnelCondition.h"

extern "C" {

// Returns 1 when the mutex cannot be set up; otherwise it returns the pthread_cond_init result, so
// 0 means both parts are ready.
TUNNEL_API int PELX_Condition_Initialize(PELX_Condition* c) {
    if (pthread_mutex_init(&c->mutex, nullptr) != 0) return 1;
    return pthread_cond_init(&c->cond, nullptr);
}

TUNNEL_API int PELX_Condition_Deinitialize(PELX_Condition* c) {
    if (pthread_mutex_destroy(&c->mutex) != 0) return 1;
    return pthread_cond_destroy(&c->cond);
}

TUNNEL_API int PELX_Condition_Lock(PELX_Condition* c) { return pthread_mutex_lock(&c->mutex); }
TUNNEL_API int PELX_Condition_Unlock(PELX_Condition* c) { return pthread_mutex_unlock(&c->mutex); }
TUNNEL_API int PELX_Condition_Trylock(PELX_Condition* c) { return pthread_mutex_trylock(&c->mutex); }
// The caller must hold the mutex through PELX_Condition_Lock, as with any pthread condition wait;
// the mutex is released while sleeping and held again on return.
TUNNEL_API int PELX_Condition_Wait(PELX_Condition* c) { return pthread_cond_wait(&c->cond, &c->mutex); }

TUNNEL_API int PELX_Condition_TimedWait(PELX_Condition* c, unsigned int ms) {
    timespec until{};
    // The deadline is absolute on CLOCK_REALTIME, the default clock of a condition made with null
    // attributes. Example: tv_nsec 900000000 plus 250 ms gives 1150000000, which the carry turns
    // into one more second and 150000000.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += long(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&c->cond, &c->mutex, &until);
}

TUNNEL_API int PELX_Condition_Signal(PELX_Condition* c) { return pthread_cond_signal(&c->cond); }
TUNNEL_API int PELX_Condition_Broadcast(PELX_Condition* c) { return pthread_cond_broadcast(&c->cond); }

}  // extern "C"
