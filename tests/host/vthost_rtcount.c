// The vthost program's own heap and lock calls: the dlopen'ed plug-in binds
// its imports of these to the program (exported by vthost.dynlist), so every
// call it makes, and every call the libraries it uses make, comes through
// here. Each forwards to glibc; a call made while the calling thread is
// inside a counted process call is counted. Only the program links this
// file: other users of the host library keep glibc's functions untouched.
#define _GNU_SOURCE
#include "host/vthost_rtcount.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

// Set only by the audio thread around a counted process call; the counters
// are written by that thread alone and read after it has been joined.
static __thread int inside;
static uint64_t counts[VTHOST_RT_CALLS];
static uint64_t process_calls;

static const char *const names[VTHOST_RT_CALLS] = {
	"malloc", "calloc", "realloc", "free", "posix_memalign", "aligned_alloc", "memalign",
	"pthread_mutex_lock", "pthread_mutex_trylock", "pthread_mutex_timedlock",
	"pthread_rwlock_rdlock", "pthread_rwlock_wrlock", "pthread_rwlock_tryrdlock",
	"pthread_rwlock_trywrlock", "pthread_rwlock_timedrdlock", "pthread_rwlock_timedwrlock",
	"pthread_spin_lock", "pthread_spin_trylock", "pthread_cond_wait", "pthread_cond_timedwait",
	"sem_wait", "sem_timedwait",
};

static inline void note(enum vthost_rt_call c)
{
	if (inside)
		++counts[c];
}

// audio thread: around one process call
void vthost_rt_enter(void)
{
	inside = 1;
	++process_calls;
}

// audio thread
void vthost_rt_leave(void)
{
	inside = 0;
}

// main thread, after the audio thread has ended
uint64_t vthost_rt_count(enum vthost_rt_call c)
{
	return counts[c];
}

// main thread, after the audio thread has ended
uint64_t vthost_rt_process_calls(void)
{
	return process_calls;
}

// main thread
const char *vthost_rt_name(enum vthost_rt_call c)
{
	return names[c];
}

// any thread
void *malloc(size_t n)
{
	note(VTHOST_RT_MALLOC);
	return __libc_malloc(n);
}

// any thread
void *calloc(size_t n, size_t size)
{
	note(VTHOST_RT_CALLOC);
	return __libc_calloc(n, size);
}

// any thread
void *realloc(void *p, size_t n)
{
	note(VTHOST_RT_REALLOC);
	return __libc_realloc(p, n);
}

// any thread
void free(void *p)
{
	note(VTHOST_RT_FREE);
	__libc_free(p);
}

// any thread: glibc's checks, then its memalign
int posix_memalign(void **out, size_t align, size_t n)
{
	note(VTHOST_RT_POSIX_MEMALIGN);
	if (align % sizeof(void *) || (align & (align - 1)) || !align)
		return EINVAL;
	void *p = __libc_memalign(align, n);
	if (!p)
		return ENOMEM;
	*out = p;
	return 0;
}

// any thread
void *aligned_alloc(size_t align, size_t n)
{
	note(VTHOST_RT_ALIGNED_ALLOC);
	if (!align || (align & (align - 1))) {
		errno = EINVAL;
		return NULL;
	}
	return __libc_memalign(align, n);
}

// any thread
void *memalign(size_t align, size_t n)
{
	note(VTHOST_RT_MEMALIGN);
	return __libc_memalign(align, n);
}

// glibc's lock calls, looked up once at start-up (and on first use should a
// constructor that runs earlier lock first)
#define NEXT(name) static __typeof__(name) *next_##name;
#define LOCK_CALLS(X)                                                                               \
	X(pthread_mutex_lock) X(pthread_mutex_trylock) X(pthread_mutex_timedlock)                     \
	X(pthread_rwlock_rdlock) X(pthread_rwlock_wrlock) X(pthread_rwlock_tryrdlock)                 \
	X(pthread_rwlock_trywrlock) X(pthread_rwlock_timedrdlock) X(pthread_rwlock_timedwrlock)       \
	X(pthread_spin_lock) X(pthread_spin_trylock) X(pthread_cond_wait) X(pthread_cond_timedwait)   \
	X(sem_wait) X(sem_timedwait)
LOCK_CALLS(NEXT)

#define RESOLVE(name) __atomic_store_n(&next_##name, (__typeof__(name) *)dlsym(RTLD_NEXT, #name), __ATOMIC_RELEASE);

// main thread, before main
__attribute__((constructor)) static void resolve_next(void)
{
	LOCK_CALLS(RESOLVE)
}

#define NEXT_OF(name)                                                                              \
	(__atomic_load_n(&next_##name, __ATOMIC_ACQUIRE) ? next_##name : (resolve_next(), next_##name))

// Each lock call: counted, then glibc's. Any thread.
#define FORWARD(name, call, params, args)                                                           \
	int name params                                                                             \
	{                                                                                           \
		note(call);                                                                         \
		return NEXT_OF(name) args;                                                          \
	}

FORWARD(pthread_mutex_lock, VTHOST_RT_MUTEX_LOCK, (pthread_mutex_t *m), (m))
FORWARD(pthread_mutex_trylock, VTHOST_RT_MUTEX_TRYLOCK, (pthread_mutex_t *m), (m))
FORWARD(pthread_mutex_timedlock, VTHOST_RT_MUTEX_TIMEDLOCK, (pthread_mutex_t *m, const struct timespec *t), (m, t))
FORWARD(pthread_rwlock_rdlock, VTHOST_RT_RWLOCK_RDLOCK, (pthread_rwlock_t *l), (l))
FORWARD(pthread_rwlock_wrlock, VTHOST_RT_RWLOCK_WRLOCK, (pthread_rwlock_t *l), (l))
FORWARD(pthread_rwlock_tryrdlock, VTHOST_RT_RWLOCK_TRYRDLOCK, (pthread_rwlock_t *l), (l))
FORWARD(pthread_rwlock_trywrlock, VTHOST_RT_RWLOCK_TRYWRLOCK, (pthread_rwlock_t *l), (l))
FORWARD(pthread_rwlock_timedrdlock, VTHOST_RT_RWLOCK_TIMEDRDLOCK, (pthread_rwlock_t *l, const struct timespec *t),
	(l, t))
FORWARD(pthread_rwlock_timedwrlock, VTHOST_RT_RWLOCK_TIMEDWRLOCK, (pthread_rwlock_t *l, const struct timespec *t),
	(l, t))
FORWARD(pthread_spin_lock, VTHOST_RT_SPIN_LOCK, (pthread_spinlock_t *l), (l))
FORWARD(pthread_spin_trylock, VTHOST_RT_SPIN_TRYLOCK, (pthread_spinlock_t *l), (l))
FORWARD(pthread_cond_wait, VTHOST_RT_COND_WAIT, (pthread_cond_t *c, pthread_mutex_t *m), (c, m))
FORWARD(pthread_cond_timedwait, VTHOST_RT_COND_TIMEDWAIT,
	(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *t), (c, m, t))
FORWARD(sem_wait, VTHOST_RT_SEM_WAIT, (sem_t *s), (s))
FORWARD(sem_timedwait, VTHOST_RT_SEM_TIMEDWAIT, (sem_t *s, const struct timespec *t), (s, t))
