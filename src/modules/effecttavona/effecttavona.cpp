// Audio bridge: every instance publishes its input blocks into a ring of its
// own; a thread of the module mixes what the instances publish and hands it,
// as interleaved 16-bit stereo, to every audio source that baresip opens on
// the "effecttavona" backend.
#include <re.h>
#include <rem.h>
#include <baresip.h>

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "modules/effecttavona/effecttavona.h"

enum {
	// largest piece handed to a read handler; a source's buffer holds one piece
	EFFECTTAVONA_PIECE = 4096,
	// frames a tap holds (a power of two): 341 ms at 48 kHz
	EFFECTTAVONA_RING = 16384,
	EFFECTTAVONA_TICK_MS = 4,
	// with no call up the taps only need draining: fewer wake-ups
	EFFECTTAVONA_IDLE_TICK_MS = 20,
	// a tap that published nothing for this long is out of the mix
	EFFECTTAVONA_IDLE_MS = 100,
	EFFECTTAVONA_SILENCE_RATE = 48000,
	EFFECTTAVONA_DROP_LOG_MS = 1000,
};

constexpr uint64_t EFFECTTAVONA_MS = 1000000;  // ns

// One open source. baresip holds it as its `struct ausrc_st` and frees it
// with mem_deref.
struct effecttavona_src {
	const struct ausrc *as;   // stored, not used
	struct le le;             // place in the source list
	int16_t *sampv;           // EFFECTTAVONA_PIECE interleaved L/R frames
	ausrc_read_h *rh;
	void *arg;
	struct ausrc_prm prm;
	uint64_t frames;          // frames handed to rh since opening
};

struct effecttavona_play {
	const struct auplay *ap;  // stored, not used
};

// The producer and consumer indices sit on cache lines of their own, so the
// audio thread and the bridge thread do not share one for every write.
struct effecttavona_tap {
	float ring[2 * EFFECTTAVONA_RING];             // interleaved L/R
	alignas(64) std::atomic<uint64_t> wr{0};       // frames published: audio thread
	std::atomic<uint64_t> dropped{0};              // frames refused: audio thread
	alignas(64) std::atomic<uint64_t> rd{0};       // frames taken: bridge thread
	// bridge thread, under the taps' lock
	struct le le = {};
	uint64_t seen = 0;        // wr at the last tick
	uint64_t seen_ns = 0;     // when wr last moved
	uint64_t held = 0;        // frames that waited one tick already
	uint64_t reported = 0;    // dropped, as counted for the log
	bool active = false;
};

// The locks and lists live as long as the process (constant-initialised,
// never freed): a tap outlives engine runs, and a source destructor or a tap
// freed late never touches freed memory. Lock order: taps, then sources.
static struct {
	// the source list; taken by the engine thread and the bridge thread
	std::mutex lock;
	// loaded with a source open, written under the lock
	std::atomic<bool> live{false};
	bool loaded = false;
	struct list srcl = {};
	struct ausrc *ausrc = nullptr;
	struct auplay *auplay = nullptr;

	// the taps; taken by the host's main thread and the bridge thread only
	std::mutex taps_lock;
	struct list taps = {};

	// the bridge thread, from init to close
	pthread_t thread = {};
	bool running = false;
	std::atomic<bool> stop{false};
	// bridge thread only
	float *mix = nullptr;     // EFFECTTAVONA_RING interleaved frames
	bool live_seen = false;   // a source was open at the last tick
	uint64_t until_ns = 0;    // the wall clock up to which the stream holds audio
	uint64_t until_rem = 0;   // and the rest of a nanosecond, in 1/48000 ns
	uint64_t drops = 0;
	uint64_t drops_logged_ns = 0;
} bridge;

// under bridge.lock
static void effecttavona_publish(void)
{
	bridge.live.store(bridge.loaded && !list_isempty(&bridge.srcl), std::memory_order_release);
}

static inline int16_t effecttavona_sample(float x)
{
	if (x <= -1.0f)
		return -32767;
	if (x >= 1.0f)
		return 32767;
	// low 16 bits of the rounded value (NaN rounds to LONG_MIN: 0)
	return (int16_t)lrintf(x * 32767.0f);
}

#ifdef __SSE2__
// Four samples at once, with the scalar rules: clamping the product to
// +-32767 is the same as the +-1.0 tests (rounding is monotonic and 32767 is
// exact), the operand order keeps a NaN through min/max, and cvtps2dq rounds
// in the thread's current mode as lrintf does.
static inline __m128i effecttavona_sample4(const float *p)
{
	const __m128 hi = _mm_set1_ps(32767.0f);
	const __m128 lo = _mm_set1_ps(-32767.0f);
	__m128 y = _mm_mul_ps(_mm_loadu_ps(p), hi);
	y = _mm_max_ps(lo, _mm_min_ps(hi, y));
	__m128i v = _mm_cvtps_epi32(y);
	// keep the low 16 bits, sign-extended, so packing never saturates
	return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
}
#endif

// audio thread
static inline void effecttavona_interleave(float *dst, const float *left, const float *right, uint32_t n)
{
	uint32_t i = 0;
#ifdef __SSE2__
	for (; i + 4 <= n; i += 4) {
		const __m128 l = _mm_loadu_ps(left + i), r = _mm_loadu_ps(right + i);
		_mm_storeu_ps(dst + 2 * i, _mm_unpacklo_ps(l, r));
		_mm_storeu_ps(dst + 2 * i + 4, _mm_unpackhi_ps(l, r));
	}
#endif
	for (; i < n; i++) {
		dst[2 * i] = left[i];
		dst[2 * i + 1] = right[i];
	}
}

static uint64_t effecttavona_now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

extern "C" {

void effecttavona_convert(int16_t *dst, const float *src, size_t sampc)
{
	size_t i = 0;
#ifdef __SSE2__
	for (; i + 8 <= sampc; i += 8)
		_mm_storeu_si128((__m128i *)(dst + i), _mm_packs_epi32(effecttavona_sample4(src + i),
								       effecttavona_sample4(src + i + 4)));
#endif
	for (; i < sampc; i++)
		dst[i] = effecttavona_sample(src[i]);
}

// host main thread
struct effecttavona_tap *effecttavona_tap_alloc(void)
{
	struct effecttavona_tap *tap = new (std::nothrow) effecttavona_tap;
	if (!tap)
		return nullptr;
	std::lock_guard<std::mutex> g(bridge.taps_lock);
	list_append(&bridge.taps, &tap->le, tap);
	return tap;
}

// host main thread: once unlinked, the bridge thread cannot reach the tap
void effecttavona_tap_free(struct effecttavona_tap *tap)
{
	if (!tap)
		return;
	{
		std::lock_guard<std::mutex> g(bridge.taps_lock);
		list_unlink(&tap->le);
	}
	delete tap;
}

// any thread
uint64_t effecttavona_tap_dropped(const struct effecttavona_tap *tap)
{
	return tap ? tap->dropped.load(std::memory_order_relaxed) : 0;
}

// audio thread: no allocation, no lock, no system call, bounded time
void effecttavona_feed(struct effecttavona_tap *tap, const float *left, const float *right,
		       uint32_t frames)
{
	if (!tap || !frames)
		return;

	const uint64_t w = tap->wr.load(std::memory_order_relaxed);
	const uint64_t r = tap->rd.load(std::memory_order_acquire);
	if (frames > EFFECTTAVONA_RING - (w - r)) {
		tap->dropped.store(tap->dropped.load(std::memory_order_relaxed) + frames,
				   std::memory_order_relaxed);
		return;
	}

	const uint32_t at = (uint32_t)(w & (EFFECTTAVONA_RING - 1));
	const uint32_t first = frames < EFFECTTAVONA_RING - at ? frames : EFFECTTAVONA_RING - at;
	effecttavona_interleave(tap->ring + 2 * at, left, right, first);
	effecttavona_interleave(tap->ring, left + first, right + first, frames - first);
	tap->wr.store(w + frames, std::memory_order_release);
}

// bridge thread: adds k frames from the tap's ring to mix
static void effecttavona_take(struct effecttavona_tap *tap, float *mix, uint64_t k)
{
	const uint64_t r = tap->rd.load(std::memory_order_relaxed);
	for (uint64_t i = 0; i < k; i++) {
		const float *s = tap->ring + 2 * ((r + i) & (EFFECTTAVONA_RING - 1));
		mix[2 * i] += s[0];
		mix[2 * i + 1] += s[1];
	}
	tap->rd.store(r + k, std::memory_order_release);
}

// bridge thread: every open source receives every frame, in pieces, each
// stamped with the frames it had received before
static void effecttavona_deliver(const float *mix, uint64_t frames)
{
	std::lock_guard<std::mutex> g(bridge.lock);

	if (!bridge.loaded)
		return;
	for (struct le *le = bridge.srcl.head; le; le = le->next) {
		struct effecttavona_src *st = (struct effecttavona_src *)le->data;

		for (uint64_t done = 0; done < frames;) {
			uint64_t n = frames - done;
			if (n > EFFECTTAVONA_PIECE)
				n = EFFECTTAVONA_PIECE;

			effecttavona_convert(st->sampv, mix + 2 * done, 2 * (size_t)n);

			struct auframe af;
			auframe_init(&af, st->prm.fmt, st->sampv, 2 * (size_t)n);
			af.timestamp = st->frames * AUDIO_TIMEBASE / st->prm.srate;
			st->frames += n;

			st->rh(&af, st->arg);
			done += n;
		}
	}
}

// bridge thread: the stream's end moves on by n frames, without rounding drift
static void effecttavona_advance(uint64_t n)
{
	const uint64_t t = n * 1000000000u + bridge.until_rem;
	bridge.until_ns += t / EFFECTTAVONA_SILENCE_RATE;
	bridge.until_rem = t % EFFECTTAVONA_SILENCE_RATE;
}

// bridge thread: one wake-up. Mixes the active taps; frames that one tap has
// and another has not yet wait one tick for it, so blocks of one host cycle
// meet, and no tap holds the others back longer than that.
static void effecttavona_tick(uint64_t now)
{
	const bool live = bridge.live.load(std::memory_order_acquire);
	uint64_t n = 0;
	bool any = false;

	{
		std::lock_guard<std::mutex> g(bridge.taps_lock);
		uint64_t least = UINT64_MAX, must = 0;

		for (struct le *le = bridge.taps.head; le; le = le->next) {
			struct effecttavona_tap *tap = (struct effecttavona_tap *)le->data;
			const uint64_t w = tap->wr.load(std::memory_order_acquire);

			if (w != tap->seen) {
				tap->seen = w;
				tap->seen_ns = now;
				if (!tap->active)
					tap->held = 0;
				tap->active = true;
			} else if (tap->active && now - tap->seen_ns >= EFFECTTAVONA_IDLE_MS * EFFECTTAVONA_MS) {
				tap->active = false;
			}

			const uint64_t d = tap->dropped.load(std::memory_order_relaxed);
			bridge.drops += d - tap->reported;
			tap->reported = d;

			if (!tap->active || !live) {
				// nothing listens, or the tap is out of the mix: its audio goes
				tap->rd.store(w, std::memory_order_release);
				tap->held = 0;
				continue;
			}
			const uint64_t avail = w - tap->rd.load(std::memory_order_relaxed);
			least = avail < least ? avail : least;
			must = tap->held > must ? tap->held : must;
			any = true;
		}

		if (any) {
			n = least > must ? least : must;
			memset(bridge.mix, 0, 2 * n * sizeof(float));
			for (struct le *le = bridge.taps.head; le; le = le->next) {
				struct effecttavona_tap *tap = (struct effecttavona_tap *)le->data;
				if (!tap->active)
					continue;
				// only what was counted above: later frames count at the next tick
				const uint64_t avail = tap->seen - tap->rd.load(std::memory_order_relaxed);
				const uint64_t k = n < avail ? n : avail;
				effecttavona_take(tap, bridge.mix, k);
				tap->held = avail - k;
			}
		}
	}

	if (bridge.drops && now - bridge.drops_logged_ns >= EFFECTTAVONA_DROP_LOG_MS * EFFECTTAVONA_MS) {
		warning("effecttavona: %llu frames of host audio dropped, the bridge fell behind\n",
			(unsigned long long)bridge.drops);
		bridge.drops = 0;
		bridge.drops_logged_ns = now;
	}

	if (!live) {
		bridge.live_seen = false;
		return;
	}
	if (!bridge.live_seen) {
		bridge.live_seen = true;
		bridge.until_ns = now;
	}
	if (any) {
		effecttavona_deliver(bridge.mix, n);
		if (n) {
			if (bridge.until_ns < now)
				bridge.until_ns = now;
			effecttavona_advance(n);
		}
		return;
	}

	// No instance processes: silence keeps the call's media going at
	// real-time pace, from where the instances' audio ends, so the stream
	// keeps the wall clock's length across a stop.
	if (bridge.until_ns >= now)
		return;
	n = (now - bridge.until_ns) * EFFECTTAVONA_SILENCE_RATE / 1000000000u;
	// after a stall, catch up by no more than one ring's worth
	if (n > EFFECTTAVONA_RING) {
		n = EFFECTTAVONA_RING;
		bridge.until_ns = now;
	} else {
		effecttavona_advance(n);
	}
	memset(bridge.mix, 0, 2 * n * sizeof(float));
	effecttavona_deliver(bridge.mix, n);
}

// bridge thread: wakes on a steady grid until close asks it to stop
static void *effecttavona_thread(void *)
{
	uint64_t next = effecttavona_now();
	while (!bridge.stop.load(std::memory_order_acquire)) {
		const bool live = bridge.live.load(std::memory_order_acquire);
		next += (live ? EFFECTTAVONA_TICK_MS : EFFECTTAVONA_IDLE_TICK_MS) * EFFECTTAVONA_MS;
		struct timespec ts = {(time_t)(next / 1000000000u), (long)(next % 1000000000u)};
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
			;
		const uint64_t now = effecttavona_now();
		// far behind the grid (a stalled thread): start a new one from now
		if (now > next + EFFECTTAVONA_IDLE_MS * EFFECTTAVONA_MS)
			next = now;
		effecttavona_tick(now);
	}
	return nullptr;
}

// engine thread: when baresip drops the last reference to a source
static void effecttavona_src_destructor(void *arg)
{
	struct effecttavona_src *st = (struct effecttavona_src *)arg;

	{
		std::lock_guard<std::mutex> g(bridge.lock);
		list_unlink(&st->le);
		effecttavona_publish();
	}
	mem_deref(st->sampv);
}

// engine thread: baresip's ausrc_alloc, when a call's audio stream starts sending
static int effecttavona_src_alloc(struct ausrc_st **stp, const struct ausrc *as,
				  struct media_ctx **ctx, struct ausrc_prm *prm,
				  const char *device, ausrc_read_h *rh,
				  ausrc_error_h *errh, void *arg)
{
	struct effecttavona_src *st;
	(void)ctx;
	(void)device;
	(void)errh;

	if (!stp || !as || !prm || !rh)
		return EINVAL;

	if (prm->fmt != AUFMT_S16LE || prm->ch != 2 || prm->srate == 0) {
		warning("effecttavona: unsupported source format %s/%u/%u\n",
			aufmt_name((enum aufmt)prm->fmt), prm->srate, (unsigned)prm->ch);
		return ENOTSUP;
	}

	// the destructor copes with a record not yet listed and without buffer
	st = (struct effecttavona_src *)mem_zalloc(sizeof(*st), effecttavona_src_destructor);
	if (!st)
		return ENOMEM;

	st->as = as;
	st->rh = rh;
	st->arg = arg;
	st->prm = *prm;

	st->sampv = (int16_t *)mem_zalloc(EFFECTTAVONA_PIECE * 2 * sizeof(int16_t), NULL);
	if (!st->sampv) {
		mem_deref(st);
		return ENOMEM;
	}

	{
		std::lock_guard<std::mutex> g(bridge.lock);
		list_append(&bridge.srcl, &st->le, st);
		effecttavona_publish();
	}

	*stp = (struct ausrc_st *)st;
	return 0;
}

// engine thread: baresip's auplay_alloc; the write handler is never called
static int effecttavona_play_alloc(struct auplay_st **stp, const struct auplay *ap,
				   struct auplay_prm *prm, const char *device,
				   auplay_write_h *wh, void *arg)
{
	struct effecttavona_play *st;
	(void)device;
	(void)wh;
	(void)arg;

	if (!ap || !prm)
		return EINVAL;
	if (!stp)
		return EINVAL;

	st = (struct effecttavona_play *)mem_zalloc(sizeof(*st), NULL);
	if (!st)
		return ENOMEM;
	st->ap = ap;

	*stp = (struct auplay_st *)st;
	return 0;
}

// engine thread: conf_modules at engine start-up
static int effecttavona_init(void)
{
	int a, b;

	{
		std::lock_guard<std::mutex> g(bridge.lock);
		list_init(&bridge.srcl);
		bridge.loaded = true;
		effecttavona_publish();
	}

	a = ausrc_register(&bridge.ausrc, baresip_ausrcl(), "effecttavona",
			   effecttavona_src_alloc);
	b = auplay_register(&bridge.auplay, baresip_auplayl(), "effecttavona",
			    effecttavona_play_alloc);
	if (a | b)
		return a | b;

	bridge.mix = (float *)mem_zalloc(2 * EFFECTTAVONA_RING * sizeof(float), NULL);
	if (!bridge.mix)
		return ENOMEM;

	{
		// what the taps hold from before this engine run is stale; done
		// here, not on the new thread, so nothing fed after init is lost
		std::lock_guard<std::mutex> g(bridge.taps_lock);
		for (struct le *le = bridge.taps.head; le; le = le->next) {
			struct effecttavona_tap *tap = (struct effecttavona_tap *)le->data;
			const uint64_t w = tap->wr.load(std::memory_order_acquire);
			tap->rd.store(w, std::memory_order_release);
			tap->seen = w;
			tap->held = 0;
			tap->active = false;
			tap->reported = tap->dropped.load(std::memory_order_relaxed);
		}
	}
	bridge.live_seen = false;
	bridge.drops = 0;
	bridge.drops_logged_ns = 0;
	bridge.stop.store(false);

	int err = pthread_create(&bridge.thread, nullptr, effecttavona_thread, nullptr);
	if (err)
		return err;
	(void)pthread_setname_np(bridge.thread, "varnatel-tx");
	bridge.running = true;
	return 0;
}

// engine thread: mod_close at engine shutdown, or right after a failed init
static int effecttavona_close(void)
{
	if (bridge.running) {
		bridge.stop.store(true, std::memory_order_release);
		pthread_join(bridge.thread, nullptr);
		bridge.running = false;
	}
	bridge.mix = (float *)mem_deref(bridge.mix);

	bridge.ausrc = (struct ausrc *)mem_deref(bridge.ausrc);
	bridge.auplay = (struct auplay *)mem_deref(bridge.auplay);

	std::lock_guard<std::mutex> g(bridge.lock);
	bridge.loaded = false;
	effecttavona_publish();
	return 0;
}

const struct mod_export exports_effecttavona = {
	"effecttavona",
	"sound",
	effecttavona_init,
	effecttavona_close,
};

}
