// Live-call figures of the built plug-in, loaded as a DAW loads it: the cost
// of process on a SCHED_FIFO thread with and without a call up, the wall
// clocks of tone onsets (scripts/bench-call finds their packets on the wire)
// and the CPU of every thread the plug-in started against a bare libopus
// encode of the same audio, paced alongside in the same run.
// Run it through scripts/bench-call, inside the private test network.
#include "host/vthost.h"

#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace {

const double rate = 48000;
const double tone_hz[2] = {1000.0, 1500.0};

enum phase_id { PHASE_IDLE, PHASE_NO_CALL, PHASE_CALL, PHASE_ONSETS, PHASE_STOP };

struct options {
	uint32_t block = 128;
	double seconds = 20;  // each of the no-call phase and the call phase
	uint32_t onsets = 15;
	std::string home, plugin, out, wait_call, end_call;
};

struct timed {
	std::vector<uint32_t> ns;  // process durations, preallocated
	std::atomic<size_t> n{0};
};

// What the audio thread and the main thread share; the audio thread writes
// only into storage that is allocated before it starts.
struct shared_state {
	const clap_plugin_t *plugin = nullptr;
	uint32_t block = 128;
	std::atomic<int> phase{PHASE_IDLE};
	std::atomic<int> seen{PHASE_IDLE};    // the phase of the last finished block
	std::atomic<pid_t> tid{0};
	timed no_call, call;
	std::vector<double> onset_wall;       // wall clocks, preallocated
	std::atomic<size_t> onsets{0};
	// 301 blocks a cycle: successive onsets step by 128 frames against the
	// encoder's 960-frame framing, so 15 of them meet it at every 64-frame offset.
	uint32_t silence_blocks = 226, tone_blocks = 75;
	std::atomic<bool> exact{true};
	int policy = SCHED_OTHER;
};

double now(clockid_t c)
{
	struct timespec ts;
	clock_gettime(c, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

uint64_t now_ns(clockid_t c)
{
	struct timespec ts;
	clock_gettime(c, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

void sleep_until_ns(uint64_t t)
{
	struct timespec ts = {(time_t)(t / 1000000000u), (long)(t % 1000000000u)};
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
	}
}

void sleep_s(double s)
{
	sleep_until_ns(now_ns(CLOCK_MONOTONIC) + (uint64_t)(s * 1e9));
}

// The CPU clock of any thread of this process by its id: the encoding that
// the kernel defines and glibc's pthread_getcpuclockid uses.
clockid_t thread_clock(pid_t tid)
{
	return (clockid_t)((~(uint32_t)tid << 3) | 6u);
}

// audio thread of the benchmark: a DAW's, SCHED_FIFO, paced by the clock
void *audio_main(void *arg)
{
	shared_state &s = *static_cast<shared_state *>(arg);
	(void)pthread_setname_np(pthread_self(), "bench-audio");
	s.tid = gettid();
	int policy;
	struct sched_param sp;
	if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0)
		s.policy = policy;

	const uint32_t n = s.block;
	vthost::audio in(2, n), out(2, n);
	s.plugin->start_processing(s.plugin);

	const uint64_t step = (uint64_t)llround(1e9 * n / rate);
	uint64_t next = now_ns(CLOCK_MONOTONIC);
	uint64_t frame = 0, onsets_from = 0;
	int last = PHASE_IDLE;
	for (;;) {
		const int ph = s.phase.load(std::memory_order_acquire);
		if (ph == PHASE_STOP)
			break;
		if (ph == PHASE_ONSETS && last != PHASE_ONSETS)
			onsets_from = frame;

		// A steady tone, but in the onset phase cycles of silence, then tone.
		bool onset_block = false;
		if (ph == PHASE_ONSETS) {
			const uint64_t cycle = (uint64_t)(s.silence_blocks + s.tone_blocks) * n;
			const uint64_t k = (frame - onsets_from) / cycle;
			const uint64_t onset = onsets_from + k * cycle + (uint64_t)s.silence_blocks * n;
			onset_block = frame == onset;
			vthost::tone(in, frame, rate, tone_hz, onset);
		} else {
			vthost::tone(in, frame, rate, tone_hz, 0);
		}
		if (onset_block) {
			size_t i = s.onsets.load(std::memory_order_relaxed);
			if (i < s.onset_wall.size()) {
				s.onset_wall[i] = now(CLOCK_REALTIME);
				s.onsets.store(i + 1, std::memory_order_release);
			}
		}

		const uint64_t t0 = now_ns(CLOCK_MONOTONIC);
		vthost::process(s.plugin, in, out, n);
		const uint64_t t1 = now_ns(CLOCK_MONOTONIC);

		timed *t = ph == PHASE_NO_CALL ? &s.no_call : ph == PHASE_CALL ? &s.call : nullptr;
		if (t) {
			size_t i = t->n.load(std::memory_order_relaxed);
			if (i < t->ns.size()) {
				t->ns[i] = (uint32_t)std::min<uint64_t>(t1 - t0, UINT32_MAX);
				t->n.store(i + 1, std::memory_order_release);
			}
		}
		for (int c = 0; c < 2; ++c)
			if (memcmp(in.ch[c].data(), out.ch[c].data(), n * sizeof(float)))
				s.exact.store(false, std::memory_order_relaxed);

		frame += n;
		last = ph;
		s.seen.store(ph, std::memory_order_release);
		next += step;
		sleep_until_ns(next);
	}
	s.plugin->stop_processing(s.plugin);
	return nullptr;
}

// main thread: sets the phase and waits until a block has run in it
void enter(shared_state &s, int ph)
{
	s.phase.store(ph, std::memory_order_release);
	while (s.seen.load(std::memory_order_acquire) != ph)
		sleep_s(0.001);
}

struct reference_state {
	double seconds = 0;
	std::atomic<uint64_t> go{0};  // monotonic ns of the first frame, 0: not yet
	std::atomic<bool> done{false};
	std::atomic<bool> release{false};  // kept alive until its CPU clock is read
	std::atomic<pid_t> tid{0};
	std::atomic<int> frames{0};
	std::atomic<int> error{0};
	std::atomic<long> bytes{0};
};

// The encoder as baresip 1.1.0's opus module sets it up for this call: its
// defaults (complexity 10, VBR, no DTX, full band, channels chosen by the
// encoder for stereo=1), the plug-in's configuration (application "audio",
// 10 % expected loss) and the callee's answer (64 kbit/s, no in-band FEC).
OpusEncoder *reference_encoder()
{
	int err = 0;
	OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
	if (!enc)
		return nullptr;
	opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(10));
	opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
	opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
	opus_encoder_ctl(enc, OPUS_SET_FORCE_CHANNELS(OPUS_AUTO));
	opus_encoder_ctl(enc, OPUS_SET_VBR(1));
	opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
	opus_encoder_ctl(enc, OPUS_SET_DTX(0));
	opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
	return enc;
}

// reference thread: plain priority, one 20 ms frame every 20 ms, as the
// engine's transmit path sends them
void *reference_main(void *arg)
{
	reference_state &r = *static_cast<reference_state *>(arg);
	(void)pthread_setname_np(pthread_self(), "bench-opus");
	r.tid = gettid();
	OpusEncoder *enc = reference_encoder();
	if (!enc) {
		r.error = 1;
		r.done = true;
		return nullptr;  // no CPU to read
	}
	// 960 frames hold whole periods of both tones: every frame is the same.
	vthost::audio a(2, 960);
	vthost::tone(a, 0, rate, tone_hz, 0);
	std::vector<int16_t> pcm(2 * 960);
	// the bridge's 16-bit rule; at amplitude 0.5 its clamps never apply
	for (size_t i = 0; i < 960; ++i) {
		pcm[2 * i] = (int16_t)lrintf(a.ch[0][i] * 32767.0f);
		pcm[2 * i + 1] = (int16_t)lrintf(a.ch[1][i] * 32767.0f);
	}
	unsigned char packet[4000];

	uint64_t t;
	while (!(t = r.go.load(std::memory_order_acquire))) {
		if (r.release.load(std::memory_order_acquire)) {
			opus_encoder_destroy(enc);
			return nullptr;
		}
		sleep_s(0.001);
	}
	const int frames = (int)llround(r.seconds * 50);
	long bytes = 0;
	for (int i = 0; i < frames; ++i) {
		sleep_until_ns(t + (uint64_t)i * 20000000u);
		opus_int32 len = opus_encode(enc, pcm.data(), 960, packet, sizeof(packet));
		if (len < 0) {
			r.error = (int)len;
			break;
		}
		bytes += len;
		r.frames = i + 1;
	}
	r.bytes = bytes;
	opus_encoder_destroy(enc);
	r.done = true;
	while (!r.release.load(std::memory_order_acquire))
		sleep_s(0.001);
	return nullptr;
}

// A thread that only wakes on a 4 ms grid (the bridge thread's) through the
// CPU window: what the wake-ups alone cost on this machine.
struct ticker_state {
	std::atomic<bool> stop{false};
	std::atomic<pid_t> tid{0};
};

// ticker thread: plain priority, no work
void *ticker_main(void *arg)
{
	ticker_state &k = *static_cast<ticker_state *>(arg);
	(void)pthread_setname_np(pthread_self(), "bench-tick");
	k.tid = gettid();
	uint64_t next = now_ns(CLOCK_MONOTONIC);
	while (!k.stop.load(std::memory_order_acquire)) {
		next += 4000000u;
		sleep_until_ns(next);
	}
	return nullptr;
}

struct thread_cpu {
	std::string name;
	uint64_t ns = 0;
	uint64_t switches = 0;  // context switches, voluntary or not: wake-ups
};

std::map<pid_t, thread_cpu> threads_now()
{
	std::map<pid_t, thread_cpu> m;
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return m;
	while (struct dirent *e = readdir(d)) {
		const pid_t tid = (pid_t)atoi(e->d_name);
		if (tid <= 0)
			continue;
		thread_cpu t;
		struct timespec ts;
		if (clock_gettime(thread_clock(tid), &ts))
			continue;  // ended meanwhile
		t.ns = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
		char path[64], name[32] = "";
		snprintf(path, sizeof(path), "/proc/self/task/%d/comm", tid);
		if (FILE *f = fopen(path, "r")) {
			if (fgets(name, sizeof(name), f))
				name[strcspn(name, "\n")] = 0;
			fclose(f);
		}
		t.name = name;
		snprintf(path, sizeof(path), "/proc/self/task/%d/status", tid);
		if (FILE *f = fopen(path, "r")) {
			char line[128];
			unsigned long long v;
			while (fgets(line, sizeof(line), f))
				if (sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1 ||
				    sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1)
					t.switches += v;
			fclose(f);
		}
		m[tid] = t;
	}
	closedir(d);
	return m;
}

// Runs a command through the shell and waits for it; its exit status.
int run_command(const std::string &cmd)
{
	const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
	pid_t pid;
	if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ))
		return -1;
	int st = 0;
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct stats {
	size_t n = 0;
	double p50 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
};

stats stats_of(const timed &t)
{
	stats s;
	std::vector<uint32_t> v(t.ns.begin(), t.ns.begin() + (long)t.n.load());
	s.n = v.size();
	if (v.empty())
		return s;
	std::sort(v.begin(), v.end());
	auto at = [&](double q) { return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))] / 1000.0; };
	s.p50 = at(0.5), s.p99 = at(0.99), s.p999 = at(0.999), s.max = v.back() / 1000.0;
	return s;
}

void print_stats(FILE *f, const char *name, const stats &s)
{
	fprintf(f, "\"%s\": {\"blocks\": %zu, \"p50_us\": %.2f, \"p99_us\": %.2f, \"p999_us\": %.2f, \"max_us\": %.2f}",
		name, s.n, s.p50, s.p99, s.p999, s.max);
}

int usage()
{
	fprintf(stderr,
		"usage: bench_call --home DIR --wait-call CMD --end-call CMD --out FILE\n"
		"                  [--seconds S] [--onsets N] [--block FRAMES] PLUGIN.clap\n"
		"  --wait-call CMD  returns once the call is answered\n"
		"  --end-call CMD   ends the call and keeps the next one from being answered\n"
		"  --seconds S      length of the call phase and of the no-call phase (default 20)\n"
		"  --onsets N       tone onsets after silence, about 0.8 s each (default 15)\n");
	return 2;
}

}

int main(int argc, char **argv)
{
	options o;
	for (int i = 1; i < argc; ++i) {
		const std::string a = argv[i];
		const bool has = i + 1 < argc;
		if (a == "--home" && has)
			o.home = argv[++i];
		else if (a == "--wait-call" && has)
			o.wait_call = argv[++i];
		else if (a == "--end-call" && has)
			o.end_call = argv[++i];
		else if (a == "--out" && has)
			o.out = argv[++i];
		else if (a == "--seconds" && has)
			o.seconds = atof(argv[++i]);
		else if (a == "--onsets" && has)
			o.onsets = (uint32_t)strtoul(argv[++i], nullptr, 10);
		else if (a == "--block" && has)
			o.block = (uint32_t)strtoul(argv[++i], nullptr, 10);
		else if (a.rfind("--", 0) == 0 || !o.plugin.empty())
			return usage();
		else
			o.plugin = a;
	}
	if (o.plugin.empty() || o.home.empty() || o.out.empty() || o.wait_call.empty() || o.end_call.empty() ||
	    !(o.seconds > 0) || o.onsets == 0 || o.block == 0 || o.block > 4096)
		return usage();

	if (int err = vthost::isolate_home(o.home)) {
		fprintf(stderr, "bench_call: cannot put %s over the home directory: %s\n", o.home.c_str(), strerror(err));
		return 1;
	}
	vthost::library lib(o.plugin);
	if (!lib.ok()) {
		fprintf(stderr, "bench_call: cannot load %s: %s\n", o.plugin.c_str(), lib.error().c_str());
		return 1;
	}
	const pid_t main_tid = gettid();

	static shared_state s;
	s.block = o.block;
	const size_t cap = (size_t)(o.seconds * rate / o.block * 1.5) + 1000;
	s.no_call.ns.assign(cap, 0);
	s.call.ns.assign(cap, 0);
	s.onset_wall.assign(o.onsets, 0.0);

	const std::string id = lib.first_id();
	s.plugin = lib.create(id.c_str());
	if (!s.plugin || !s.plugin->init(s.plugin)) {
		fprintf(stderr, "bench_call: the plug-in did not initialise\n");
		return 1;
	}
	s.plugin->activate(s.plugin, rate, o.block, o.block);

	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
	pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
	struct sched_param sp = {};
	sp.sched_priority = 70;
	pthread_attr_setschedparam(&attr, &sp);
	pthread_t audio;
	if (pthread_create(&audio, &attr, audio_main, &s)) {
		fprintf(stderr, "bench_call: no SCHED_FIFO thread allowed; the audio thread runs at normal priority\n");
		if (pthread_create(&audio, nullptr, audio_main, &s)) {
			fprintf(stderr, "bench_call: cannot start the audio thread\n");
			return 1;
		}
	}
	pthread_attr_destroy(&attr);
	while (!s.tid)
		sleep_s(0.001);
	printf("bench_call: audio thread %s, %u-frame blocks at %.0f Hz in real time\n",
	       s.policy == SCHED_FIFO ? "SCHED_FIFO 70" : "SCHED_OTHER", o.block, rate);
	fflush(stdout);

	int rc = 0;
	if (run_command(o.wait_call)) {
		fprintf(stderr, "bench_call: no call was answered\n");
		rc = 1;
	}

	std::map<pid_t, thread_cpu> before, after;
	double cpu_window = 0, proc_cpu = 0, call_wall[2] = {0, 0}, no_call_wall[2] = {0, 0};
	static reference_state ref;
	ref.seconds = o.seconds;
	pthread_t ref_thread;
	bool ref_started = false;
	static ticker_state tick;
	pthread_t tick_thread;
	const bool tick_started = pthread_create(&tick_thread, nullptr, ticker_main, &tick) == 0;
	while (tick_started && !tick.tid)
		sleep_s(0.001);
	if (!rc) {
		// Let the call's audio path settle (encoder made, buffers filled).
		sleep_s(1.0);
		ref_started = pthread_create(&ref_thread, nullptr, reference_main, &ref) == 0;
		while (ref_started && !ref.tid)
			sleep_s(0.001);

		enter(s, PHASE_CALL);
		call_wall[0] = now(CLOCK_REALTIME);
		before = threads_now();
		const double p0 = now(CLOCK_PROCESS_CPUTIME_ID), w0 = now(CLOCK_MONOTONIC);
		ref.go.store(now_ns(CLOCK_MONOTONIC), std::memory_order_release);
		sleep_s(o.seconds);
		while (ref_started && !ref.done)
			sleep_s(0.001);
		after = threads_now();
		proc_cpu = now(CLOCK_PROCESS_CPUTIME_ID) - p0;
		cpu_window = now(CLOCK_MONOTONIC) - w0;
		call_wall[1] = now(CLOCK_REALTIME);

		enter(s, PHASE_ONSETS);
		const double cycle = (s.silence_blocks + s.tone_blocks) * o.block / rate;
		const double limit = now(CLOCK_MONOTONIC) + (o.onsets + 2) * cycle;
		while (s.onsets.load() < o.onsets && now(CLOCK_MONOTONIC) < limit)
			sleep_s(0.01);
		sleep_s(s.tone_blocks * o.block / rate);
		enter(s, PHASE_IDLE);

		if (run_command(o.end_call)) {
			fprintf(stderr, "bench_call: the call could not be ended\n");
			rc = 1;
		}
		// The engine takes the hang-up and closes its source.
		sleep_s(1.5);
		enter(s, PHASE_NO_CALL);
		no_call_wall[0] = now(CLOCK_REALTIME);
		sleep_s(o.seconds);
		no_call_wall[1] = now(CLOCK_REALTIME);
	}
	ref.release.store(true, std::memory_order_release);
	s.phase.store(PHASE_STOP, std::memory_order_release);
	pthread_join(audio, nullptr);
	if (ref_started)
		pthread_join(ref_thread, nullptr);
	tick.stop.store(true, std::memory_order_release);
	if (tick_started)
		pthread_join(tick_thread, nullptr);
	s.plugin->deactivate(s.plugin);
	s.plugin->destroy(s.plugin);
	lib.unload();

	// Engine CPU: the process's CPU over the window less the benchmark's own
	// threads; this also counts engine threads that ended within the window.
	const pid_t own[] = {main_tid, s.tid.load(), ref.tid.load(), tick.tid.load()};
	auto delta = [&](pid_t tid) {
		auto b = before.find(tid), a = after.find(tid);
		if (a == after.end())
			return 0.0;
		return (double)(a->second.ns - (b == before.end() ? 0 : b->second.ns)) * 1e-9;
	};
	auto wakeups = [&](pid_t tid) {
		auto b = before.find(tid), a = after.find(tid);
		if (a == after.end())
			return (uint64_t)0;
		return a->second.switches - (b == before.end() ? 0 : b->second.switches);
	};
	double own_cpu = 0;
	for (pid_t t : own)
		own_cpu += delta(t);
	const double engine_cpu = proc_cpu - own_cpu, ref_cpu = delta(ref.tid);

	const stats nc = stats_of(s.no_call), ca = stats_of(s.call);
	FILE *f = fopen(o.out.c_str(), "w");
	if (!f) {
		perror(o.out.c_str());
		return 1;
	}
	fprintf(f, "{\"block\": %u, \"sched\": \"%s\", \"output_bit_exact\": %s,\n", o.block,
		s.policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER", s.exact ? "true" : "false");
	fprintf(f, " \"process\": {");
	print_stats(f, "no_call", nc);
	fprintf(f, ", ");
	print_stats(f, "call", ca);
	fprintf(f, "},\n \"call_wall\": [%.6f, %.6f], \"no_call_wall\": [%.6f, %.6f],\n", call_wall[0],
		call_wall[1], no_call_wall[0], no_call_wall[1]);
	fprintf(f, " \"onset_cycle_blocks\": [%u, %u], \"onsets_wall\": [", s.silence_blocks, s.tone_blocks);
	for (size_t i = 0; i < s.onsets.load(); ++i)
		fprintf(f, "%s%.6f", i ? ", " : "", s.onset_wall[i]);
	fprintf(f, "],\n \"cpu\": {\"window_s\": %.3f, \"engine_s\": %.4f, \"reference_s\": %.4f, "
		   "\"reference_frames\": %d, \"reference_bytes\": %ld, \"reference_error\": %d, "
		   "\"reference_wakeups\": %llu, \"ticker_s\": %.4f, \"ticker_wakeups\": %llu, "
		   "\"audio_thread_s\": %.4f, \"threads\": [",
		cpu_window, engine_cpu, ref_cpu, ref.frames.load(), ref.bytes.load(), ref.error.load(),
		(unsigned long long)wakeups(ref.tid), delta(tick.tid), (unsigned long long)wakeups(tick.tid),
		delta(s.tid));
	bool first = true;
	for (const auto &t : after) {
		if (std::find(std::begin(own), std::end(own), t.first) != std::end(own))
			continue;
		fprintf(f, "%s{\"tid\": %d, \"name\": \"%s\", \"cpu_s\": %.4f, \"wakeups\": %llu}",
			first ? "" : ", ", t.first, t.second.name.c_str(), delta(t.first),
			(unsigned long long)wakeups(t.first));
		first = false;
	}
	fprintf(f, "]}}\n");
	fclose(f);

	printf("bench_call: process, no call: %zu blocks, p50 %.2f us, p99.9 %.2f us, max %.2f us\n", nc.n, nc.p50,
	       nc.p999, nc.max);
	printf("bench_call: process, call up: %zu blocks, p50 %.2f us, p99.9 %.2f us, max %.2f us\n", ca.n, ca.p50,
	       ca.p999, ca.max);
	printf("bench_call: engine CPU %.3f s, reference encode %.3f s over %.1f s\n", engine_cpu, ref_cpu,
	       cpu_window);
	printf("bench_call: output %s\n", s.exact ? "bit-exact" : "DIFFERS");
	return rc || !s.exact || ref.error || ref.frames == 0 ? 1 : 0;
}
