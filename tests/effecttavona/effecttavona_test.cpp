// The audio bridge against the real engine: sources and players opened the way
// baresip opens them, on the engine thread; the test's own thread feeds, as
// the host's audio thread does.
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
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const config = "module\t\teffecttavona.so\n";

// One read-handler call as the source saw it.
struct piece {
	int src;
	int fmt;
	size_t sampc;
	uint64_t timestamp;
	std::vector<int16_t> samples;
};

// Every read-handler call of every source, in call order.
std::vector<piece> calls;

struct source {
	int id = 0;
	struct ausrc_st *st = nullptr;
};

void read_handler(struct auframe *af, void *arg)
{
	const source *s = static_cast<const source *>(arg);
	const int16_t *p = static_cast<const int16_t *>(af->sampv);
	calls.push_back({s->id, af->fmt, af->sampc, af->timestamp,
			 std::vector<int16_t>(p, p + af->sampc)});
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

int open_source(source &s, struct ausrc_prm prm, ausrc_read_h *rh = read_handler)
{
	int err = 0;
	vttest::engine_run([&] {
		err = ausrc_alloc(&s.st, baresip_ausrcl(), nullptr, "effecttavona", &prm,
				  nullptr, rh, nullptr, &s);
	});
	return err;
}

void close_source(source &s)
{
	vttest::engine_run([&] { s.st = (struct ausrc_st *)mem_deref(s.st); });
}

// The engine, started with a configuration that loads the module.
class bridge : public ::testing::Test {
protected:
	vttest::temp_dir dir;
	bool running = false;

	void SetUp() override
	{
		calls.clear();
		start();
	}
	void TearDown() override { stop(); }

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
};

// The conversion rule, literally: the tests, then lrintf's low 16 bits.
int16_t expected_sample(float x)
{
	if (x <= -1.0f)
		return -32767;
	if (x >= 1.0f)
		return 32767;
	return (int16_t)lrintf(x * 32767.0f);
}

// Feeds left/right through one fresh source and returns the interleaved output.
std::vector<int16_t> convert(const std::vector<float> &left, const std::vector<float> &right)
{
	source s;
	s.id = 1;
	EXPECT_EQ(0, open_source(s, prm_of(48000)));
	calls.clear();
	effecttavona_feed(left.data(), right.data(), (uint32_t)left.size());
	close_source(s);
	std::vector<int16_t> out;
	for (const piece &p : calls)
		out.insert(out.end(), p.samples.begin(), p.samples.end());
	calls.clear();
	return out;
}

TEST_F(bridge, converts_samples_by_the_table)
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
	// the tail of the conversion see it, on the left and on the right.
	const size_t frames = 19;
	for (const auto &c : cases) {
		for (size_t at = 0; at < frames; at++) {
			std::vector<float> left(frames, 0.125f), right(frames, -0.125f);
			left[at] = c.x;
			right[frames - 1 - at] = c.x;
			std::vector<int16_t> out = convert(left, right);
			ASSERT_EQ(2 * frames, out.size());
			EXPECT_EQ(c.want, out[2 * at]) << "left " << c.x << " at " << at;
			EXPECT_EQ(c.want, out[2 * (frames - 1 - at) + 1])
				<< "right " << c.x << " at " << frames - 1 - at;
			EXPECT_EQ(4096, out[2 * ((at + 1) % frames)]) << "neighbour of " << c.x;
		}
	}
}

TEST_F(bridge, conversion_follows_the_rule_in_every_rounding_mode)
{
	// Random samples around full scale, the rounding ties of the product and
	// the neighbours of +-1.0: the output must be the rule's, bit for bit.
	std::mt19937 rng(7);
	std::uniform_real_distribution<float> wide(-1.2f, 1.2f);
	std::vector<float> left, right;
	for (int i = 0; i < 9000; i++)
		left.push_back(wide(rng));
	for (int k = -40; k <= 40; k++)
		left.push_back((float)(2 * k + 1) / 65534.0f);
	float x = 1.0f;
	for (int i = 0; i < 30; i++, x = std::nextafter(x, 0.0f)) {
		left.push_back(x);
		left.push_back(-x);
		left.push_back(std::nextafter(x, 2.0f));
		left.push_back(-std::nextafter(x, 2.0f));
	}
	right.assign(left.rbegin(), left.rend());

	const int modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
	for (int mode : modes) {
		ASSERT_EQ(0, std::fesetround(mode));
		std::vector<int16_t> out = convert(left, right);
		std::vector<int16_t> want;
		for (size_t i = 0; i < left.size(); i++) {
			want.push_back(expected_sample(left[i]));
			want.push_back(expected_sample(right[i]));
		}
		std::fesetround(FE_TONEAREST);
		ASSERT_EQ(want.size(), out.size());
		for (size_t i = 0; i < want.size(); i++)
			ASSERT_EQ(want[i], out[i]) << "mode " << mode << ", sample " << i
						   << " from " << (i % 2 ? right : left)[i / 2];
	}
}

TEST_F(bridge, feeds_10000_frames_in_three_pieces_with_time_stamps)
{
	source s;
	ASSERT_EQ(0, open_source(s, prm_of(48000)));

	// Left counts frames up, right counts down, so every frame's place shows.
	std::vector<float> left(10000), right(10000);
	for (size_t i = 0; i < left.size(); i++) {
		left[i] = (float)i / 32767.0f;
		right[i] = -(float)i / 32767.0f;
	}
	effecttavona_feed(left.data(), right.data(), 10000);

	ASSERT_EQ(3u, calls.size());
	const struct {
		size_t sampc;
		uint64_t timestamp;
	} want[] = {{8192, 0}, {8192, 85333}, {3616, 170666}};
	size_t frame = 0;
	for (size_t k = 0; k < 3; k++) {
		EXPECT_EQ(AUFMT_S16LE, calls[k].fmt);
		EXPECT_EQ(want[k].sampc, calls[k].sampc) << "piece " << k;
		EXPECT_EQ(want[k].timestamp, calls[k].timestamp) << "piece " << k;
		for (size_t i = 0; i + 1 < calls[k].samples.size(); i += 2, frame++) {
			ASSERT_EQ((int16_t)frame, calls[k].samples[i]) << "left of frame " << frame;
			ASSERT_EQ(-(int16_t)frame, calls[k].samples[i + 1]) << "right of frame " << frame;
		}
	}
	EXPECT_EQ(10000u, frame);

	// The next block goes on from the frames delivered; the same array for
	// both channels gives equal channels.
	calls.clear();
	effecttavona_feed(left.data(), left.data(), 16);
	ASSERT_EQ(1u, calls.size());
	EXPECT_EQ(10000ull * 1000000 / 48000, calls[0].timestamp);
	for (size_t i = 0; i < 16; i++)
		EXPECT_EQ(calls[0].samples[2 * i], calls[0].samples[2 * i + 1]) << "frame " << i;

	// No frames: nothing delivered.
	calls.clear();
	effecttavona_feed(left.data(), right.data(), 0);
	EXPECT_TRUE(calls.empty());
	close_source(s);
}

TEST_F(bridge, two_sources_get_every_piece_in_opening_order)
{
	std::vector<float> block(5000, 0.5f);
	source a, b;
	a.id = 1;
	b.id = 2;
	ASSERT_EQ(0, open_source(a, prm_of(48000)));
	effecttavona_feed(block.data(), block.data(), 4800);
	ASSERT_EQ(0, open_source(b, prm_of(48000)));
	calls.clear();
	effecttavona_feed(block.data(), block.data(), 5000);

	ASSERT_EQ(4u, calls.size());
	const struct {
		int src;
		size_t sampc;
		uint64_t timestamp;
	} want[] = {{1, 8192, 100000}, {1, 1808, 185333}, {2, 8192, 0}, {2, 1808, 85333}};
	for (size_t k = 0; k < 4; k++) {
		EXPECT_EQ(want[k].src, calls[k].src) << "call " << k;
		EXPECT_EQ(want[k].sampc, calls[k].sampc) << "call " << k;
		EXPECT_EQ(want[k].timestamp, calls[k].timestamp) << "call " << k;
		EXPECT_EQ(16384, calls[k].samples.back()) << "call " << k;
	}

	// A closed source gets nothing more; the other goes on.
	close_source(a);
	calls.clear();
	effecttavona_feed(block.data(), block.data(), 10);
	ASSERT_EQ(1u, calls.size());
	EXPECT_EQ(2, calls[0].src);
	EXPECT_EQ(5000ull * 1000000 / 48000, calls[0].timestamp);
	close_source(b);
}

TEST_F(bridge, time_stamps_count_at_the_source_rate)
{
	const struct {
		uint32_t srate;
		uint32_t frames;
		uint64_t next;
	} cases[] = {{44100, 44100, 1000000}, {8000, 12000, 1500000}, {1, 3, 3000000}};
	std::vector<float> block(44100, 0.25f);
	for (const auto &c : cases) {
		source s;
		ASSERT_EQ(0, open_source(s, prm_of(c.srate))) << c.srate;
		effecttavona_feed(block.data(), block.data(), c.frames);
		calls.clear();
		effecttavona_feed(block.data(), block.data(), 1);
		ASSERT_EQ(1u, calls.size());
		EXPECT_EQ(c.next, calls[0].timestamp) << c.srate << " Hz";
		EXPECT_EQ(8192, calls[0].samples[0]) << "passed without resampling";
		close_source(s);
		calls.clear();
	}
}

std::vector<std::string> warnings;

void log_handler(uint32_t level, const char *msg)
{
	if (level == LEVEL_WARN)
		warnings.push_back(msg);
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
		warnings.clear();
		EXPECT_EQ(ENOTSUP, open_source(s, c.prm)) << c.warning;
		EXPECT_EQ(nullptr, s.st);
		std::vector<std::string> seen;
		vttest::engine_run([&] { seen = warnings; });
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

	// Nothing refused joined the list.
	std::vector<float> block(64, 0.5f);
	effecttavona_feed(block.data(), block.data(), 64);
	EXPECT_TRUE(calls.empty());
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
		effecttavona_feed(block.data(), block.data(), 4096);
		vttest::engine_wait([] { return false; }, 40);  // 40 ms of loop time
	}
	vttest::engine_run([&] { st = (struct auplay_st *)mem_deref(st); });
	EXPECT_EQ(0, writes.load());
}

TEST_F(bridge, feed_does_nothing_before_init_and_after_close)
{
	std::vector<float> block(4096, 0.5f);

	// A source left open across the module's close gets nothing after it.
	source s;
	ASSERT_EQ(0, open_source(s, prm_of(48000)));
	effecttavona_feed(block.data(), block.data(), 100);
	ASSERT_EQ(1u, calls.size());
	stop();
	effecttavona_feed(block.data(), block.data(), 100);
	EXPECT_EQ(1u, calls.size());
	s.st = (struct ausrc_st *)mem_deref(s.st);
	effecttavona_feed(block.data(), block.data(), 100);
	EXPECT_EQ(1u, calls.size());

	// The next engine start loads the module afresh; a new source starts at 0.
	start();
	calls.clear();
	ASSERT_EQ(0, open_source(s, prm_of(48000)));
	effecttavona_feed(block.data(), block.data(), 100);
	ASSERT_EQ(1u, calls.size());
	EXPECT_EQ(0u, calls[0].timestamp);
	close_source(s);
}

// Read handler for the race: counts and checks on the feeding thread.
struct race_source {
	struct ausrc_st *st = nullptr;
	std::atomic<uint64_t> pieces{0};
	std::atomic<uint64_t> bad{0};
	uint64_t frames = 0;
};

void race_handler(struct auframe *af, void *arg)
{
	race_source *r = static_cast<race_source *>(arg);
	if (af->sampc != 1024 || af->timestamp != r->frames * 1000000 / 48000 ||
	    static_cast<const int16_t *>(af->sampv)[1023] != 16384)
		r->bad++;
	r->frames += af->sampc / 2;
	r->pieces++;
}

TEST(bridge_race, feed_racing_with_engine_start_and_close_is_safe)
{
	// The host's audio thread, feeding all along; joined however the test ends.
	struct feeder {
		std::atomic<bool> stop{false};
		std::thread thread{[this] {
			std::vector<float> block(512, 0.5f);
			// bounded: about 60 s of audio at most, however long the cycles take
			for (int i = 0; i < 500000 && !stop.load(); i++) {
				effecttavona_feed(block.data(), block.data(), 512);
				std::this_thread::sleep_for(std::chrono::microseconds(100));
			}
		}};
		~feeder()
		{
			stop = true;
			thread.join();
		}
	} audio;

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
