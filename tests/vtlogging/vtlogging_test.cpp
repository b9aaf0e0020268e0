/*
 * Exercises the vtlogging module through whole engine runs: loading it makes a logs directory,
 * moves each numbered log file up by one, opens file 0 and writes a banner, and from then on each
 * log line becomes an entry with a time stamp and a level until close. The fixture registers
 * catcher with the engine's log core, so the module's own warnings, given while its handler is not
 * registered, can be checked in caught, which SetUp clears. Files are read back and split with
 * entries(). Cases that need permission bits to bind run the engine in a forked child that drops
 * to the user nobody and pipes its caught lines back.
 */
#include "support/engine.h"
#include "modules/vtlogging/vtlogging.h"

#include <gtest/gtest.h>
#include <re.h>
#include <baresip.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Configuration text that loads the module as an application module; key and value are separated
// by a tab.
const char kLoad[] = "module_app\tvtlogging.so\n";
// Used as both the user and the group id when the child drops its rights, and as the owner given
// to files that child must move or write.
const uid_t kNobody = 65534;

// Every line the engine's log core hands out, caught before the module's own
// handler (the module's warnings come while its handler is not registered).
struct {
	// Guards lines, since the log core can call catch_line from any thread that logs.
	std::mutex lock;
	std::vector<std::string> lines;
} caught;

// Ignores the level and keeps the text exactly as handed over, trailing line feed included.
void catch_line(uint32_t, const char *text)
{
	std::lock_guard<std::mutex> g(caught.lock);
	caught.lines.emplace_back(text);
}

// Registered in SetUp and unregistered in TearDown, after the engine has stopped, so lines logged
// while stopping are still caught.
struct log catcher = {LE_INIT, catch_line};

// Matches whole lines only, so an expected line must carry its trailing line feed.
bool caught_line(const std::string &text)
{
	std::lock_guard<std::mutex> g(caught.lock);
	for (const auto &l : caught.lines)
		if (l == text)
			return true;
	return false;
}

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// Keeps the permission bits together with the setuid, setgid and sticky bits; a failed stat gives
// 0.
unsigned mode_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// For n = 3 this gives logs/varnatel.3.log inside the temp directory.
std::string log_file(const vttest::temp_dir &d, unsigned n)
{
	return d.file("logs/varnatel." + std::to_string(n) + ".log");
}

// Formats through libre's %m so the expected error text matches what the module itself prints for
// that error number.
std::string strerr(int err)
{
	char buf[128];
	re_snprintf(buf, sizeof(buf), "%m", err);
	return buf;
}

struct entry {
	std::string stamp, level, text;
};

// Splits a log file into entries: a line that starts with a time stamp and a
// padded level name begins one; any other line continues the one before it.
// Text before the first entry shows up as an entry without a level.
std::vector<entry> entries(const std::string &file)
{
	// The level group is five characters wide because the four-letter names carry their padding
	// blank; one more blank separates it from the message.
	static const std::regex head(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (DEBUG|INFO |WARN |ERROR) )");
	std::vector<entry> out;
	size_t pos = 0;
	while (pos < file.size()) {
		size_t nl = file.find('\n', pos);
		// The line keeps its line feed, so entry texts end with one; a last line without a line
		// feed runs to the end of the file.
		size_t end = nl == std::string::npos ? file.size() : nl + 1;
		std::string line = file.substr(pos, end - pos);
		pos = end;
		std::smatch m;
		if (std::regex_search(line, m, head)) {
			std::string level = m[2].str();
			// Strips the padding, so "INFO " becomes "INFO".
			level.erase(level.find_last_not_of(' ') + 1);
			out.push_back({m[1].str(), level, m.suffix().str()});
		} else if (!out.empty()) {
			// A continuation line is appended with its line feed, which is how a multi-line
			// message stays one entry.
			out.back().text += line;
		} else {
			// Text before any entry gets an empty stamp and level, which lets callers detect torn
			// or headless output.
			out.push_back({"", "", line});
		}
	}
	return out;
}

// The banner's first entry, written at each start.
std::string started(const vttest::temp_dir &d)
{
	return "vtlogging: started (" + d.file("logs") + ")\n";
}

// Bulk lines stay off standard output while it lives.
struct quiet_stdout {
	// Turns off the engine's copy of log lines on standard output so thousands of bulk lines do
	// not flood the test output.
	quiet_stdout() { log_enable_stdout(false); }
	~quiet_stdout() { log_enable_stdout(true); }
};

class vtlogging : public ::testing::Test {
protected:
	// Clearing before registering keeps lines from an earlier test out of this one's checks.
	void SetUp() override
	{
		{
			std::lock_guard<std::mutex> g(caught.lock);
			caught.lines.clear();
		}
		log_register_handler(&catcher);
	}
	void TearDown() override
	{
		// Stopping before unregistering lets the engine's shutdown lines still reach catcher.
		vttest::engine_stop();
		log_unregister_handler(&catcher);
	}
	// One engine run that loads the module from `config`, stopped at once.
	void run_once(const vttest::temp_dir &d, const std::string &config = kLoad)
	{
		ASSERT_EQ(0, vttest::engine_start(d.path, config, false, true));
		vttest::engine_stop();
	}
};

TEST_F(vtlogging, without_a_module_line_nothing_is_made)
{
	vttest::temp_dir d;
	// A configuration with no module line: neither the directory nor the banner may appear.
	run_once(d, "sip_listen\t127.0.0.1:0\n");
	EXPECT_FALSE(exists(d.file("logs")));
	EXPECT_FALSE(caught_line(started(d)));
}

TEST_F(vtlogging, missing_directory_is_made_and_file_0_opens_with_the_banner)
{
	vttest::temp_dir d;
	run_once(d);
	// The module creates the directory with 0700 and file 0 with 0600.
	EXPECT_EQ(0700u, mode_of(d.file("logs")));
	EXPECT_EQ(0600u, mode_of(log_file(d, 0)));
	for (unsigned n = 1; n <= 7; n++)
		EXPECT_FALSE(exists(log_file(d, n))) << n;

	struct utsname u;
	ASSERT_EQ(0, uname(&u));
	// The kernel line is the five uname fields joined by single blanks, in this order.
	std::string kernel = std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " +
			     u.machine;
	const std::string banner[] = {
		started(d),
		"vtlogging: Version v26.11.1-stable (baresip " BARESIP_VERSION ")\n",
		// This libre names the system in lower case.
		"vtlogging: Machine x86_64/linux\n",
		"vtlogging: Kernel " + kernel + "\n",
		"vtlogging: Build 64-bit little endian\n",
	};
	auto e = entries(vttest::read_file(log_file(d, 0)));
	// Five banner entries plus the network summary make at least six.
	ASSERT_GE(e.size(), 6u);
	for (size_t i = 0; i < 5; i++) {
		EXPECT_EQ("INFO", e[i].level) << i;
		EXPECT_EQ(banner[i], e[i].text) << i;
	}
	// The network summary spans several lines under one stamp.
	EXPECT_EQ(0u, e[5].text.rfind("vtlogging: Network --- Network debug ---\n", 0)) << e[5].text;
	// The summary lists the loopback address the engine uses.
	EXPECT_NE(std::string::npos, e[5].text.find("127.0.0.1")) << e[5].text;
}

TEST_F(vtlogging, existing_directory_is_kept_as_it_is)
{
	vttest::temp_dir d;
	ASSERT_EQ(0, mkdir(d.file("logs").c_str(), 0755));
	// The chmod after mkdir sets the bits exactly, since the process umask may clear some of them
	// during mkdir.
	ASSERT_EQ(0, chmod(d.file("logs").c_str(), 0755));
	run_once(d);
	EXPECT_EQ(0755u, mode_of(d.file("logs")));
	EXPECT_TRUE(exists(log_file(d, 0)));
}

TEST_F(vtlogging, a_file_named_logs_fails_init_and_the_engine_runs_on)
{
	vttest::temp_dir d;
	vttest::write_file(d.file("logs"), "not a directory\n");
	ASSERT_EQ(0, vttest::engine_start(d.path, kLoad, false, true));
	bool loaded = true;
	// mod_find is called on the engine thread; a failed init leaves the module out of the engine's
	// list.
	vttest::engine_run([&] { loaded = mod_find("vtlogging.so") != nullptr; });
	EXPECT_FALSE(loaded);
	vttest::engine_stop();

	// The mkdir on an existing regular file fails with EEXIST, and the module reports that path
	// and error.
	EXPECT_TRUE(caught_line("vtlogging: mkdir " + d.file("logs") + " failed (" + strerr(EEXIST) + ")\n"));
	EXPECT_FALSE(caught_line(started(d)));
	EXPECT_EQ("not a directory\n", vttest::read_file(d.file("logs")));

	// The engine reports the failed load with its own later error, so init's
	// result is read from the record itself.
	ASSERT_EQ(0, vttest::engine_start(d.path, "", false, false));
	// The second run loads nothing from the configuration, so init and close are called by hand on
	// the engine thread to read the error code directly.
	int err = 0;
	vttest::engine_run([&] {
		err = exports_vtlogging.init();
		exports_vtlogging.close();
	});
	vttest::engine_stop();
	EXPECT_EQ(EEXIST, err);
	EXPECT_EQ("not a directory\n", vttest::read_file(d.file("logs")));
}

TEST_F(vtlogging, rotation_moves_each_file_up_one_and_drops_the_oldest)
{
	const struct {
		const char *name;
		std::vector<unsigned> before;
		// For example the "gaps" case puts files 0 and 3 in place; afterwards the old 0 is file 1
		// and the old 3 is file 4, while file 0 is new.
		std::vector<unsigned> after; // old file i ends as file after[i] (7: gone)
	} cases[] = {
		{"all seven", {0, 1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 7}},
		{"gaps", {0, 3}, {1, 4}},
		{"only the oldest", {6}, {7}},
		{"none", {}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vttest::temp_dir d;
		ASSERT_EQ(0, mkdir(d.file("logs").c_str(), 0700));
		for (unsigned n : c.before)
			vttest::write_file(log_file(d, n), "old " + std::to_string(n) + "\n");
		run_once(d);

		// expected[n] says whether file n should exist; index 0 is never set because file 0 is
		// always the new log and is checked by its banner.
		std::vector<bool> expected(7, false);
		for (size_t i = 0; i < c.before.size(); i++) {
			unsigned to = c.after[i];
			if (to < 7) {
				expected[to] = true;
				EXPECT_EQ("old " + std::to_string(c.before[i]) + "\n", vttest::read_file(log_file(d, to)))
					<< "file " << to;
			}
		}
		auto e = entries(vttest::read_file(log_file(d, 0)));
		ASSERT_FALSE(e.empty());
		EXPECT_EQ(started(d), e[0].text);
		// Files in between must not exist, and file 7 never does: the oldest file is dropped
		// rather than moved to 7.
		for (unsigned n = 1; n < 7; n++)
			EXPECT_EQ(expected[n], exists(log_file(d, n))) << "file " << n;
		EXPECT_FALSE(exists(log_file(d, 7)));
	}
}

TEST_F(vtlogging, each_engine_run_rotates_anew)
{
	vttest::temp_dir d;
	// Run 1 finds no files; run 2 moves run 1's file 0 to 1. Nothing reaches file 2, which is
	// checked below.
	for (int run = 1; run <= 2; run++) {
		ASSERT_EQ(0, vttest::engine_start(d.path, kLoad, false, true));
		std::string marker = "vtlogging-test: run " + std::to_string(run) + "\n";
		// The marker is logged on the engine thread, so it lands in that run's file 0.
		vttest::engine_run([&] { info("%s", marker.c_str()); });
		vttest::engine_stop();
	}
	auto first = entries(vttest::read_file(log_file(d, 1)));
	auto second = entries(vttest::read_file(log_file(d, 0)));
	ASSERT_FALSE(first.empty());
	ASSERT_FALSE(second.empty());
	EXPECT_EQ(started(d), first[0].text);
	EXPECT_EQ(started(d), second[0].text);
	auto has = [](const std::vector<entry> &es, const std::string &t) {
		for (const auto &e : es)
			if (e.text == t)
				return true;
		return false;
	};
	EXPECT_TRUE(has(first, "vtlogging-test: run 1\n"));
	EXPECT_FALSE(has(first, "vtlogging-test: run 2\n"));
	EXPECT_TRUE(has(second, "vtlogging-test: run 2\n"));
	EXPECT_FALSE(exists(log_file(d, 2)));
}

TEST_F(vtlogging, entries_carry_local_time_level_name_and_one_line_feed)
{
	const struct {
		uint32_t level;
		const char *text;
		const char *level_name;
		const char *written;
	} cases[] = {
		{1, "ends with a line feed\n", "INFO", "ends with a line feed\n"},
		{2, "no line feed", "WARN", "no line feed\n"},
		{1, "", "INFO", "\n"},
		{1, "\n", "INFO", "\n"},
		{0, "debug\n", "DEBUG", "debug\n"},
		{3, "error\n", "ERROR", "error\n"},
		{4, "four\n", "ERROR", "four\n"},
		{0xffffffffu, "highest\n", "ERROR", "highest\n"},
		{1, "first\nsecond\n", "INFO", "first\nsecond\n"},
		{1, "first\nsecond", "INFO", "first\nsecond\n"},
	};
	vttest::temp_dir d;
	ASSERT_EQ(0, vttest::engine_start(d.path, kLoad, false, true));
	// Bytes already written by the banner are skipped when the file is parsed later.
	size_t banner = vttest::read_file(log_file(d, 0)).size();

	// A zone far from UTC, so a stamp in UTC would show.
	setenv("TZ", "VTT-5:30", 1);
	// In a POSIX TZ string, "-5:30" means local time is five and a half hours ahead of UTC; tzset
	// makes the C library pick up the new setting.
	tzset();
	// The entries are written between these two readings, so each stamp must match one of them.
	time_t before = time(nullptr);
	for (const auto &c : cases) {
		// Level mapping checked here: 0 DEBUG, 1 INFO, 2 WARN, and 3 and any higher value ERROR; a
		// missing line feed is added and an existing one is not doubled.
		vtlogging_handler(c.level, c.text);
		// A null text must write nothing: the parsed entries line up one to one with cases, so any
		// extra entry would shift the comparisons.
		vtlogging_handler(c.level, nullptr);
	}
	time_t after = time(nullptr);
	// The zone is restored before the engine stops so later tests get the normal local time.
	unsetenv("TZ");
	tzset();
	// Through the engine's log core, on this thread.
	warning("vtlogging-test: warned\n");
	vttest::engine_stop();

	std::string text = vttest::read_file(log_file(d, 0));
	ASSERT_GT(text.size(), banner);
	auto e = entries(text.substr(banner));
	ASSERT_GE(e.size(), std::size(cases) + 1);
	// Adding the zone's offset to the time and formatting it as UTC gives the local wall-clock
	// time of that zone without depending on the TZ variable, which has been unset by now.
	auto stamp = [](time_t t) {
		t += 5 * 3600 + 30 * 60;
		struct tm tm;
		gmtime_r(&t, &tm);
		char buf[32];
		strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
		return std::string(buf);
	};
	for (size_t i = 0; i < std::size(cases); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(cases[i].level_name, e[i].level);
		EXPECT_EQ(cases[i].written, e[i].text);
		EXPECT_TRUE(e[i].stamp == stamp(before) || e[i].stamp == stamp(after)) << e[i].stamp;
	}
	EXPECT_EQ("WARN", e[std::size(cases)].level);
	EXPECT_EQ("vtlogging-test: warned\n", e[std::size(cases)].text);
	// Padding: two blanks after the four-letter names, one after the five-letter ones.
	EXPECT_NE(std::string::npos, text.find(" INFO  ends with a line feed\n"));
	EXPECT_NE(std::string::npos, text.find(" WARN  no line feed\n"));
	EXPECT_NE(std::string::npos, text.find(" DEBUG debug\n"));
}

TEST_F(vtlogging, lines_after_close_are_dropped)
{
	vttest::temp_dir d;
	run_once(d);
	std::string closed = vttest::read_file(log_file(d, 0));
	// After close neither a direct handler call nor a line through the log core may change file 0.
	vtlogging_handler(1, "after close\n");
	info("vtlogging-test: after close\n");
	EXPECT_EQ(closed, vttest::read_file(log_file(d, 0)));
}

TEST_F(vtlogging, two_threads_logging_at_once_write_whole_entries)
{
	// 2000 lines per thread with a 180-character pad make entries long enough for interleaved
	// writes to show up as torn text.
	const int lines = 2000;
	const std::string pad(180, 'x');
	vttest::temp_dir d;
	// The engine's handler list and flags are not locked: change them while it is stopped.
	quiet_stdout quiet;
	// With catcher gone, caught does not grow by thousands of lines; the handler list is changed
	// only while the engine is stopped.
	log_unregister_handler(&catcher);
	ASSERT_EQ(0, vttest::engine_start(d.path, kLoad, false, true));
	size_t banner = vttest::read_file(log_file(d, 0)).size();

	auto writer = [&](char who) {
		for (int i = 0; i < lines; i++)
			info("vtlogging-test: %c %d %s\n", who, i, pad.c_str());
	};
	std::thread a(writer, 'a'), b(writer, 'b');
	a.join();
	b.join();
	vttest::engine_stop();

	auto e = entries(vttest::read_file(log_file(d, 0)).substr(banner));
	int next[2] = {0, 0};
	for (const auto &x : e) {
		ASSERT_EQ("INFO", x.level) << x.text;
		// Lines the engine logs itself at stop are not part of the count.
		if (x.text.rfind("vtlogging-test: ", 0) != 0)
			continue; // the engine's own lines at stop
		// Index 16 is the character right after the 16-character prefix "vtlogging-test: ", which
		// names the writing thread.
		char who = x.text.size() > 17 ? x.text[16] : '?';
		ASSERT_TRUE(who == 'a' || who == 'b') << x.text;
		// next[0] counts thread a and next[1] thread b; each thread's numbers must appear in order
		// without gaps.
		int &n = next[who - 'a'];
		// An exact match catches an entry mixed with another, cut short, or out of order.
		ASSERT_EQ("vtlogging-test: " + std::string(1, who) + " " + std::to_string(n) + " " + pad + "\n", x.text);
		n++;
	}
	EXPECT_EQ(lines, next[0]);
	EXPECT_EQ(lines, next[1]);
}

TEST_F(vtlogging, logging_from_other_threads_while_close_runs_is_safe)
{
	vttest::temp_dir d;
	quiet_stdout quiet;
	log_unregister_handler(&catcher);
	// The same directory is used each round, so each round also rotates the previous rounds'
	// files.
	for (int round = 0; round < 5; round++) {
		ASSERT_EQ(0, vttest::engine_start(d.path, kLoad, false, true));
		std::atomic<bool> stopped{false};
		std::atomic<int> after_stop{0};
		auto writer = [&](int who) {
			// Direct calls stand in for handler calls the log core began before close.
			while (after_stop.load() < 200) {
				// Writer 1 bypasses the log core; writer 0 goes through it.
				if (who)
					vtlogging_handler(1, "vtlogging-test: direct\n");
				else
					info("vtlogging-test: core\n");
				// Both writers share after_stop, so the loop ends once 200 calls made after the
				// stop have been counted in total.
				if (stopped.load())
					after_stop++;
			}
		};
		std::thread a(writer, 0), b(writer, 1);
		// Lets both writers get going before close runs.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		vttest::engine_stop();
		stopped = true;
		a.join();
		b.join();

		std::string closed = vttest::read_file(log_file(d, 0));
		// Each entry must have a level: a piece of text without a header would mean a write was
		// cut or interleaved during close.
		for (const auto &x : entries(closed))
			ASSERT_FALSE(x.level.empty()) << x.text;
		ASSERT_EQ('\n', closed.back());
	}
	// Round 1's file 0 is moved up once in each of the four later rounds, so it ends as file 4.
	EXPECT_TRUE(exists(log_file(d, 4)));
}

TEST_F(vtlogging, a_second_load_without_the_extension_shares_the_running_log)
{
	vttest::temp_dir d;
	ASSERT_EQ(0, mkdir(d.file("logs").c_str(), 0700));
	vttest::write_file(log_file(d, 0), "old\n");
	// The second line names the module without the .so extension.
	ASSERT_EQ(0, vttest::engine_start(d.path, std::string(kLoad) + "module_app\tvtlogging\n", false, true));
	// Our loader refuses the second line by its name; a loader that did not
	// would run init and, at the stop, close once more, as here.
	int second = -1;
	vttest::engine_run([&] {
		second = exports_vtlogging.init();
		info("vtlogging-test: running\n");
		// One close of two loads leaves the log open: the next line must still be written.
		exports_vtlogging.close();
		info("vtlogging-test: after one close\n");
	});
	vttest::engine_stop();

	EXPECT_EQ(0, second);
	// The old file moved exactly once, so the second init did not rotate again.
	EXPECT_EQ("old\n", vttest::read_file(log_file(d, 1)));
	EXPECT_FALSE(exists(log_file(d, 2)));
	std::string file0 = vttest::read_file(log_file(d, 0));
	auto e = entries(file0);
	int banners = 0;
	bool running = false, after_one_close = false;
	for (const auto &x : e) {
		// Only one banner in file 0 shows the second init shared the open log instead of opening
		// it anew.
		banners += x.text == started(d);
		running |= x.text == "vtlogging-test: running\n";
		after_one_close |= x.text == "vtlogging-test: after one close\n";
	}
	EXPECT_EQ(1, banners);
	EXPECT_TRUE(running);
	EXPECT_TRUE(after_one_close);
	// The last close ended the log: the handler is gone.
	info("vtlogging-test: after stop\n");
	// After the last close the handler is gone, so the info line above leaves the file as it was.
	EXPECT_EQ(file0, vttest::read_file(log_file(d, 0)));

	// The next run loads it once and rotates as usual.
	run_once(d);
	// The next run moves the shared file to 1 and the old file to 2.
	EXPECT_EQ(file0, vttest::read_file(log_file(d, 1)));
	EXPECT_EQ("old\n", vttest::read_file(log_file(d, 2)));
}

// Runs one engine start in a child that has dropped to the user nobody, so that
// permission bits bind (the tests run as root). Returns the lines the engine
// logged in the child, one per element; with `direct_init`, a second run calls
// the module's init itself and adds "init <error>".
std::vector<std::string> run_as_nobody(const vttest::temp_dir &d, bool direct_init, int &status)
{
	// The pipe carries the child's caught lines back to the parent after it exits.
	int fds[2];
	if (pipe(fds) != 0)
		return {};
	// On a failed pipe or fork an empty list returns and status is left as the caller set it.
	pid_t pid = fork();
	if (pid < 0) {
		close(fds[0]);
		close(fds[1]);
		return {};
	}
	if (pid == 0) {
		close(fds[0]);
		// Supplementary groups and the group must be dropped while still root; once setuid
		// succeeds, the process can no longer change them. Any failure gives exit code 100.
		int err = setgroups(0, nullptr) || setgid(kNobody) || setuid(kNobody) ? 100 : 0;
		if (!err)
			err = vttest::engine_start(d.path, "", false, true);
		if (!err)
			vttest::engine_stop();
		// The assignment inside the condition keeps a failed second start as the exit code.
		if (!err && direct_init && !(err = vttest::engine_start(d.path, "", false, false))) {
			int init_err = -1;
			vttest::engine_run([&] {
				init_err = exports_vtlogging.init();
				exports_vtlogging.close();
			});
			vttest::engine_stop();
			// Appended under the lock in the same form as logged lines so the parent finds it
			// among them.
			std::lock_guard<std::mutex> g(caught.lock);
			caught.lines.push_back("init " + std::to_string(init_err));
		}
		std::lock_guard<std::mutex> g(caught.lock);
		for (const auto &l : caught.lines) {
			std::string rec = l;
			// A line feed inside a line becomes a blank and each record gets one line feed, so a
			// logged "x\n" arrives as "x ", which is why the expected lines end in a blank.
			for (auto &ch : rec)
				if (ch == '\n')
					ch = ' ';
			rec += '\n';
			if (write(fds[1], rec.data(), rec.size()) < 0)
				break;
		}
		// _exit skips atexit handlers and stdio flushing, so the copied test runner state in the
		// child does not run its own cleanup.
		_exit(err);
	}
	// Closing the parent's write end lets read return 0 once the child has exited.
	close(fds[1]);
	std::string all;
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		all.append(buf, n);
	close(fds[0]);
	// Every record ends with a line feed, so splitting on them loses nothing.
	waitpid(pid, &status, 0);
	std::vector<std::string> lines;
	size_t pos = 0, nl;
	while ((nl = all.find('\n', pos)) != std::string::npos) {
		lines.push_back(all.substr(pos, nl - pos));
		pos = nl + 1;
	}
	return lines;
}

TEST_F(vtlogging, an_unwritable_directory_warns_after_the_rotation)
{
	struct {
		const char *name;
		bool with_file_0;
	} cases[] = {{"empty directory", false}, {"file 0 that cannot move", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vttest::temp_dir d;
		std::string logs = d.file("logs");
		vttest::write_file(d.file("config"), kLoad);
		ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
		vttest::write_file(log_file(d, 3), "old 3\n");
		if (c.with_file_0)
			vttest::write_file(log_file(d, 0), "old 0\n");
		// File 0 exists only in the second case, so the chown is done only on paths that are
		// there.
		for (const std::string &p : {d.path, d.file("config"), logs, log_file(d, 0), log_file(d, 3)}) {
			if (exists(p)) {
				ASSERT_EQ(0, chown(p.c_str(), kNobody, kNobody)) << p;
			}
		}
		// With 0500 the owner may list the directory but not create or rename entries in it, so no
		// rotation or new file is possible.
		ASSERT_EQ(0, chmod(logs.c_str(), 0500));

		int status = -1;
		// The direct init runs only in the case without file 0, where it should return EACCES.
		auto lines = run_as_nobody(d, !c.with_file_0, status);
		ASSERT_TRUE(WIFEXITED(status));
		ASSERT_EQ(0, WEXITSTATUS(status)) << "engine start in the child";
		auto seen = [&](const std::string &l) {
			for (const auto &x : lines)
				if (x == l)
					return true;
			return false;
		};
		// Both cases expect files 3 and 4 untouched: nothing in the directory could be moved.
		std::string warn = "vtlogging: open " + log_file(d, 0) + " failed (" + strerr(EACCES) + ") ";
		// The rotation could not move anything either way.
		EXPECT_EQ("old 3\n", vttest::read_file(log_file(d, 3)));
		EXPECT_FALSE(exists(log_file(d, 4)));
		EXPECT_FALSE(exists(log_file(d, 1)));
		if (c.with_file_0) {
			// An existing file 0 owned by nobody can still be opened, so no open warning is given,
			// and its first entry is then the new banner.
			EXPECT_FALSE(seen(warn));
			auto e = entries(vttest::read_file(log_file(d, 0)));
			ASSERT_FALSE(e.empty());
			EXPECT_EQ(started(d), e[0].text);
		} else {
			EXPECT_TRUE(seen(warn)) << warn;
			// Init itself returns the EACCES of the failed open.
			EXPECT_TRUE(seen("init " + std::to_string(EACCES)));
			EXPECT_FALSE(exists(log_file(d, 0)));
		}
	}
}

TEST_F(vtlogging, file_0_that_cannot_be_opened_warns_after_the_rotation)
{
	// A sticky directory: the user may move its own file 3 but neither move
	// nor write root's file 0, so the open fails after the rotation ran.
	vttest::temp_dir d;
	std::string logs = d.file("logs");
	vttest::write_file(d.file("config"), kLoad);
	ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
	// In a directory with the sticky bit, a user may rename only entries it owns.
	ASSERT_EQ(0, chmod(logs.c_str(), 01777));
	vttest::write_file(log_file(d, 0), "root's\n");
	// Root's file 0 is read-only and cannot be moved by nobody, so the open fails after the
	// rotation moved the user's own file 3.
	ASSERT_EQ(0, chmod(log_file(d, 0).c_str(), 0444));
	vttest::write_file(log_file(d, 3), "old 3\n");
	// The directory's own owner stays root, which keeps root's file 0 protected by the sticky bit.
	for (const std::string &p : {d.path, d.file("config"), log_file(d, 3)})
		ASSERT_EQ(0, chown(p.c_str(), kNobody, kNobody)) << p;

	int status = -1;
	auto lines = run_as_nobody(d, false, status);
	ASSERT_TRUE(WIFEXITED(status));
	ASSERT_EQ(0, WEXITSTATUS(status)) << "engine start in the child";
	auto seen = [&](const std::string &l) {
		for (const auto &x : lines)
			if (x == l)
				return true;
		return false;
	};
	EXPECT_TRUE(seen("vtlogging: open " + log_file(d, 0) + " failed (" + strerr(EACCES) + ") "));
	EXPECT_FALSE(seen("vtlogging: started (" + logs + ") "));
	// File 3 moved to 4 even though the open failed afterwards.
	EXPECT_EQ("old 3\n", vttest::read_file(log_file(d, 4)));
	EXPECT_FALSE(exists(log_file(d, 3)));
	// Root's file 0 keeps its content and no file 1 appears, since it could not be moved.
	EXPECT_EQ("root's\n", vttest::read_file(log_file(d, 0)));
	EXPECT_FALSE(exists(log_file(d, 1)));
}

}
