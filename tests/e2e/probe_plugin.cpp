// The smallest stereo CLAP plug-in: something the independent host can scan
// before the product plug-in exists, so a silent scanner cannot pass for one
// that works. No engine, no state. Built with VT_PROBE_RT_CALLS, its process
// also makes each heap call and lock operation that the test host counts,
// once (see rt_calls), so the counting can be seen to work.
#include "vtclap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef VT_PROBE_RT_CALLS
#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#endif

namespace {

const char *const features[] = {"audio-effect", nullptr};

const clap_plugin_descriptor_t descriptor = {
	{1, 2, 0}, "test.vt.e2e-probe", "E2E Probe", "Quendal", "", "", "", "1.0.0",
	"scanner probe", features,
};

// main thread
uint32_t ports_count(const clap_plugin_t *, bool)
{
	return 1;
}

// main thread
bool ports_get(const clap_plugin_t *, uint32_t index, bool is_input, clap_audio_port_info_t *info)
{
	if (index != 0 || !info)
		return false;
	std::memset(info, 0, sizeof(*info));
	info->id = 0;
	std::snprintf(info->name, sizeof(info->name), "%s", is_input ? "Input" : "Output");
	info->flags = CLAP_AUDIO_PORT_IS_MAIN;
	info->channel_count = 2;
	info->port_type = CLAP_PORT_STEREO;
	info->in_place_pair = CLAP_INVALID_ID;
	return true;
}

const clap_plugin_audio_ports_t audio_ports = {ports_count, ports_get};

// main thread
bool plugin_init(const clap_plugin_t *)
{
	return true;
}

// main thread
void plugin_destroy(const clap_plugin_t *plugin)
{
	std::free(const_cast<clap_plugin_t *>(plugin));
}

// main thread
bool plugin_activate(const clap_plugin_t *, double, uint32_t, uint32_t)
{
	return true;
}

// main thread
void plugin_nop(const clap_plugin_t *)
{
}

// audio thread
bool plugin_start(const clap_plugin_t *)
{
	return true;
}

#ifdef VT_PROBE_RT_CALLS
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
// the compiler may drop an allocation whose block nobody looks at
void *volatile seen;

// audio thread
void *keep(void *p)
{
	seen = p;
	return p;
}

// audio thread: 11 heap calls (6 allocations, 5 frees) and 15 lock
// operations, none of which waits (pthread_cond_wait would need a second thread)
void rt_calls()
{
	void *p = keep(std::realloc(keep(std::malloc(16)), 32));
	std::free(p);
	std::free(keep(std::calloc(2, 8)));
	if (!posix_memalign(&p, 64, 64))
		std::free(keep(p));
	std::free(keep(aligned_alloc(64, 64)));
	std::free(keep(memalign(64, 64)));

	timespec past{};
	timespec_get(&past, TIME_UTC);
	past.tv_sec -= 1;
	pthread_mutex_lock(&mutex);
	pthread_mutex_unlock(&mutex);
	if (!pthread_mutex_trylock(&mutex))
		pthread_mutex_unlock(&mutex);
	if (!pthread_mutex_timedlock(&mutex, &past))
		pthread_mutex_unlock(&mutex);
	const auto rw = [](int r) { if (!r) pthread_rwlock_unlock(&rwlock); };
	rw(pthread_rwlock_rdlock(&rwlock));
	rw(pthread_rwlock_wrlock(&rwlock));
	rw(pthread_rwlock_tryrdlock(&rwlock));
	rw(pthread_rwlock_trywrlock(&rwlock));
	rw(pthread_rwlock_timedrdlock(&rwlock, &past));
	rw(pthread_rwlock_timedwrlock(&rwlock, &past));
	pthread_spinlock_t spin;
	pthread_spin_init(&spin, 0);
	pthread_spin_lock(&spin);
	pthread_spin_unlock(&spin);
	if (!pthread_spin_trylock(&spin))
		pthread_spin_unlock(&spin);
	pthread_spin_destroy(&spin);
	// a deadline in the past: back at once, the mutex held again
	pthread_mutex_lock(&mutex);
	pthread_cond_timedwait(&cond, &mutex, &past);
	pthread_mutex_unlock(&mutex);
	sem_t sem;
	sem_init(&sem, 0, 2);
	sem_wait(&sem);
	sem_timedwait(&sem, &past);
	sem_destroy(&sem);
}
#endif

// audio thread: copies input to output
clap_process_status plugin_process(const clap_plugin_t *, const clap_process_t *p)
{
#ifdef VT_PROBE_RT_CALLS
	rt_calls();
#endif
	if (p->audio_inputs_count && p->audio_outputs_count)
		for (uint32_t c = 0; c < 2; c++)
			std::memcpy(p->audio_outputs[0].data32[c], p->audio_inputs[0].data32[c],
				    p->frames_count * sizeof(float));
	return CLAP_PROCESS_CONTINUE;
}

// main thread
const void *plugin_extension(const clap_plugin_t *, const char *id)
{
	return id && !std::strcmp(id, CLAP_EXT_AUDIO_PORTS) ? &audio_ports : nullptr;
}

// main thread
uint32_t factory_count(const clap_plugin_factory_t *)
{
	return 1;
}

// main thread
const clap_plugin_descriptor_t *factory_descriptor(const clap_plugin_factory_t *, uint32_t index)
{
	return index == 0 ? &descriptor : nullptr;
}

// main thread
const clap_plugin_t *factory_create(const clap_plugin_factory_t *, const clap_host_t *, const char *id)
{
	if (!id || std::strcmp(id, descriptor.id))
		return nullptr;
	auto *plugin = static_cast<clap_plugin_t *>(std::calloc(1, sizeof(clap_plugin_t)));
	if (!plugin)
		return nullptr;
	*plugin = {&descriptor, nullptr, plugin_init, plugin_destroy, plugin_activate, plugin_nop,
		   plugin_start, plugin_nop, plugin_nop, plugin_process, plugin_extension, plugin_nop};
	return plugin;
}

const clap_plugin_factory_t factory = {factory_count, factory_descriptor, factory_create};

// main thread
bool entry_init(const char *)
{
	return true;
}

// main thread
void entry_deinit()
{
}

// main thread
const void *entry_factory(const char *id)
{
	return id && !std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) ? &factory : nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = {
	{1, 2, 0}, entry_init, entry_deinit, entry_factory,
};
