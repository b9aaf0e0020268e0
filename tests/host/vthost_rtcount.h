// Counts of the heap and lock calls made on the audio thread inside the
// plug-in's process calls (vthost_rtcount.c; the vthost program only).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum vthost_rt_call {
	VTHOST_RT_MALLOC, VTHOST_RT_CALLOC, VTHOST_RT_REALLOC, VTHOST_RT_FREE,
	VTHOST_RT_POSIX_MEMALIGN, VTHOST_RT_ALIGNED_ALLOC, VTHOST_RT_MEMALIGN,
	VTHOST_RT_MUTEX_LOCK, VTHOST_RT_MUTEX_TRYLOCK, VTHOST_RT_MUTEX_TIMEDLOCK,
	VTHOST_RT_RWLOCK_RDLOCK, VTHOST_RT_RWLOCK_WRLOCK, VTHOST_RT_RWLOCK_TRYRDLOCK,
	VTHOST_RT_RWLOCK_TRYWRLOCK, VTHOST_RT_RWLOCK_TIMEDRDLOCK, VTHOST_RT_RWLOCK_TIMEDWRLOCK,
	VTHOST_RT_SPIN_LOCK, VTHOST_RT_SPIN_TRYLOCK, VTHOST_RT_COND_WAIT, VTHOST_RT_COND_TIMEDWAIT,
	VTHOST_RT_SEM_WAIT, VTHOST_RT_SEM_TIMEDWAIT,
	VTHOST_RT_CALLS
};
// the heap calls come first, then the lock operations
#define VTHOST_RT_FIRST_LOCK VTHOST_RT_MUTEX_LOCK

// audio thread: counting on and off around one process call
void vthost_rt_enter(void);
void vthost_rt_leave(void);
// main thread, once the audio thread has ended
uint64_t vthost_rt_count(enum vthost_rt_call c);
uint64_t vthost_rt_process_calls(void);
const char *vthost_rt_name(enum vthost_rt_call c);

#ifdef __cplusplus
}
#endif
