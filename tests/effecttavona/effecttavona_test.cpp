// The audio bridge against the real engine: sources and players opened the way
// baresip opens them, on the engine thread; the test's own thread feeds taps,
// as the host's audio thread does, and the bridge thread delivers.
#include "support/engine.h"
#include "modules/effecttavona/effecttavona.h"

#include <gtest/gtest.h>
#include <re.h>
#include <rem.h>
#include <baresip.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const config = "module\t\teffecttavona.so\n";

using clock_type = std::chrono::steady_clock;

// One read-handler call as the source saw it.
struct piece {
	int src;
	int fmt;
	size_t sampc;
	uint64_t timestamp;
	std::vector<int16_t> samples;

	bool silent() const
	{
		for (int16_t v : samples)
			if (v)
				return false;
		return true;
	}
};

// Every read-handler call of every source, in call order; the bridge thread
// writes, the test reads.
struct recorder {
	std::mutex lock;
	std::vector<piece> calls;

	std::vector<piece> of(int src)
	{
		std::lock_guard<std::mutex> g(lock);
		std::vector<piece> v;
		for (const piece &p : calls)
			if (src < 0 || p.src == src)
				v.push_back(p);
		return v;
	}
	void clear()
	{
		std::lock_guard<std::mutex> g(lock);
		calls.clear();
	}
} rec;

struct source {
	int id = 0;
	struct ausrc_st *st = nullptr;
};

// bridge thread
void read_handler(struct auframe *af, void *arg)
{
	const source *s = static_cast<const source *>(arg);
	const int16_t *p = static_cast<const int16_t *>(af->sampv);
	std::lock_guard<std::mutex> g(rec.lock);
	rec.calls.push_back({s->id, af->fmt, af->sampc, af->timestamp, std::vector<int16_t>(p, p + af->sampc)});
}

struct ausrc_prm prm_of(uint32_t srate, uint8_t ch = 2, int fmt = AUFMT_S16LE)
{
	struct ausrc_prm prm;
	std::memset(&prm, 0, sizeof(prm));
	prm.srate = srate;
	prm.ch = ch;
	prm.ptime = 20;
	prm.fmt = fmt;
	return prm;
}

int open_source(source &s, struct ausrc_prm prm, ausrc_read_h *rh = read_handler, void *arg = nullptr)
{
	int err = 0;
	vttest::engine_run([&] {
		err = ausrc_alloc(&s.st, baresip_ausrcl(), nullptr, "effecttavona", &prm,
				  nullptr, rh, nullptr, arg ? arg : &s);
	});
	return err;
}

void close_source(source &s)
{
	vttest::engine_run([&] { s.st = (struct ausrc_st *)mem_deref(s.st); });
}

bool wait_for(const std::function<bool()> &pred, int ms)
{
	const auto end = clock_type::now() + std::chrono::milliseconds(ms);
	while (!pred()) {
		if (clock_type::now() >= end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

// The samples of the calls that carried sound, joined, from the first frame
// that is not silent (a warm-up's zeros may share a piece with the sound).
std::vector<int16_t> sound_of(const std::vector<piece> &calls)
{
	std::vector<int16_t> v;
	for (const piece &p : calls)
		if (!p.silent())
			v.insert(v.end(), p.samples.begin(), p.samples.end());
	size_t i = 0;
	while (i + 1 < v.size() && v[i] == 0 && v[i + 1] == 0)
		i += 2;
	v.erase(v.begin(), v.begin() + (ptrdiff_t)i);
	return v;
}

size_t sound_frames(int src)
{
	return sound_of(rec.of(src)).size() / 2;
}

// Every call: the source's format, at most 4096 frames, stamped with the
// frames delivered to that source before it, at the source's rate.
void expect_stamped(const std::vector<piece> &calls, uint32_t srate, const std::string &what)
{
	uint64_t frames = 0;
	for (size_t k = 0; k < calls.size(); k++) {
		EXPECT_EQ(AUFMT_S16LE, calls[k].fmt) << what << ", call " << k;
		EXPECT_LE(calls[k].sampc, 8192u) << what << ", call " << k;
		EXPECT_EQ(0u, calls[k].sampc % 2) << what << ", call " << k;
		ASSERT_EQ(frames * 1000000 / srate, calls[k].timestamp) << what << ", call " << k;
		frames += calls[k].sampc / 2;
	}
}

// The conversion rule, literally: the tests, then lrintf's low 16 bits.
int16_t expected_sample(float x)
{
	if (x <= -1.0f)
		return -32767;
	if (x >= 1.0f)
		return 32767;
	return (int16_t)lrintf(x * 32767.0f);
}

std::vector<float> signal(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> wide(-1.2f, 1.2f);
	std::vector<float> v(n);
	for (float &x : v) {
		x = wide(rng);
		if (x == 0.0f)
			x = 0.5f;
	}
	return v;
}

// The engine, started with a configuration that loads the module, and one tap.
class bridge : public ::testing::Test {
protected:
	vttest::temp_dir dir;
	bool running = false;
	struct effecttavona_tap *tap = nullptr;

	void SetUp() override
	{
		rec.clear();
		tap = effecttavona_tap_alloc();
		ASSERT_NE(nullptr, tap);
		start();
	}
	void TearDown() override
	{
		stop();
		effecttavona_tap_free(tap);
	}

	void start()
	{
		ASSERT_EQ(0, vttest::engine_start(dir.path, config, false, true));
		running = true;
		bool loaded = false;
		vttest::engine_run([&] { loaded = mod_find("effecttavona.so") != nullptr; });
		ASSERT_TRUE(loaded) << "the module line did not load effecttavona";
	}
	void stop()
	{
		if (running)
			vttest::engine_stop();
		running = false;
	}
	// makes the taps active, so a source opened next meets no silence first;
	// taps that are to be mixed publish alike, as one host cycle's would
	void warm_up(struct effecttavona_tap *other = nullptr)
	{
		std::vector<float> z(16, 0.0f);
		effecttavona_feed(tap, z.data(), z.data(), 16);
		effecttavona_feed(other, z.data(), z.data(), 16);
		std::this_thread::sleep_for(std::chrono::milliseconds(12));
	}
};

TEST(conversion, converts_samples_by_the_table)
{
	const float inf = std::numeric_limits<float>::infinity();
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const struct {
		float x;
		int16_t want;
	} cases[] = {
		{0.0f, 0},           {-0.0f, 0},          {1.0f, 32767},
		{-1.0f, -32767},     {2.0f, 32767},       {-3.0f, -32767},
		{inf, 32767},        {-inf, -32767},      {0.5f, 16384},
		{-0.5f, -16384},     {0.25f, 8192},       {0.75f, 24575},
		{nan, 0},            {0.999999940f, 32767}, {-0.999999940f, -32767},
		{1.0f / 65534.0f, 0}, {3.0f / 65534.0f, 2}, {-3.0f / 65534.0f, -2},
		{5.0f / 65534.0f, 2}, {1e-30f, 0},        {-1e-30f, 0},
	};
	// Each case at every position of a 19-frame block, so both the bulk and
	// the tail of the conversion see it.
	const size_t n = 38;
	for (const auto &c : cases) {
		for (size_t at = 0; at < n; at++) {
			std::vector<float> in(n, 0.125f);
			std::vector<int16_t> out(n, 99);
			in[at] = c.x;
			effecttavona_convert(out.data(), in.data(), n);
			EXPECT_EQ(c.want, out[at]) << c.x << " at " << at;
			EXPECT_EQ(4096, out[(at + 1) % n]) << "neighbour of " << c.x;
		}
	}
}

TEST(conversion, follows_the_rule_in_every_rounding_mode)
{
	// Random samples around full scale, the rounding ties of the product and
	// the neighbours of +-1.0: the output must be the rule's, bit for bit.
	std::vector<float> in = signal(9000, 7);
	for (int k = -40; k <= 40; k++)
		in.push_back((float)(2 * k + 1) / 65534.0f);
	float x = 1.0f;
	for (int i = 0; i < 30; i++, x = std::nextafter(x, 0.0f)) {
		in.push_back(x);
		in.push_back(-x);
		in.push_back(std::nextafter(x, 2.0f));
		in.push_back(-std::nextafter(x, 2.0f));
	}

	const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
	for (int mode : modes) {
		std::vector<int16_t> out(in.size()), want(in.size());
		ASSERT_EQ(0, std::fesetround(mode));
		effecttavona_convert(out.data(), in.data(), in.size());
		for (size_t i = 0; i < in.size(); i++)
			want[i] = expected_sample(in[i]);
		std::fesetround(FE_TONEAREST);
		for (size_t i = 0; i < in.size(); i++)
			ASSERT_EQ(want[i], out[i]) << "mode " << mode << ", sample " << i << " from " << in[i];
	}
}

TEST_F(bridge, one_instance_arrives_bit_exact_in_pieces_with_time_stamps)
{
	warm_up();
	source s;
	s.id = 1;
	ASSERT_EQ(0, open_source(s, prm_of(48000)));

	// 10000 frames in one feed, then 16 with the same array for both channels
	std::vector<float> left = signal(10000, 1), right = signal(10000, 2);
	effecttavona_feed(tap, left.data(), right.data(), 10000);
	effecttavona_feed(tap, left.data(), left.data(), 16);
	ASSERT_TRUE(wait_for([] { return sound_frames(1) >= 10016; }, 5000));
	close_source(s);

	const std::vector<piece> calls = rec.of(1);
	expect_stamped(calls, 48000, "48000 Hz");
	std::vector<int16_t> want;
	for (size_t i = 0; i < 10000; i++) {
		want.push_back(expected_sample(left[i]));
		want.push_back(expected_sample(right[i]));
	}
	for (size_t i = 0; i < 16; i++) {
		want.push_back(expected_sample(left[i]));
		want.push_back(expected_sample(left[i]));
	}
	EXPECT_EQ(want, sound_of(calls));
	size_t pieces = 0;
	for (const piece &p : calls)
		pieces += !p.silent();
	EXPECT_GE(pieces, 3u) << "10000 frames in pieces of at most 4096";

	// a closed source gets nothing more
	const size_t n = rec.of(1).size();
	effecttavona_feed(tap, left.data(), right.data(), 100);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(n, rec.of(1).size());
}

TEST_F(bridge, two_sources_get_every_frame_in_opening_order_each_with_its_own_count)
{
	std::vector<float> block(5000, 0.5f);
	warm_up();
	source a, b;
	a.id = 1;
	b.id = 2;
	ASSERT_EQ(0, open_source(a, prm_of(48000)));
	effecttavona_feed(tap, block.data(), block.data(), 4800);
	ASSERT_TRUE(wait_for([] { return sound_frames(1) >= 4800; }, 5000));
	ASSERT_EQ(0, open_source(b, prm_of(48000)));
	effecttavona_feed(tap, block.data(), block.data(), 5000);
	ASSERT_TRUE(wait_for([] { return sound_frames(2) >= 5000; }, 5000));
	close_source(a);
	close_source(b);

	const std::vector<piece> all = rec.of(-1), ca = rec.of(1), cb = rec.of(2);
	expect_stamped(ca, 48000, "first source");
	expect_stamped(cb, 48000, "second source");
	ASSERT_FALSE(cb.empty());
	EXPECT_EQ(0u, cb[0].timestamp) << "a source opened later starts at 0";
	EXPECT_EQ(2 * 9800u, sound_of(ca).size());
	EXPECT_EQ(std::vector<int16_t>(2 * 5000, 16384), sound_of(cb));
	// the later-opened source never gets a piece before the earlier one has it
	size_t seen_a = 0, seen_b = 0;
	for (const piece &p : all) {
		(p.src == 1 ? seen_a : seen_b) += p.sampc;
		EXPECT_LE(seen_b, seen_a);
	}
}

TEST_F(bridge, time_stamps_count_at_the_source_rate)
{
	const uint32_t rates[] = {44100, 8000, 1};
	std::vector<float> block(4000, 0.25f);
	for (uint32_t rate : rates) {
		rec.clear();
		warm_up();
		source s;
		s.id = 1;
		ASSERT_EQ(0, open_source(s, prm_of(rate))) << rate;
		for (int i = 0; i < 3; i++)
			effecttavona_feed(tap, block.data(), block.data(), 4000);
		ASSERT_TRUE(wait_for([] { return sound_frames(1) >= 12000; }, 5000)) << rate;
		close_source(s);
		const std::vector<piece> calls = rec.of(1);
		expect_stamped(calls, rate, std::to_string(rate) + " Hz");
		EXPECT_EQ(std::vector<int16_t>(2 * 12000, 8192), sound_of(calls)) << "passed without resampling";
	}
}

// Warnings come from the engine thread and the bridge thread.
std::mutex warnings_lock;
std::vector<std::string> warnings;

void log_handler(uint32_t level, const char *msg)
{
	std::lock_guard<std::mutex> g(warnings_lock);
	if (level == LEVEL_WARN)
		warnings.push_back(msg);
}

std::vector<std::string> warnings_seen()
{
	std::lock_guard<std::mutex> g(warnings_lock);
	return warnings;
}

void warnings_clear()
{
	std::lock_guard<std::mutex> g(warnings_lock);
	warnings.clear();
}

TEST_F(bridge, refuses_other_formats_with_a_warning)
{
	struct log lg;
	std::memset(&lg, 0, sizeof(lg));
	lg.h = log_handler;
	vttest::engine_run([&] { log_register_handler(&lg); });

	const struct {
		struct ausrc_prm prm;
		const char *warning;
	} cases[] = {
		{prm_of(48000, 1), "effecttavona: unsupported source format S16LE/48000/1\n"},
		{prm_of(48000, 2, AUFMT_FLOAT), "effecttavona: unsupported source format FLOAT/48000/2\n"},
		{prm_of(0), "effecttavona: unsupported source format S16LE/0/2\n"},
		{prm_of(48000, 6, AUFMT_PCMA), "effecttavona: unsupported source format PCMA/48000/6\n"},
		{prm_of(48000, 2, 99), "effecttavona: unsupported source format ?\?\?/48000/2\n"},
	};
	for (const auto &c : cases) {
		source s;
		warnings_clear();
		EXPECT_EQ(ENOTSUP, open_source(s, c.prm)) << c.warning;
		EXPECT_EQ(nullptr, s.st);
		const std::vector<std::string> seen = warnings_seen();
		ASSERT_EQ(1u, seen.size()) << c.warning;
		EXPECT_EQ(c.warning, seen[0]);
	}

	// Missing arguments, straight to the registered backend.
	int e_st = 0, e_prm = 0, e_rh = 0, e_as = 0;
	source s;
	vttest::engine_run([&] {
		const struct ausrc *as = ausrc_find(baresip_ausrcl(), "effecttavona");
		ASSERT_NE(nullptr, as);
		struct ausrc_prm prm = prm_of(48000);
		e_st = as->alloch(nullptr, as, nullptr, &prm, nullptr, read_handler, nullptr, &s);
		e_prm = as->alloch(&s.st, as, nullptr, nullptr, nullptr, read_handler, nullptr, &s);
		e_rh = as->alloch(&s.st, as, nullptr, &prm, nullptr, nullptr, nullptr, &s);
		e_as = as->alloch(&s.st, nullptr, nullptr, &prm, nullptr, read_handler, nullptr, &s);
		log_unregister_handler(&lg);
	});
	EXPECT_EQ(EINVAL, e_st);
	EXPECT_EQ(EINVAL, e_prm);
	EXPECT_EQ(EINVAL, e_rh);
	EXPECT_EQ(EINVAL, e_as);
	EXPECT_EQ(nullptr, s.st);

	// Nothing refused joined the list: no silence, no audio.
	std::vector<float> block(64, 0.5f);
	effecttavona_feed(tap, block.data(), block.data(), 64);
	std::this_thread::sleep_for(std::chrono::milliseconds(30));
	EXPECT_TRUE(rec.of(-1).empty());
}

std::atomic<int> writes{0};

void write_handler(struct auframe *, void *) { writes++; }

TEST_F(bridge, player_opens_and_never_asks_for_audio)
{
	struct auplay_st *st = nullptr;
	struct auplay_prm prm;
	std::memset(&prm, 0, sizeof(prm));
	prm.srate = 48000;
	prm.ch = 2;
	prm.ptime = 20;
	int err = -1, e_prm = 0, e_ap = 0, e_st = 0;
	vttest::engine_run([&] {
		err = auplay_alloc(&st, baresip_auplayl(), "effecttavona", &prm, nullptr,
				   write_handler, nullptr);
		const struct auplay *ap = auplay_find(baresip_auplayl(), "effecttavona");
		struct auplay_st *other = nullptr;
		e_prm = ap->alloch(&other, ap, nullptr, nullptr, write_handler, nullptr);
		e_ap = ap->alloch(&other, nullptr, &prm, nullptr, write_handler, nullptr);
		e_st = ap->alloch(nullptr, ap, &prm, nullptr, write_handler, nullptr);
	});
	ASSERT_EQ(0, err);
	EXPECT_NE(nullptr, st);
	EXPECT_EQ(EINVAL, e_prm);
	EXPECT_EQ(EINVAL, e_ap);
	EXPECT_EQ(EINVAL, e_st);

	// Feed and let the loop run for a while: the player stays silent.
	std::vector<float> block(4096, 0.5f);
	for (int i = 0; i < 5; i++) {
		effecttavona_feed(tap, block.data(), block.data(), 4096);
		vttest::engine_wait([] { return false; }, 40);  // 40 ms of loop time
	}
	vttest::engine_run([&] { st = (struct auplay_st *)mem_deref(st); });
	EXPECT_EQ(0, writes.load());
}

// A read handler that holds the bridge thread until the test lets it go.
struct stall {
	std::mutex lock;
	std::condition_variable cv;
	bool armed = false, stalled = false, released = false;
};
stall gate;

// bridge thread
void stalling_handler(struct auframe *af, void *arg)
{
	read_handler(af, arg);
	std::unique_lock<std::mutex> g(gate.lock);
	if (!gate.armed)
		return;
	gate.armed = false;
	gate.stalled = true;
	gate.cv.notify_all();
	gate.cv.wait_for(g, std::chrono::seconds(10), [] { return gate.released; });
}

void arm_stall()
{
	std::lock_guard<std::mutex> g(gate.lock);
	gate.armed = true;
	gate.stalled = gate.released = false;
}

bool wait_stalled()
{
	std::unique_lock<std::mutex> g(gate.lock);
	return gate.cv.wait_for(g, std::chrono::seconds(5), [] { return gate.stalled; });
}

void release_stall()
{
	std::lock_guard<std::mutex> g(gate.lock);
	gate.released = true;
	gate.cv.notify_all();
}

TEST_F(bridge, full_ring_drops_and_counts_without_blocking_and_the_bridge_logs_it)
{
	struct log lg;
	std::memset(&lg, 0, sizeof(lg));
	lg.h = log_handler;
	warnings_clear();
	vttest::engine_run([&] { log_register_handler(&lg); });

	source s;
	s.id = 1;
	arm_stall();
	ASSERT_EQ(0, open_source(s, prm_of(48000), stalling_handler));
	ASSERT_TRUE(wait_stalled());

	// The bridge thread is held: 40 blocks of 512 meet a ring of 16384
	// frames. A feed that waited for the bridge would never come back here.
	std::vector<float> block(512, 0.25f);
	for (int i = 0; i < 40; i++)
		effecttavona_feed(tap, block.data(), block.data(), 512);
	EXPECT_EQ(8u * 512, effecttavona_tap_dropped(tap));
	release_stall();

	ASSERT_TRUE(wait_for([] { return sound_frames(1) >= 16384; }, 5000));
	EXPECT_TRUE(wait_for([] { return !warnings_seen().empty(); }, 3000));
	const std::vector<std::string> seen = warnings_seen();
	vttest::engine_run([&] { log_unregister_handler(&lg); });
	ASSERT_EQ(1u, seen.size());
	EXPECT_EQ("effecttavona: 4096 frames of host audio dropped, the bridge fell behind\n", seen[0]);
	close_source(s);
	EXPECT_EQ(std::vector<int16_t>(2 * 16384, 8192), sound_of(rec.of(1)));
}

TEST_F(bridge, instances_mix_aligned_and_an_idle_one_drops_out)
{
	struct effecttavona_tap *other = effecttavona_tap_alloc();
	ASSERT_NE(nullptr, other);
	warm_up(other);
	source s;
	s.id = 1;
	ASSERT_EQ(0, open_source(s, prm_of(48000), stalling_handler));

	// Each round, while the bridge is held, both taps publish a host cycle's
	// worth: the next tick mixes them sample by sample, clamped at full scale.
	const struct {
		float a, b;
		int16_t want;
	} rounds[] = {{0.25f, 0.125f, 12288}, {0.75f, 0.75f, 32767}, {-0.5f, -0.75f, -32767}, {0.5f, -0.25f, 8192}};
	for (const auto &r : rounds) {
		rec.clear();
		arm_stall();
		std::vector<float> zero(16, 0.0f);
		effecttavona_feed(tap, zero.data(), zero.data(), 16);
		effecttavona_feed(other, zero.data(), zero.data(), 16);
		ASSERT_TRUE(wait_stalled());
		std::vector<float> a(960, r.a), b(960, r.b);
		for (int i = 0; i < 4; i++) {
			effecttavona_feed(tap, a.data(), a.data(), 960);
			effecttavona_feed(other, b.data(), b.data(), 960);
		}
		release_stall();
		ASSERT_TRUE(wait_for([] { return sound_frames(1) >= 3840; }, 5000));
		EXPECT_EQ(std::vector<int16_t>(2 * 3840, r.want), sound_of(rec.of(1))) << r.a << " + " << r.b;
	}

	// The other tap stops publishing: this one's audio keeps arriving whole.
	rec.clear();
	std::vector<float> a(480, 0.25f);
	const auto t0 = clock_type::now();
	for (int i = 0; i < 30; i++) {
		effecttavona_feed(tap, a.data(), a.data(), 480);
		std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * (i + 1)));
	}
	ASSERT_TRUE(wait_for([] { return sound_frames(1) >= 30 * 480; }, 5000));
	EXPECT_EQ(std::vector<int16_t>(2 * 30 * 480, 8192), sound_of(rec.of(1)));
	close_source(s);
	effecttavona_tap_free(other);
}

TEST_F(bridge, silence_keeps_an_open_source_going_and_audio_takes_over)
{
	source s;
	s.id = 1;
	const auto t0 = clock_type::now();
	ASSERT_EQ(0, open_source(s, prm_of(48000)));
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();

	// Silence at 48000 frames a second, by the clock: within a few ticks of it.
	std::vector<piece> calls = rec.of(1);
	uint64_t frames = 0;
	for (const piece &p : calls) {
		EXPECT_TRUE(p.silent());
		frames += p.sampc / 2;
	}
	EXPECT_LE(frames, (uint64_t)(elapsed * 48000));
	EXPECT_GE(frames, (uint64_t)((elapsed - 0.1) * 48000)) << "over " << elapsed << " s";

	// A tap that publishes takes over at once: from its first frame on, its
	// audio alone, without silence in between, while it publishes in time.
	std::vector<float> a(240, 0.25f);
	const size_t before = calls.size();
	const auto t1 = clock_type::now();
	for (int i = 0; i < 40; i++) {
		effecttavona_feed(tap, a.data(), a.data(), 240);
		std::this_thread::sleep_until(t1 + std::chrono::microseconds(5000 * (i + 1)));
	}
	ASSERT_TRUE(wait_for([] { return sound_frames(1) >= 40 * 240; }, 5000));

	// The tap stops: after it has dropped out, silence fills the time since
	// its audio ended, so the stream keeps the wall clock's length.
	std::this_thread::sleep_for(std::chrono::milliseconds(400));
	const double total = std::chrono::duration<double>(clock_type::now() - t0).count();
	close_source(s);
	calls = rec.of(1);
	expect_stamped(calls, 48000, "silence, then audio, then silence");
	frames = 0;
	for (const piece &p : calls)
		frames += p.sampc / 2;
	EXPECT_LE(frames, (uint64_t)((total + 0.01) * 48000));
	EXPECT_GE(frames, (uint64_t)((total - 0.04) * 48000)) << "over " << total << " s";
	size_t first = before;
	while (first < calls.size() && calls[first].silent())
		first++;
	size_t n = 0;
	for (size_t k = first; k < calls.size() && n < 40 * 240; k++) {
		EXPECT_FALSE(calls[k].silent()) << "call " << k;
		n += calls[k].sampc / 2;
	}
	EXPECT_EQ(40u * 240, n);
}


TEST_F(bridge, its_thread_runs_with_each_engine_and_ends_with_it)
{
	std::vector<float> block(100, 0.5f);
	for (int run = 0; run < 3; run++) {
		SCOPED_TRACE("run " + std::to_string(run));
		EXPECT_EQ(1, vttest::threads_named("varnatel-tx"));
		// A source left open across the module's close gets nothing after it.
		rec.clear();
		warm_up();
		source s;
		s.id = 1;
		ASSERT_EQ(0, open_source(s, prm_of(48000)));
		effecttavona_feed(tap, block.data(), block.data(), 100);
		ASSERT_TRUE(wait_for([] { return sound_frames(1) >= 100; }, 5000));
		stop();
		EXPECT_EQ(0, vttest::threads_named("varnatel-tx"));
		const size_t n = rec.of(1).size();
		effecttavona_feed(tap, block.data(), block.data(), 100);
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		EXPECT_EQ(n, rec.of(1).size());
		s.st = (struct ausrc_st *)mem_deref(s.st);

		// The next engine start loads the module afresh; a new source starts
		// at 0 and gets nothing that was fed while no engine ran.
		start();
		rec.clear();
		warm_up();
		ASSERT_EQ(0, open_source(s, prm_of(48000)));
		effecttavona_feed(tap, block.data(), block.data(), 100);
		ASSERT_TRUE(wait_for([] { return sound_frames(1) >= 100; }, 5000));
		close_source(s);
		const std::vector<piece> calls = rec.of(1);
		ASSERT_FALSE(calls.empty());
		EXPECT_EQ(0u, calls[0].timestamp);
		EXPECT_EQ(200u, sound_of(calls).size());
	}
}

// Read handler for the race: checks on the bridge thread.
struct race_source {
	struct ausrc_st *st = nullptr;
	std::atomic<uint64_t> pieces{0};
	std::atomic<uint64_t> bad{0};
	uint64_t frames = 0;
};

void race_handler(struct auframe *af, void *arg)
{
	race_source *r = static_cast<race_source *>(arg);
	const int16_t *v = static_cast<const int16_t *>(af->sampv);
	bool ok = af->sampc && af->sampc <= 8192 && af->timestamp == r->frames * 1000000 / 48000;
	for (size_t i = 0; ok && i < af->sampc; i++)
		ok = v[i] == 16384 || v[i] == 0;
	r->bad += !ok;
	r->frames += af->sampc / 2;
	r->pieces++;
}

TEST(bridge_race, feeds_racing_engine_starts_and_closes_and_instances_coming_and_going)
{
	// The host's audio thread, feeding all along, and its main thread making
	// and freeing other instances' taps; joined however the test ends.
	struct host {
		std::atomic<bool> stop{false};
		struct effecttavona_tap *tap = effecttavona_tap_alloc();
		std::thread audio{[this] {
			std::vector<float> block(512, 0.5f);
			// bounded: about 60 s of audio at most, however long the cycles take
			for (int i = 0; i < 500000 && !stop.load(); i++) {
				effecttavona_feed(tap, block.data(), block.data(), 512);
				std::this_thread::sleep_for(std::chrono::microseconds(100));
			}
		}};
		std::thread main{[this] {
			std::vector<float> block(512, 0.0f);
			for (int i = 0; i < 100000 && !stop.load(); i++) {
				struct effecttavona_tap *t = effecttavona_tap_alloc();
				effecttavona_feed(t, block.data(), block.data(), 512);
				std::this_thread::sleep_for(std::chrono::microseconds(300));
				effecttavona_tap_free(t);
			}
		}};
		~host()
		{
			stop = true;
			audio.join();
			main.join();
			effecttavona_tap_free(tap);
		}
	} daw;
	ASSERT_NE(nullptr, daw.tap);

	for (int cycle = 0; cycle < 4; cycle++) {
		vttest::temp_dir dir;
		ASSERT_EQ(0, vttest::engine_start(dir.path, config, false, true));
		// On odd cycles the second source is still open when the module closes.
		race_source rs[2];
		for (int k = 0; k < 2; k++) {
			race_source &r = rs[k];
			struct ausrc_prm prm = prm_of(48000);
			int err = -1;
			vttest::engine_run([&] {
				err = ausrc_alloc(&r.st, baresip_ausrcl(), nullptr, "effecttavona",
						  &prm, nullptr, race_handler, nullptr, &r);
			});
			ASSERT_EQ(0, err);
			EXPECT_TRUE(vttest::engine_wait([&] { return r.pieces.load() >= 20; }, 10000))
				<< "cycle " << cycle;
			if (k == 0 || cycle % 2 == 0)
				vttest::engine_run([&] { r.st = (struct ausrc_st *)mem_deref(r.st); });
		}
		vttest::engine_stop();
		uint64_t after_close = rs[1].pieces.load();
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		EXPECT_EQ(after_close, rs[1].pieces.load()) << "fed after close, cycle " << cycle;
		rs[1].st = (struct ausrc_st *)mem_deref(rs[1].st);
		for (const race_source &r : rs)
			EXPECT_EQ(0u, r.bad.load()) << "cycle " << cycle;
	}
}

}
