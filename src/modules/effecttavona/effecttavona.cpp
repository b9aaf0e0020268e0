// Audio bridge: hands the host's input blocks, as interleaved 16-bit stereo,
// to every audio source that baresip opens on the "effecttavona" backend.
#include <re.h>
#include <rem.h>
#include <baresip.h>

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "modules/effecttavona/effecttavona.h"

// Largest piece handed to a read handler; a source's buffer holds one piece.
enum { EFFECTTAVONA_PIECE = 4096 };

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

// The lock lives as long as the process (constant-initialised, trivially
// destructible, never freed), so a feed that races the module's close never
// touches freed memory. `loaded` and the source list are published under it:
// the feed reads nothing outside it, and does nothing while `loaded` is false
// (before init, after close), even when the engine loop ended on its own while
// instances still feed.
static struct {
	std::mutex lock;
	// loaded with a source open, written under the lock: lets a feed with no
	// call up return without taking it
	std::atomic<bool> live{false};
	bool loaded = false;
	struct list srcl = {};
	struct ausrc *ausrc = nullptr;
	struct auplay *auplay = nullptr;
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

static void effecttavona_convert(int16_t *dst, const float *left, const float *right, size_t n)
{
	size_t i = 0;
#ifdef __SSE2__
	for (; i + 8 <= n; i += 8) {
		__m128i l = _mm_packs_epi32(effecttavona_sample4(left + i),
					    effecttavona_sample4(left + i + 4));
		__m128i r = _mm_packs_epi32(effecttavona_sample4(right + i),
					    effecttavona_sample4(right + i + 4));
		_mm_storeu_si128((__m128i *)(dst + 2 * i), _mm_unpacklo_epi16(l, r));
		_mm_storeu_si128((__m128i *)(dst + 2 * i + 8), _mm_unpackhi_epi16(l, r));
	}
#endif
	for (; i < n; i++) {
		dst[2 * i] = effecttavona_sample(left[i]);
		dst[2 * i + 1] = effecttavona_sample(right[i]);
	}
}

extern "C" {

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

// audio thread: no allocation, no locks but the bridge's, never waits
void effecttavona_feed(const float *left, const float *right, uint32_t frames)
{
	if (!bridge.live.load(std::memory_order_acquire))
		return;

	std::lock_guard<std::mutex> g(bridge.lock);

	if (!bridge.loaded || list_isempty(&bridge.srcl) || frames == 0)
		return;

	for (struct le *le = bridge.srcl.head; le; le = le->next) {
		struct effecttavona_src *st = (struct effecttavona_src *)le->data;
		uint32_t done = 0;

		do {
			uint32_t n = frames - done;
			if (n > EFFECTTAVONA_PIECE)
				n = EFFECTTAVONA_PIECE;

			effecttavona_convert(st->sampv, left + done, right + done, n);

			struct auframe af;
			auframe_init(&af, st->prm.fmt, st->sampv, 2 * (size_t)n);
			af.timestamp = st->frames * AUDIO_TIMEBASE / st->prm.srate;
			st->frames += n;

			st->rh(&af, st->arg);
			done += n;
		} while (done < frames);
	}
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

	return a | b;
}

// engine thread: mod_close at engine shutdown, or right after a failed init
static int effecttavona_close(void)
{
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
