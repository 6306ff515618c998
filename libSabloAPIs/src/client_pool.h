// The pool of app-side client contexts: only its set-up and tear-down live here; the app-side
// interfaces that fill it come later.
#ifndef SABLO_CLIENT_POOL_H
#define SABLO_CLIENT_POOL_H

typedef struct {
    int connected;
    int ref_count;
} SabloClientPoolEntry;

int SabloClientPoolInit(void);
int SabloClientPoolDeinit(void);
// Adds an entry (the pool does not own it); 0 or a negative code. For the app-side interfaces.
int SabloClientPoolAdd(SabloClientPoolEntry* entry);

#endif
