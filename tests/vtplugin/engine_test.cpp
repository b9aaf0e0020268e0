// The shared engine, started by plug-in instances in this process through
// clap_entry, with its configuration directory in a temp directory.
#include "core/vtconf.h"
#include "core/vtplugin.h"
#include "modules/effecttavona/effecttavona.h"
#include "host/vthost.h"
#include "support/engine.h"
#include "tls_peer.h"
#include "vtbuild.h"

#include <gtest/gtest.h>
#include <re.h>
#include <baresip.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <math.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

/* ---- the feed, as the process callback hands it over ---- */

namespace {

// One record per feed call, with checks made at the moment of the call against the buffers that
// watch points at.
struct feed_call {
	const float *left;
	const float *right;
	uint32_t frames;
	bool piece_not_yet_copied;  // its output range still held the fill value
	bool earlier_copied;        // everything before it was already copied
};

// Set by a test before it processes audio; while in_left or out_left is null the checks are
// skipped and both flags of each call stay true. fill is the value the output buffer was filled
// with, so any frame still holding it has not been copied.
struct feed_watch {
	const float *in_left = nullptr;
	const float *out_left = nullptr;
	float fill = 0;
	std::vector<feed_call> calls;
} watch;

}

extern "C" void __real_effecttavona_feed(struct effecttavona_tap *tap, const float *left,
					 const float *right, uint32_t frames);

// audio thread (the test's own): records, then feeds the real bridge
extern "C" void __wrap_effecttavona_feed(struct effecttavona_tap *tap, const float *left,
					 const float *right, uint32_t frames)
{
	// Both flags start true and are only cleared by a failed check.
	feed_call c{left, right, frames, true, true};
	if (watch.in_left && watch.out_left) {
		// The feed receives pointers into the host's input buffer, so the difference to its start
		// gives this piece's offset in frames.
		const ptrdiff_t off = left - watch.in_left;
		for (uint32_t i = 0; i < frames; ++i)
			c.piece_not_yet_copied = c.piece_not_yet_copied && watch.out_left[off + i] == watch.fill;
		// True when every frame before the piece already matches the input: earlier pieces were
		// copied before this feed.
		for (ptrdiff_t i = 0; i < off; ++i)
			c.earlier_copied = c.earlier_copied && watch.out_left[i] == watch.in_left[i];
	}
	watch.calls.push_back(c);
	// Recording first keeps the checks ahead of anything the real feed does.
	__real_effecttavona_feed(tap, left, right, frames);
}

/* ---- what the engine logs and raises ---- */

namespace {

// lines collects every logged line and events every module event's parameter; the counts match on
// substrings, so part may be any piece of a line.
struct capture {
	std::mutex lock;
	std::vector<std::string> lines, events;

	size_t count(const std::vector<std::string> &v, const std::string &part)
	{
		std::lock_guard<std::mutex> g(lock);
		size_t n = 0;
		for (const auto &l : v)
			n += l.find(part) != std::string::npos;
		return n;
	}
	size_t lines_with(const std::string &part) { return count(lines, part); }
	size_t events_with(const std::string &part) { return count(events, part); }
	void clear()
	{
		std::lock_guard<std::mutex> g(lock);
		lines.clear();
		events.clear();
	}
} seen;

// any thread that logs
void log_handler(uint32_t, const char *msg)
{
	std::lock_guard<std::mutex> g(seen.lock);
	seen.lines.push_back(msg);
}

// any thread inside the engine loop
void event_handler(struct ua *, enum ua_event ev, struct call *, const char *prm, void *)
{
	// Only module events are kept; a null parameter is stored as an empty string.
	if (ev != UA_EVENT_MODULE)
		return;
	std::lock_guard<std::mutex> g(seen.lock);
	seen.events.push_back(prm ? prm : "");
}

struct log log_hook = {LE_INIT, log_handler};

// The engine loop's lock, taken from a host thread.
struct in_loop {
	// Must be held by a test thread before touching engine state, since the engine thread changes
	// it under the same lock; the scope releases it at the block's end.
	in_loop() { re_thread_enter(); }
	~in_loop() { re_thread_leave(); }
};

int varnatel_threads()
{
	return vttest::threads_named("varnatel");
}

double ms_since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Polls every 20 ms; it returns false only when the predicate is still false once the deadline has
// passed.
bool wait_for(const std::function<bool()> &pred, int ms)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!pred()) {
		if (std::chrono::steady_clock::now() >= end)
			return false;
		usleep(20 * 1000);
	}
	return true;
}

// The timers still in the engine loop's list (one list for every engine run).
std::string pending_timers()
{
	// tmr_status prints every timer left in the list; an empty result means none are pending.
	// Output past 1023 characters is cut off.
	char buf[1024] = "";
	in_loop l;
	(void)re_snprintf(buf, sizeof(buf), "%H", tmr_status, nullptr);
	return buf;
}

// Each test's configuration starts with these lines; use_config appends the test's own lines.
const std::string kept_config = "vt_version\t\tv26.11.1-stable\n"
				"net_interface\t\t127.0.0.1\n";

// live holds every instance this test created and has not destroyed, so TearDown destroys what a
// failed assertion left behind.
struct engine : ::testing::Test {
	vttest::temp_dir dir;
	std::string conf_dir = dir.path;
	vthost::library lib{&clap_entry};
	std::vector<const clap_plugin_t *> live;

	void SetUp() override
	{
		ASSERT_TRUE(lib.ok());
		seen.clear();
		log_register_handler(&log_hook);
		use_config("");
	}
	void TearDown() override
	{
		for (auto *p : live)
			p->destroy(p);
		live.clear();
		log_unregister_handler(&log_hook);
		// Clears the configuration path so the next test sets its own.
		vtconf_path_set(nullptr);
	}
	// A configuration of the current version, so the writer keeps it.
	void use_config(const std::string &extra)
	{
		vttest::write_file(dir.file("config"), kept_config + extra);
		// The path is set after the file is written, so the engine reads the new contents on its
		// next start.
		vtconf_path_set(conf_dir.c_str());
	}
	// A failed create returns null and is not added to live.
	const clap_plugin_t *create()
	{
		const clap_plugin_t *p = lib.create(VT_PLUGIN_ID);
		if (p)
			live.push_back(p);
		return p;
	}
	void destroy(const clap_plugin_t *p)
	{
		// Removing the entry before destroying stops TearDown from destroying the same instance
		// twice.
		for (auto it = live.begin(); it != live.end(); ++it)
			if (*it == p) {
				live.erase(it);
				break;
			}
		p->destroy(p);
	}
};

}

TEST_F(engine, two_instances_share_one_engine_thread)
{
	const clap_plugin_t *a = create(), *b = create();
	ASSERT_TRUE(a && b);
	// Creating instances starts nothing; the engine thread starts on the first init.
	EXPECT_EQ(0, varnatel_threads());

	auto t = std::chrono::steady_clock::now();
	ASSERT_TRUE(a->init(a));
	const double start_ms = ms_since(t);
	EXPECT_EQ(1, varnatel_threads());
	EXPECT_EQ(1u, seen.lines_with("vtplugin: varnatel is ready.\n"));

	ASSERT_TRUE(b->init(b));
	EXPECT_EQ(1, varnatel_threads());
	// The second init shares the running engine and logs no second ready line.
	EXPECT_EQ(1u, seen.lines_with("vtplugin: varnatel is ready.\n"));

	destroy(a);
	EXPECT_EQ(1, varnatel_threads());
	bool loop_runs = false;
	{
		in_loop l;
		// uag_sip is read under the loop lock to show the engine still runs after one of its two
		// instances is gone.
		loop_runs = uag_sip() != nullptr;
	}
	EXPECT_TRUE(loop_runs);

	t = std::chrono::steady_clock::now();
	destroy(b);
	const double stop_ms = ms_since(t);
	// the last destroy returns only once the engine thread has ended
	EXPECT_EQ(0, varnatel_threads());
	// A clean stop needs no time-out and leaves no timers behind.
	EXPECT_EQ(0u, seen.lines_with("ua stop timeout"));
	EXPECT_EQ("", pending_timers());
	printf("engine start %.1f ms, stop %.1f ms\n", start_ms, stop_ms);
	RecordProperty("engine_start_ms", std::to_string(start_ms));
	RecordProperty("engine_stop_ms", std::to_string(stop_ms));

	// every start is a whole new engine
	const clap_plugin_t *c = create();
	ASSERT_TRUE(c->init(c));
	// A third init after the full stop starts a new engine, so the ready line is now counted
	// twice.
	EXPECT_EQ(2u, seen.lines_with("vtplugin: varnatel is ready.\n"));
	destroy(c);
	EXPECT_EQ(0, varnatel_threads());
}

TEST_F(engine, restarts_keep_the_configured_dns_servers)
{
	use_config("dns_fallback\t\t127.0.0.1:53\n");
	size_t first = 0;
	// Six restarts on the same configuration; a count that grew would show servers added anew on
	// each start.
	for (int run = 0; run < 6; ++run) {
		const clap_plugin_t *p = create();
		ASSERT_TRUE(p->init(p));
		size_t nsc = 0;
		{
			in_loop l;
			nsc = conf_config()->net.nsc;
		}
		if (run == 0)
			first = nsc;
		EXPECT_EQ(first, nsc) << "run " << run;
		destroy(p);
	}
	// One configured fallback resolver must give exactly one name server on every run.
	EXPECT_EQ(1u, first) << "the configuration names one fallback resolver";
	EXPECT_EQ(0u, seen.lines_with("too many DNS nameservers"));
}

TEST_F(engine, transmit_mode_is_the_engines_default_unless_configured)
{
	// the third run proves that a mode named once does not stick
	const struct {
		const char *line;
		enum audio_mode want;
	} cases[] = {
		{"", AUDIO_MODE_POLL},
		{"audio_txmode\t\tthread\n", AUDIO_MODE_THREAD},
		{"", AUDIO_MODE_POLL},
	};
	for (const auto &c : cases) {
		use_config(c.line);
		const clap_plugin_t *p = create();
		ASSERT_TRUE(p->init(p));
		enum audio_mode mode;
		{
			in_loop l;
			mode = conf_config()->audio.txmode;
		}
		EXPECT_EQ(c.want, mode) << "config line: '" << c.line << "'";
		destroy(p);
	}
}

TEST_F(engine, each_piece_is_fed_before_it_is_copied)
{
	const clap_plugin_t *p = create();
	ASSERT_TRUE(p->init(p));

	// The output is filled with -7 so frames not yet copied can be told from copied ones.
	vthost::audio in(2, 10000), out(2, 10000, -7.0f);
	vthost::tone(in, 0, 48000);
	watch = feed_watch{in.ch[0].data(), out.ch[0].data(), -7.0f, {}};
	watch.calls.reserve(16);
	EXPECT_EQ(CLAP_PROCESS_CONTINUE, vthost::process(p, in, out, 10000));

	// 10000 frames are fed in pieces of at most 4096: 4096 + 4096 + 1808.
	const uint32_t pieces[] = {4096, 4096, 1808};
	ASSERT_EQ(3u, watch.calls.size());
	uint32_t off = 0;
	for (size_t i = 0; i < 3; ++i) {
		SCOPED_TRACE("piece " + std::to_string(i));
		EXPECT_EQ(pieces[i], watch.calls[i].frames);
		EXPECT_EQ(in.ch[0].data() + off, watch.calls[i].left);
		EXPECT_EQ(in.ch[1].data() + off, watch.calls[i].right);
		EXPECT_TRUE(watch.calls[i].piece_not_yet_copied);
		EXPECT_TRUE(watch.calls[i].earlier_copied);
		off += pieces[i];
	}
	// After the call the output equals the input, so the audio passes through unchanged.
	EXPECT_EQ(in.ch, out.ch);

	// in place: still fed piece by piece, the audio unchanged
	watch = feed_watch{};
	const auto before = in.ch;
	clap_audio_buffer_t io = in.buffer();
	// Input and output are the same buffer here; with watch cleared only the number of calls is
	// checked.
	vthost::process(p, &io, 1, &io, 1, 10000);
	ASSERT_EQ(3u, watch.calls.size());
	EXPECT_EQ(before, in.ch);

	// a mono input is fed as left and right
	watch = feed_watch{};
	vthost::audio mono(1, 100), stereo(2, 100);
	vthost::process(p, mono, stereo, 100);
	ASSERT_EQ(1u, watch.calls.size());
	EXPECT_EQ(mono.ch[0].data(), watch.calls[0].left);
	// With one input channel the same pointer is given as left and right.
	EXPECT_EQ(mono.ch[0].data(), watch.calls[0].right);

	// nothing to feed without usable audio
	watch = feed_watch{};
	vthost::process(p, in, out, 0);
	vthost::process(p, nullptr, 0, nullptr, 0, 512);
	EXPECT_TRUE(watch.calls.empty());
	// Clearing watch keeps later feed calls from reading buffers that this test frees on return.
	watch = feed_watch{};
}

TEST_F(engine, audio_thread_processes_while_other_instances_come_and_go)
{
	// The configuration adds the effecttavona module to the engine.
	use_config("module\t\t\teffecttavona.so\n");
	const clap_plugin_t *a = create();
	ASSERT_TRUE(a->init(a));
	watch = feed_watch{};
	// 65536 slots exceed the loop's 50000 blocks, so recording never reallocates while the audio
	// thread runs.
	watch.calls.reserve(1 << 16);

	std::atomic<bool> stop{false};
	std::atomic<uint64_t> blocks{0};
	bool exact = true;
	std::thread audio([&] {
		vthost::audio in(2, 512), out(2, 512);
		for (uint64_t n = 0; !stop && n < 50000; ++n) {
			vthost::tone(in, n * 512, 48000);
			vthost::process(a, in, out, 512);
			// Each 512-frame block must come out exactly as it went in, while other instances
			// start and stop.
			exact = exact && in.ch == out.ch;
			++blocks;
		}
	});
	for (int i = 0; i < 5; ++i) {
		const clap_plugin_t *b = create();
		EXPECT_TRUE(b->init(b));
		// The other instances activate at 44100 Hz while instance a reactivates at 48000 Hz on
		// each round.
		EXPECT_TRUE(b->activate(b, 44100, 32, 512));
		destroy(b);
		EXPECT_TRUE(a->activate(a, 48000, 32, 512));
	}
	// The result is not checked; the audio loop also ends by itself after 50000 blocks.
	wait_for([&] { return blocks > 200; }, 5000);
	stop = true;
	audio.join();
	EXPECT_EQ(1, varnatel_threads());
	destroy(a);
	EXPECT_EQ(0, varnatel_threads());
	EXPECT_TRUE(exact);
	// Each 512-frame block fits into one piece, so the number of feed calls must equal the number
	// of blocks.
	EXPECT_EQ(blocks.load(), watch.calls.size());
	watch = feed_watch{};
}

namespace {

// engine thread: ends the loop as an error would, and frees its own queue
void end_loop_handler(int, void *data, void *)
{
	// re_cancel ends the engine loop from within; the queue is passed as its own message data, so
	// it is released here on the engine thread.
	re_cancel();
	mem_deref(data);
}

}

TEST_F(engine, loop_ending_by_itself_leaves_the_instances_safe)
{
	use_config("module\t\t\teffecttavona.so\n");
	const clap_plugin_t *a = create();
	ASSERT_TRUE(a->init(a));
	watch = feed_watch{};
	watch.calls.reserve(1 << 16);

	std::atomic<bool> stop{false};
	std::atomic<uint64_t> blocks{0};
	bool exact = true;
	std::thread audio([&] {
		vthost::audio in(2, 256), out(2, 256);
		for (uint64_t n = 0; !stop && n < 50000; ++n) {
			vthost::tone(in, n * 256, 48000);
			vthost::process(a, in, out, 256);
			exact = exact && in.ch == out.ch;
			++blocks;
			// The short pause makes the audio loop still run while the engine thread tears down.
			usleep(100);
		}
	});

	struct mqueue *q = nullptr;
	{
		in_loop l;
		// The queue is made under the loop lock so it belongs to the engine loop.
		ASSERT_EQ(0, mqueue_alloc(&q, end_loop_handler, nullptr));
	}
	ASSERT_TRUE(wait_for([&] { return blocks > 20; }, 5000));
	// Pushing the message makes the engine thread run end_loop_handler and leave its loop.
	ASSERT_EQ(0, mqueue_push(q, 0, q));
	// rate notices keep coming while the engine thread tears down
	int notices = 0;
	EXPECT_TRUE(wait_for([&] {
		EXPECT_TRUE(a->activate(a, 44100, 32, 256));
		++notices;
		// Every call to the predicate also sends a rate notice, so notices are sent right up to
		// the thread's end.
		return varnatel_threads() == 0;
	}, 5000));
	const uint64_t at_end = blocks;
	// Audio must keep flowing after the engine thread is gone.
	EXPECT_TRUE(wait_for([&] { return blocks > at_end + 20; }, 5000));

	// the instance still holds the engine: its notice logs as usual
	seen.clear();
	EXPECT_TRUE(a->activate(a, 44100, 32, 256));
	EXPECT_EQ(1u, seen.lines_with("vtplugin: host sample rate is 44100 Hz"));
	EXPECT_GT(notices, 0);

	stop = true;
	audio.join();
	EXPECT_TRUE(exact);
	EXPECT_EQ(blocks.load(), watch.calls.size());
	watch = feed_watch{};

	auto t = std::chrono::steady_clock::now();
	destroy(a);
	// With the loop already ended, the last destroy must not wait on a time-out.
	EXPECT_LT(ms_since(t), 1000.0);

	// the release of the last hold cleared the way for a new engine
	const clap_plugin_t *b = create();
	// A new instance can start a fresh engine after the old one has ended by itself.
	EXPECT_TRUE(b->init(b));
	EXPECT_EQ(1, varnatel_threads());
	destroy(b);
	EXPECT_EQ(0, varnatel_threads());
}

TEST_F(engine, start_failing_in_configuration_logs_once_and_next_init_retries)
{
	// the configuration directory lies below a regular file: nothing can be written
	vttest::write_file(dir.file("blocker"), "x");
	const std::string bad = dir.file("blocker") + "/conf";
	// The path lies below a regular file, so no directory can be made there.
	vtconf_path_set(bad.c_str());

	const clap_plugin_t *failed = create();
	EXPECT_FALSE(failed->init(failed));
	EXPECT_EQ(1u, seen.lines_with("vtplugin: configure failed: "));
	EXPECT_EQ(0u, seen.lines_with("varnatel is ready"));
	EXPECT_EQ(0, varnatel_threads());

	// the failed instance copies audio, never feeds, and raises no rate notice
	seen.clear();
	watch = feed_watch{};
	vthost::audio in(2, 512), out(2, 512);
	vthost::tone(in, 0, 48000);
	vthost::process(failed, in, out, 512);
	EXPECT_EQ(in.ch, out.ch);
	EXPECT_TRUE(watch.calls.empty());
	// The activation still succeeds but must log nothing, as the engine never started.
	EXPECT_TRUE(failed->activate(failed, 44100, 32, 512));
	EXPECT_EQ(0u, seen.lines.size());

	vtconf_path_set(conf_dir.c_str());
	const clap_plugin_t *ok = create();
	// The next init retries the whole start and succeeds with a usable path.
	EXPECT_TRUE(ok->init(ok));
	EXPECT_EQ(1u, seen.lines_with("vtplugin: varnatel is ready.\n"));
	EXPECT_EQ(0u, seen.lines_with("configure failed"));
	destroy(ok);
	// The failed instance is destroyed after the good one, and its destroy leaves no engine thread
	// behind.
	destroy(failed);
	EXPECT_EQ(0, varnatel_threads());
}

TEST_F(engine, start_failing_after_configuration_is_torn_down_before_init_returns)
{
	// baresip cannot set up its network on an interface that does not exist
	vttest::write_file(dir.file("config"), "vt_version\t\tv26.11.1-stable\nnet_interface\t\tvt-no-such-if\n");
	const clap_plugin_t *p = create();
	EXPECT_FALSE(p->init(p));
	EXPECT_EQ(1u, seen.lines_with("vtplugin: baresip init failed ("));
	EXPECT_EQ(0u, seen.lines_with("varnatel is ready"));
	EXPECT_EQ(0, varnatel_threads());
	// The failed start leaves no timers in the loop's list.
	EXPECT_EQ("", pending_timers());

	seen.clear();
	use_config("");
	const clap_plugin_t *q = create();
	EXPECT_TRUE(q->init(q));
	EXPECT_EQ(1u, seen.lines_with("vtplugin: varnatel is ready.\n"));
	destroy(q);
	destroy(p);
	EXPECT_EQ(0, varnatel_threads());
}

TEST_F(engine, sample_rate_notice)
{
	const clap_plugin_t *p = create();
	ASSERT_TRUE(p->init(p));
	{
		in_loop l;
		// Registered under the loop lock so each activation's module event can be read from
		// seen.events.
		ASSERT_EQ(0, uag_event_register(event_handler, nullptr));
	}

	struct {
		double rate;
		const char *warned;  // the rate in the warning, or null for none
		const char *event;
	} cases[] = {
		{44100, "44100", "vtplugin,samplerate,44100"},
		{48000, nullptr, "vtplugin,samplerate,48000"},
		{47999.5, nullptr, "vtplugin,samplerate,48000"},
		{48000.5, "48001", "vtplugin,samplerate,48001"},
		{96000, "96000", "vtplugin,samplerate,96000"},
		{0, "0", "vtplugin,samplerate,0"},
		{-48000, "0", "vtplugin,samplerate,0"},
		{NAN, "0", "vtplugin,samplerate,0"},
		{INFINITY, "4294967295", "vtplugin,samplerate,4294967295"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.rate);
		seen.clear();
		// Deactivating after each activation lets the next case activate anew with its own rate.
		EXPECT_TRUE(p->activate(p, c.rate, 32, 4096));
		p->deactivate(p);
		const std::string warning = std::string("vtplugin: host sample rate is ") + (c.warned ? c.warned : "") +
					    " Hz, Varnatel needs 48000 Hz -- audio will drop out and play at the wrong pitch\n";
		// Where no warning is expected, no line may even mention the host sample rate.
		EXPECT_EQ(c.warned ? 1u : 0u, seen.lines_with(c.warned ? warning : "host sample rate"));
		std::lock_guard<std::mutex> g(seen.lock);
		// Each activation raises exactly one module event, also at 48000 Hz where no warning is
		// given.
		ASSERT_EQ(1u, seen.events.size());
		// The rate is rounded to a whole number: 47999.5 gives 48000 and 48000.5 gives 48001;
		// values below zero and NaN give 0, and infinity saturates at the top of the unsigned
		// 32-bit range.
		EXPECT_EQ(c.event, seen.events[0]);
	}
	{
		in_loop l;
		uag_event_unregister(event_handler);
	}
}

TEST_F(engine, stop_gives_the_sip_stack_at_most_the_time_out)
{
	// a registrar that never answers keeps the SIP stack from exiting
	int udp = socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_GE(udp, 0);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sa);
	ASSERT_EQ(0, bind(udp, (sockaddr *)&sa, sizeof(sa)));
	// Binding to port 0 lets the system pick a free port; getsockname reads back which one.
	ASSERT_EQ(0, getsockname(udp, (sockaddr *)&sa, &len));

	const clap_plugin_t *p = create();
	ASSERT_TRUE(p->init(p));
	const std::string aor = "<sip:u@127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + ";transport=udp>;regint=60";
	{
		in_loop l;
		struct ua *ua = nullptr;
		// The account's registrar is the silent UDP socket, so the registration stays unanswered.
		ASSERT_EQ(0, ua_alloc(&ua, aor.c_str()));
		ASSERT_EQ(0, ua_register(ua));
	}
	pollfd pf{udp, POLLIN, 0};
	// Waits until a request reaches the socket, so the stack is registering when the engine stops.
	ASSERT_EQ(1, poll(&pf, 1, 5000)) << "no REGISTER reached the registrar";

	auto t = std::chrono::steady_clock::now();
	destroy(p);
	const double stop_ms = ms_since(t);
	close(udp);
	EXPECT_EQ(0, varnatel_threads());
	EXPECT_EQ(1u, seen.lines_with("vtplugin: ua stop timeout -- stopping main runloop\n"));
	// The stop must wait for the time-out, around five seconds, but not much longer.
	EXPECT_GE(stop_ms, 4900.0);
	EXPECT_LT(stop_ms, 15000.0);
	EXPECT_EQ("", pending_timers());

	// what the stalled stack left behind does not spoil the next engine
	seen.clear();
	const clap_plugin_t *q = create();
	ASSERT_TRUE(q->init(q));
	t = std::chrono::steady_clock::now();
	destroy(q);
	// The next engine stops well within the time-out and logs no time-out line.
	EXPECT_LT(ms_since(t), 4000.0);
	EXPECT_EQ(0u, seen.lines_with("ua stop timeout"));
}

/* ---- module lines: only the built-in table ---- */

namespace {

std::vector<std::string> loaded_modules()
{
	std::vector<std::string> names;
	in_loop l;
	// Walks the engine's module list in its own order, under the loop lock.
	for (struct le *le = list_head(mod_list()); le; le = le->next)
		names.push_back(mod_export((const struct mod *)le->data)->name);
	return names;
}

struct cwd_guard {
	char before[4096];
	explicit cwd_guard(const std::string &dir)
	{
		// Throws when the current directory cannot be read or changed, so the guard never restores
		// a wrong path.
		if (!getcwd(before, sizeof(before)) || chdir(dir.c_str()))
			throw std::runtime_error("chdir");
	}
	~cwd_guard()
	{
		if (chdir(before)) {
		}
	}
};

// Follows symbolic links, so a link counts only when its target exists.
bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

void copy_file(const std::string &from, const std::string &to)
{
	vttest::write_file(to, vttest::read_file(from));
}

}

TEST_F(engine, module_lines_load_from_the_built_in_table_only)
{
	// a library planted in the module path and in the working directory
	vttest::temp_dir work;
	copy_file(VT_TEST_PLANTED, dir.file("evil.so"));
	copy_file(VT_TEST_PLANTED, work.file("evil.so"));
	const std::string marker = work.file("planted-code-ran");
	// The variable names the file that appears only if the planted library's code runs.
	setenv("VT_PLANTED_MARKER", marker.c_str(), 1);
	// The working directory holds a planted copy too, so a lookup relative to it would find that
	// file.
	cwd_guard cwd(work.path);

	use_config("module_path\t\t" + dir.path + "\n"
		   "module_app\t\tg711.so\n"
		   "module\t\t\tevil.so\n"
		   "module\t\t\tevil\n"
		   "module\t\t\tEffectTavona.so\n"
		   "module\t\t\tuuid\n"
		   "module\t\t\teffecttavona\n"
		   "module\t\t\teffect.so\n"
		   "module\t\t\tuuidx.so\n"
		   "module\t\t\topus.so.1\n"
		   "module_app\t\tevil.so\n");
	const clap_plugin_t *p = create();
	ASSERT_TRUE(p->init(p));

	// The list order shows the mixed-case EffectTavona.so line loaded effecttavona first, the
	// later effecttavona line being refused as already loaded, and the module_app codec coming
	// after every module line.
	const std::vector<std::string> want = {"effecttavona", "uuid", "opus", "g711"};
	EXPECT_EQ(want, loaded_modules());
	EXPECT_FALSE(exists(marker)) << "a module line ran code from disk";
	EXPECT_EQ(1u, seen.lines_with("static module already loaded: effecttavona\n"));
	EXPECT_EQ(1u, seen.lines_with("module_app g711.so should be type application (audio codec)\n"));
	// evil.so appears on a module line and on a module_app line, so its message is counted twice.
	for (const char *skipped : {"module evil.so: ", "module evil: ", "module effect.so: ", "module uuidx.so: "})
		EXPECT_EQ(skipped == std::string("module evil.so: ") ? 2u : 1u, seen.lines_with(skipped)) << skipped;
	destroy(p);
	// The uuid module leaves its file in the configuration directory.
	EXPECT_TRUE(exists(dir.file("uuid")));

	// the engine's own loader would have run the planted file
	vttest::temp_dir control;
	// A control run with the engine's own loader and the same module path: there the planted file
	// must run.
	ASSERT_EQ(0, vttest::engine_start(control.path, "module_path\t\t" + dir.path + "\nmodule\t\t\tevil.so\n",
					  false, false));
	vttest::engine_run([] { (void)conf_modules(); });
	vttest::engine_stop();
	EXPECT_TRUE(exists(marker)) << "the planted library did not load through the engine's loader either";
	unsetenv("VT_PLANTED_MARKER");
}

TEST_F(engine, uuid_file_is_owner_only_once_the_modules_are_loaded)
{
	use_config("module\t\t\tuuid.so\n");
	vttest::temp_dir other;
	const std::string linked = other.file("uuid");
	struct {
		const char *name;
		std::function<void()> before;
		// The path whose mode and contents are checked: the link's target in the last case.
		std::string file;       // what the mode is checked on
		unsigned mode;
	} cases[] = {
		{"made by the module", [] {}, dir.file("uuid"), 0600},
		{"there before, world-readable",
		 [&] {
			 vttest::write_file(dir.file("uuid"), "0f0e0d0c-0b0a-0908-0706-050403020100");
			 chmod(dir.file("uuid").c_str(), 0644);
		 },
		 dir.file("uuid"), 0600},
		// not our own file in our own directory: left as it is
		{"a link elsewhere",
		 [&] {
			 vttest::write_file(linked, "0f0e0d0c-0b0a-0908-0706-050403020100");
			 chmod(linked.c_str(), 0644);
			 symlink(linked.c_str(), dir.file("uuid").c_str());
		 },
		 linked, 0644},
	};
	for (auto &c : cases) {
		// Each case starts with no uuid file or link in the configuration directory.
		unlink(dir.file("uuid").c_str());
		c.before();
		const std::string before = vttest::read_file(c.file);
		const clap_plugin_t *p = create();
		ASSERT_TRUE(p->init(p)) << c.name;
		struct stat st;
		ASSERT_EQ(0, stat(c.file.c_str(), &st)) << c.name;
		EXPECT_EQ(c.mode, st.st_mode & 07777) << c.name;
		// An existing file keeps its contents; a new one holds a 36-character UUID text.
		if (!before.empty()) {
			EXPECT_EQ(before, vttest::read_file(c.file)) << c.name;
		}
		else {
			EXPECT_EQ(36u, vttest::read_file(c.file).size()) << c.name;
		}
		destroy(p);
	}
}

// Standard output of the process, while alive, into a file or a terminal.
struct stdout_redirect {
	int saved = -1, master = -1;
	std::string path;

	explicit stdout_redirect(const std::string &file, bool terminal) : path(file)
	{
		fflush(stdout);
		// The saved copy lets stop put the original standard output back.
		saved = dup(STDOUT_FILENO);
		int fd = -1;
		if (terminal) {
			struct termios raw;
			// Raw mode turns off output processing, so line feeds reach the master unchanged.
			cfmakeraw(&raw);
			if (openpty(&master, &fd, nullptr, &raw, nullptr))
				return;
		}
		else {
			fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		}
		// After dup2 the new descriptor is no longer needed; standard output holds its own copy.
		dup2(fd, STDOUT_FILENO);
		close(fd);
	}
	std::string stop()
	{
		fflush(stdout);
		dup2(saved, STDOUT_FILENO);
		close(saved);
		// Without a terminal the output is read back from the file.
		if (master < 0)
			return vttest::read_file(path);
		std::string r;
		char buf[4096];
		struct pollfd pfd = {master, POLLIN, 0};
		// Reads from the master until it stays silent for 100 ms, draining what the engine wrote.
		while (poll(&pfd, 1, 100) > 0) {
			const ssize_t n = read(master, buf, sizeof(buf));
			if (n <= 0)
				break;
			r.append(buf, (size_t)n);
		}
		close(master);
		return r;
	}
};

TEST_F(engine, engine_lines_on_standard_output_carry_colour_codes_only_on_a_terminal)
{
	// one warning (the module does not exist in this engine release) and info lines
	use_config("module\t\t\tauresamp.so\n");
	for (bool terminal : {false, true}) {
		SCOPED_TRACE(terminal ? "a terminal" : "a file");
		stdout_redirect out(dir.file("stdout.txt"), terminal);
		const clap_plugin_t *p = create();
		const bool started = p->init(p);
		destroy(p);
		const std::string text = out.stop();
		ASSERT_TRUE(started);

		const std::string warning = "module auresamp.so: No such file or directory\n";
		EXPECT_NE(std::string::npos, text.find("vtplugin: varnatel is ready.\n")) << text;
		if (terminal) {
			// On a terminal the warning is wrapped in colour codes.
			EXPECT_NE(std::string::npos, text.find("\x1b[31m" + warning + "\x1b[;m")) << text;
		}
		else {
			EXPECT_NE(std::string::npos, text.find(warning)) << text;
			// In a file no escape character may appear at all.
			EXPECT_EQ(std::string::npos, text.find('\x1b')) << text;
		}
		// every line the engine logged, whole and in order
		std::string logged;
		{
			std::lock_guard<std::mutex> g(seen.lock);
			for (auto &l : seen.lines)
				logged += l;
			seen.lines.clear();
		}
		if (!terminal) {
			// In a file, standard output must be exactly the caught lines joined in order, with
			// nothing added or lost.
			EXPECT_EQ(logged, text);
		}
	}
}

/* ---- SIP over TLS trusts the bundle alone ---- */

TEST_F(engine, sip_tls_reaches_only_servers_the_bundle_vouches_for)
{
	// Skipped when the build gives no test CA directory or it lacks ca.key.
	if (!*VT_TEST_CA_DIR || !exists(std::string(VT_TEST_CA_DIR) + "/ca.key"))
		GTEST_SKIP() << "this build does not embed the test CA";

	struct {
		const char *name;
		const char *cert_host;
		bool signed_by_test_ca;
		const char *server;  // the account's host
		bool reached;
	} cases[] = {
		{"certificate from the bundle's CA for the host", "sip.vt.test", true, "sip.vt.test", true},
		{"self-signed certificate for the host", "sip.vt.test", false, "sip.vt.test", false},
		{"certificate from the bundle's CA for another host", "other.vt.test", true, "sip.vt.test", false},
		// the engine checks a server reached by address against its chain
		// alone, so such a server is refused whatever its certificate names
		{"certificate from the bundle's CA for a name, server by address", "sip.vt.test", true, "127.0.0.1", false},
		{"certificate from the bundle's CA for the address", "127.0.0.1", true, "127.0.0.1", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string cert, key;
		ASSERT_TRUE(vttls::make_cert(c.cert_host, c.signed_by_test_ca ? VT_TEST_CA_DIR : "", cert, key));
		vttls::peer peer;
		// A local TLS peer presents the case's certificate and counts handshakes and received
		// text.
		ASSERT_TRUE(peer.start(cert, key));

		const clap_plugin_t *p = create();
		ASSERT_TRUE(p->init(p));
		bool verify = false;
		int min_version = 0;
		{
			in_loop l;
			// Verification of the server must be on and TLS 1.2 the lowest version the engine's
			// context accepts.
			verify = conf_config()->sip.verify_server;
			struct tls *tls = uag_tls();
			ASSERT_NE(nullptr, tls);
			min_version = (int)SSL_CTX_get_min_proto_version(tls_openssl_context(tls));
			const std::string aor = "<sip:u@" + std::string(c.server) + ":" + std::to_string(peer.port()) +
						";transport=tls>;regint=60";
			struct ua *ua = nullptr;
			ASSERT_EQ(0, ua_alloc(&ua, aor.c_str()));
			ASSERT_EQ(0, ua_register(ua));
		}
		EXPECT_TRUE(verify);
		EXPECT_EQ(TLS1_2_VERSION, min_version);

		if (c.reached) {
			// A trusted server must receive the REGISTER request.
			EXPECT_TRUE(wait_for([&] { return peer.received().find("REGISTER sip:") != std::string::npos; },
					     10000))
				<< "handshakes ok " << peer.handshakes_ok() << ", failed " << peer.handshakes_failed();
		}
		else {
			// Waits for a handshake attempt, then 300 ms more so a late success would still be
			// counted.
			EXPECT_TRUE(wait_for([&] { return peer.handshakes_failed() + peer.handshakes_ok() > 0; }, 10000));
			usleep(300 * 1000);
			EXPECT_EQ(0, peer.handshakes_ok());
			EXPECT_EQ("", peer.received());
		}
		destroy(p);
		peer.stop();
		// Each case ends with no timers left in the loop's list.
		EXPECT_EQ("", pending_timers());
	}
}
