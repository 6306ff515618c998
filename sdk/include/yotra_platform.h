/* Platform services of the global utility library: memory, locks, tasks, clocks, random
 * numbers, thread names, lists and a keyed map, network interfaces. */
#ifndef YOTRA_PLATFORM_H
#define YOTRA_PLATFORM_H

#include "yotra_common.h"

YOTRA_EXTERN_C_BEGIN

/* Memory. Everything the library hands out as "free with yotra_platform_free" comes from here. */
YOTRA_API void* yotra_platform_malloc(size_t size);
YOTRA_API void* yotra_platform_calloc(size_t count, size_t size);
YOTRA_API void yotra_platform_free(void* ptr);
YOTRA_API char* yotra_platform_strdup(const char* text);

/* Mutexes (recursive: false) and read-write locks. Create returns NULL when out of resources. */
typedef struct yotra_mutex yotra_mutex;
typedef struct yotra_rwlock yotra_rwlock;
YOTRA_API yotra_mutex* yotra_platform_mutex_create(void);
YOTRA_API void yotra_platform_mutex_lock(yotra_mutex* m);
/* 0 when taken, YOTRA_ER_FAIL when held elsewhere. */
YOTRA_API int yotra_platform_mutex_trylock(yotra_mutex* m);
YOTRA_API void yotra_platform_mutex_unlock(yotra_mutex* m);
YOTRA_API void yotra_platform_mutex_destroy(yotra_mutex* m);
YOTRA_API yotra_rwlock* yotra_platform_rwlock_create(void);
YOTRA_API void yotra_platform_rwlock_rdlock(yotra_rwlock* l);
YOTRA_API void yotra_platform_rwlock_wrlock(yotra_rwlock* l);
YOTRA_API void yotra_platform_rwlock_unlock(yotra_rwlock* l);
YOTRA_API void yotra_platform_rwlock_destroy(yotra_rwlock* l);

/* Tasks. `detached` 1 starts a task that cleans up after itself (*task is set to NULL);
 * 0 starts a joinable one that yotra_platform_JoinTask waits for and releases. */
typedef struct yotra_task yotra_task;
typedef void* (*yotra_task_fn)(void* arg);
#define YOTRA_TASK_JOINABLE 0
#define YOTRA_TASK_DETACHED 1
YOTRA_API int yotra_platform_CreateTask(yotra_task** task, yotra_task_fn fn, void* arg, int detached);
YOTRA_API int yotra_platform_JoinTask(yotra_task* task);
/* Names the calling thread (at most 15 characters are kept). */
YOTRA_API int yotra_platform_SetThreadName(const char* name);

/* Clocks: 32-bit wall-clock milliseconds (seconds x 1000 + microseconds / 1000, wrapping;
 * compare by unsigned subtraction), monotonic milliseconds, and a sleep. */
YOTRA_API uint32_t yotra_platform_GetTimeMs(void);
YOTRA_API uint64_t yotra_platform_GetMonotonicMs(void);
YOTRA_API void yotra_platform_SleepMs(unsigned ms);

/* Test control of time, so that tests of long waits (keep-alives every few minutes, back-offs of
 * tens of seconds) take milliseconds.
 * - YOTRA_Test_Time_Control(1, start_ms) makes yotra_platform_GetTimeMs and
 *   yotra_platform_GetMonotonicMs read a test clock that starts at start_ms and moves only by
 *   YOTRA_Test_Advance_Time; YOTRA_Test_Time_Control(0, 0) returns to the real clocks.
 * - A yotra_platform_SleepMs ends after its real duration as always, and ends early when the test
 *   clock has moved past its end or when YOTRA_Test_Wake_Sleepers is called. Callers that wait
 *   for a point in time therefore sleep in a loop and read the clock after each sleep.
 * Advancing and waking may be called from any thread. */
YOTRA_API void YOTRA_Test_Time_Control(int on, uint32_t start_ms);
YOTRA_API void YOTRA_Test_Advance_Time(uint32_t ms);
YOTRA_API void YOTRA_Test_Wake_Sleepers(void);
/* 1 while the test clock is in use. */
YOTRA_API int YOTRA_Test_Time_Controlled(void);

/* Random numbers from the system's secure source. */
YOTRA_API uint32_t yotra_platform_Rand(void);
YOTRA_API int yotra_platform_RandBytes(void* buf, size_t len);

/* Doubly linked list of pointers. The list never frees the pointers it holds. */
typedef struct tlist tlist;
typedef struct tlist_node tlist_node;
YOTRA_API tlist* tlist_create(void);
YOTRA_API void tlist_destroy(tlist* list);
YOTRA_API size_t tlist_size(const tlist* list);
YOTRA_API int tlist_push_back(tlist* list, void* data);
YOTRA_API int tlist_push_front(tlist* list, void* data);
/* Remove the first or last element and return its pointer (NULL when empty). */
YOTRA_API void* tlist_pop_front(tlist* list);
YOTRA_API void* tlist_pop_back(tlist* list);
/* Iteration: first / last node, the neighbours of a node, the pointer it holds. */
YOTRA_API tlist_node* tlist_first(const tlist* list);
YOTRA_API tlist_node* tlist_last(const tlist* list);
YOTRA_API tlist_node* tlist_next(const tlist_node* node);
YOTRA_API tlist_node* tlist_prev(const tlist_node* node);
YOTRA_API void* tlist_data(const tlist_node* node);
/* Removes a node; returns the node that followed it. */
YOTRA_API tlist_node* tlist_erase(tlist* list, tlist_node* node);

/* Keyed map. Keys are pointer-sized values compared with `equal` and hashed with `hash` (NULL for
 * either compares and hashes the key value itself); `free_value` (may be NULL) releases a value
 * when it is erased or the map is destroyed. */
typedef struct tlistmap tlistmap;
typedef size_t (*tlistmap_hash_fn)(uintptr_t key);
typedef int (*tlistmap_equal_fn)(uintptr_t a, uintptr_t b);
typedef void (*tlistmap_free_fn)(void* value);
YOTRA_API tlistmap* tlistmap_init(tlistmap_hash_fn hash, tlistmap_equal_fn equal,
                                  tlistmap_free_fn free_value);
/* 0, YOTRA_ER_DUPLICATE when the key exists, YOTRA_ER_INVALID_ARG. */
YOTRA_API int tlistmap_insert(tlistmap* map, uintptr_t key, void* value);
/* The value of a key, or NULL. */
YOTRA_API void* tlistmap_find(tlistmap* map, uintptr_t key);
/* Removes a key and frees its value; 0 or YOTRA_ER_NOT_FOUND. */
YOTRA_API int tlistmap_erase(tlistmap* map, uintptr_t key);
YOTRA_API size_t tlistmap_size(tlistmap* map);
YOTRA_API void tlistmap_destroy(tlistmap* map);

/* Network interfaces: up to `max` IPv4 addresses of interfaces that are up, with the interface
 * name, its flags (the system's IFF_* bits), address and netmask in network order. Returns the
 * count or a negative code. */
typedef struct {
    char name[32];
    unsigned flags;
    uint32_t ipv4;
    uint32_t netmask;
} yotra_net_if_info;
YOTRA_API int yotra_Net_GetInterfaceInfo(yotra_net_if_info* infos, int max);

YOTRA_EXTERN_C_END

#endif
