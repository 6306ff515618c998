// Long sleep: the long-sleep requests to the main and slave bridge servers and the sleep packets
// built from their answers.
#ifndef SABLO_SLEEP_H
#define SABLO_SLEEP_H

#include "device_ctx.h"

// An answer with code 200 (or none) to a long-sleep request, on the main (slave 0) or slave
// connection; `obj` is the parsed payload (manager's thread).
void SabloLongSleepAnswer(device_ctx* ctx, YOTRA_Json_Obj* obj, int slave);
// "periodOfTime" of a period in seconds: whole hours rounded up, at most 6.
uint32_t SabloSleepPeriodHours(uint32_t period);

#endif
