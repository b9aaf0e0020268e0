// The configuration writer against real files in a temp directory, with
// baresip's own reader behind it.
#include "core/vtconf.h"
#include "support/engine.h"
#include "vtbuild.h"

#include <gtest/gtest.h>
#include <re.h>
#include <baresip.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The expected file, line by line; template_text adds each line feed. The dns_fallback value comes
// from the VT_DNS_FALLBACK macro, joined to the literal at compile time.
const char *const template_lines[] = {
	"#",
	"# Varnatel configuration",
	"#",
	"# This file is written by Varnatel and replaced on",
	"# version updates (the old file is kept as config.old)",
	"#",
	"vt_version\t\tv26.11.1-stable",
	"",
	"# Call",
	"call_max_calls\t\t7",
	"",
	"# Audio",
	"audio_player\t\teffecttavona",
	"audio_source\t\teffecttavona",
	"audio_alert\t\teffecttavona",
	"audio_buffer\t\t20-160\t\t# ms",
	"# the Varnatel audio modules work with 48kHz stereo only,",
	"# other codec rates/channels are converted by auresamp",
	"ausrc_srate\t\t48000",
	"auplay_srate\t\t48000",
	"ausrc_channels\t\t2",
	"auplay_channels\t\t2",
	"",
	"# AVT - Audio/Video Transport",
	"audio_jitter_buffer_type\tadaptive",
	"audio_jitter_buffer_ms\t\t20-300",
	"audio_jitter_buffer_size\t50\t\t# [packets]",
	"rtp_stats\t\tno",
	"",
	"# Network",
	"dns_fallback\t\t" VT_DNS_FALLBACK,
	"",
	"# Modules",
	"module\t\t\topus.so",
	"module\t\t\tg711.so",
	"module\t\t\tauresamp.so",
	"module\t\t\teffecttavona.so",
	"module\t\t\tstun.so",
	"module\t\t\tturn.so",
	"module\t\t\tice.so",
	"module\t\t\tdtls_srtp.so",
	"module\t\t\tuuid.so",
	"module\t\t\tnetroam.so",
	"",
	"module_app\t\tapptavona.so",
	"",
	"# Opus codec parameters",
	"opus_bitrate\t\t64000\t# 6000-510000",
	"opus_application\taudio\t# {voip,audio}",
	"opus_samplerate\t\t48000",
	"opus_inbandfec\t\tyes",
	"opus_packet_loss\t10\t# 0-100 percent",
	"",
};

// The first `lines` lines, each ended by a line feed. template_text(10) stops after
// "call_max_calls\t\t7\n", which the cut-short case below relies on.
std::string template_text(size_t lines = sizeof(template_lines) / sizeof(template_lines[0]))
{
	std::string s;
	for (size_t i = 0; i < lines; ++i)
		s += std::string(template_lines[i]) + "\n";
	return s;
}

// The exact log line expected whenever the file is replaced.
const std::string reset_line = "vtconf: configuration reset (v26.11.1-stable)\n";

std::mutex log_lock;
std::vector<std::string> log_lines;

void log_capture(uint32_t, const char *msg)
{
	std::lock_guard<std::mutex> g(log_lock);
	log_lines.push_back(msg);
}

std::vector<std::string> vtconf_lines()
{
	std::lock_guard<std::mutex> g(log_lock);
	std::vector<std::string> out;
	for (auto &l : log_lines)
		if (l.rfind("vtconf: ", 0) == 0)
			out.push_back(l);
	return out;
}

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string &path)
{
	struct stat st;
	// (mode_t)-1 never equals an expected mode, so a missing path fails the comparison.
	if (stat(path.c_str(), &st) != 0)
		return (mode_t)-1;
	// Permission bits plus the setuid, setgid and sticky bits.
	return st.st_mode & 07777;
}

// Root ignores permission bits; without these two capabilities it does not.
// Capabilities belong to a thread, so only the calling thread is affected.
struct dac_dropped {
	// Version 3 uses two data words. Only word 0 is changed, since both capabilities are numbered
	// below 32.
	__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct saved[2]{};
	bool ok = false;

	dac_dropped()
	{
		if (syscall(SYS_capget, &hdr, saved) != 0)
			return;
		__user_cap_data_struct d[2];
		memcpy(d, saved, sizeof(d));
		// Only the effective set is cleared; the permitted set is kept, so the destructor can
		// raise them again.
		d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
		ok = syscall(SYS_capset, &hdr, d) == 0;
	}
	~dac_dropped()
	{
		// Restores only if the drop succeeded.
		if (ok)
			syscall(SYS_capset, &hdr, saved);
	}
};

bool readable(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

// A real directory whose path is exactly len characters long.
std::string make_dir_of_length(const std::string &base, size_t len)
{
	std::string p = base;
	mkdir(p.c_str(), 0700);
	while (p.size() < len) {
		// room is what remains after the next "/". A remainder of 255 or less becomes the last
		// name; otherwise 200 'd's are added. With a 40-character base and len 504: 40 → 241 →
		// 442, then room 61 gives 504. mkdir failures are not checked.
		const size_t room = len - p.size() - 1;
		// a name may hold 255 characters; never leave room for an empty one
		p += "/" + std::string(room <= 255 ? room : 200, 'd');
		mkdir(p.c_str(), 0700);
	}
	return p;
}

class vtconf_test : public ::testing::Test {
protected:
	vttest::temp_dir tmp;
	std::string dir, file, backup;
	struct log logh = {};
	mode_t old_umask = 0;

	void SetUp() override
	{
		ASSERT_EQ(0, libre_init());
		// A known umask, so the mode checks do not depend on the runner's umask.
		old_umask = umask(022);
		{
			std::lock_guard<std::mutex> g(log_lock);
			log_lines.clear();
		}
		logh.h = log_capture;
		log_register_handler(&logh);
		// conf_config is process-wide; zeroing these shows that the values read back come from
		// this test's configure.
		conf_config()->call.max_calls = 0;
		conf_config()->audio.srate_src = 0;
		// baresip appends each start's resolvers to what it already holds
		conf_config()->net.nsc = 0;
		// The "vt" subdirectory does not exist yet, so the first configure must create it.
		use_dir(tmp.file("vt"));
	}

	void TearDown() override
	{
		// Clears the path override before libre closes.
		vtconf_path_set(nullptr);
		log_unregister_handler(&logh);
		conf_close();
		umask(old_umask);
		libre_close();
	}

	void use_dir(const std::string &d)
	{
		dir = d;
		file = dir + "/config";
		backup = file + ".old";
		// The directory that vtconf_configure then uses.
		vtconf_path_set(dir.c_str());
	}
};

TEST_F(vtconf_test, first_start_writes_the_template_byte_for_byte)
{
	ASSERT_EQ(0, vtconf_configure(false));

	EXPECT_EQ(0700u, mode_of(dir));
	EXPECT_EQ(0600u, mode_of(file));
	const std::string text = vttest::read_file(file);
	EXPECT_EQ(template_text(), text);
	// One line feed per template line.
	EXPECT_EQ(53, std::count(text.begin(), text.end(), '\n'));
	EXPECT_NE(std::string::npos, text.find("\ncall_max_calls\t\t7\n"));
	// The streamed message is evaluated only on failure, so [0] is read only when a line exists.
	EXPECT_TRUE(vtconf_lines().empty()) << vtconf_lines()[0];
	EXPECT_FALSE(exists(backup));

	// baresip read it
	EXPECT_EQ(7u, conf_config()->call.max_calls);
	EXPECT_EQ(48000u, conf_config()->audio.srate_src);
	char path[512] = "";
	// conf_path_get yields the directory, not the file.
	ASSERT_EQ(0, conf_path_get(path, sizeof(path)));
	EXPECT_EQ(dir, path);
}

TEST_F(vtconf_test, template_prints_through_a_print_handler)
{
	char *s = nullptr;
	// %H calls vtconf_print_template with a null argument; re_sdprintf allocates the string, which
	// mem_deref releases.
	ASSERT_EQ(0, re_sdprintf(&s, "%H", vtconf_print_template, nullptr));
	EXPECT_EQ(template_text(), s);
	mem_deref(s);
	EXPECT_STREQ("Varnatel v26.11.1-stable (x86_64/Linux)", vtplugin_software());
}

TEST_F(vtconf_test, current_version_file_is_left_untouched)
{
	std::string edited = template_text();
	// 17 is the length of "call_max_calls\t\t7": 14 name characters, two tabs, one digit.
	edited.replace(edited.find("call_max_calls\t\t7"), 17, "call_max_calls\t\t3");
	// Drops everything from the Opus section to the end.
	edited.erase(edited.find("# Opus codec parameters"));

	// Each file carries the current version in a spelling that must be accepted. max_calls is what
	// baresip then reads, 0 for a file with no call_max_calls line.
	const struct {
		const char *name;
		std::string text;
		uint32_t max_calls;
	} cases[] = {
		{"hand edited and cut", edited, 3},
		{"trailing comment", "vt_version\t\tv26.11.1-stable\t# mine\ncall_max_calls 2\n", 2},
		{"leading blanks", "  \tvt_version v26.11.1-stable\ncall_max_calls 5\n", 5},
		{"first of two lines counts", "vt_version v26.11.1-stable\nvt_version v1\n", 0},
		{"left by a write cut short", template_text(10), 7},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
		vttest::write_file(file, c.text);
		// A fixed old modification time. If it is unchanged afterward, the file was not rewritten;
		// the same inode shows it was not replaced.
		const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
		ASSERT_EQ(0, utimensat(AT_FDCWD, file.c_str(), old, 0));
		struct stat before, after;
		ASSERT_EQ(0, stat(file.c_str(), &before));
		conf_config()->call.max_calls = 0;
		conf_config()->net.nsc = 0;

		EXPECT_EQ(0, vtconf_configure(false));

		ASSERT_EQ(0, stat(file.c_str(), &after));
		EXPECT_EQ(c.text, vttest::read_file(file));
		EXPECT_EQ(before.st_ino, after.st_ino);
		EXPECT_EQ(1000000000, after.st_mtim.tv_sec);
		EXPECT_FALSE(exists(backup));
		EXPECT_TRUE(vtconf_lines().empty());
		EXPECT_EQ(c.max_calls, conf_config()->call.max_calls);
		// Removed so the next case starts from an empty parent.
		ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
	}
}

TEST_F(vtconf_test, other_or_missing_version_is_replaced_and_kept_as_config_old)
{
	// None of these files has the exact current version as its first vt_version value: older,
	// other case, a longer value, a very long value, no line, commented out, blank, or the key
	// inside a longer name.
	const struct {
		const char *name;
		std::string text;
	} cases[] = {
		{"older version", "vt_version\t\tv26.11.0-stable\n"},
		{"other case", "vt_version\t\tV26.11.1-STABLE\n"},
		{"longer value", "vt_version\t\tv26.11.1-stable2\n"},
		{"value past the buffer", "vt_version\t\tv26.11.1-stable" + std::string(60, 'x') + "\n"},
		{"empty file", ""},
		{"no key", "call_max_calls\t\t3\n"},
		{"commented key", "#vt_version\t\tv26.11.1-stable\n"},
		{"commented key with blank", "# vt_version\t\tv26.11.1-stable\n"},
		{"key without value", "vt_version\n"},
		{"key with blanks only", "vt_version\t\t\ncall_max_calls 3\n"},
		{"key inside a longer key", "xvt_version\t\tv26.11.1-stable\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
		vttest::write_file(file, c.text);
		// An existing backup, which the old file must overwrite.
		vttest::write_file(backup, "an earlier backup\n");
		{
			std::lock_guard<std::mutex> g(log_lock);
			log_lines.clear();
		}
		conf_config()->net.nsc = 0;

		EXPECT_EQ(0, vtconf_configure(false));

		// The old text, even an empty one, ends up in config.old.
		EXPECT_EQ(c.text, vttest::read_file(backup));
		EXPECT_EQ(template_text(), vttest::read_file(file));
		EXPECT_EQ(0600u, mode_of(file));
		EXPECT_EQ(std::vector<std::string>{reset_line}, vtconf_lines());
		EXPECT_EQ(7u, conf_config()->call.max_calls);
		ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
	}
}

TEST_F(vtconf_test, force_replaces_the_current_version_too)
{
	ASSERT_EQ(0, vtconf_configure(false));
	// The current version plus one line, which a plain configure would keep.
	vttest::write_file(file, template_text() + "# mine\n");

	EXPECT_EQ(0, vtconf_configure(true));

	EXPECT_EQ(template_text() + "# mine\n", vttest::read_file(backup));
	EXPECT_EQ(template_text(), vttest::read_file(file));
	EXPECT_EQ(std::vector<std::string>{reset_line}, vtconf_lines());
}

// Root reads every file, so the test takes the override capabilities from its
// own thread: a mode-000 file is then unreadable for it too.
TEST_F(vtconf_test, unreadable_file_is_moved_aside_unread)
{
	const std::string text = "vt_version\t\tv26.11.1-stable\n";
	ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
	vttest::write_file(file, text);
	// Mode 000. The backup still has mode 0 afterward, which shows the file was renamed rather
	// than read and copied.
	ASSERT_EQ(0, chmod(file.c_str(), 0));
	int err;
	{
		dac_dropped guard;
		// Still readable with the capabilities dropped, for example where modes are not enforced,
		// so the test cannot show anything.
		if (readable(file))
			GTEST_SKIP() << "cannot make a file unreadable here";
		// Called while the guard holds, on this thread, whose capabilities were dropped.
		err = vtconf_configure(false);
	}

	EXPECT_EQ(0, err);
	EXPECT_EQ(0u, mode_of(backup));
	EXPECT_EQ(text, vttest::read_file(backup));
	EXPECT_EQ(template_text(), vttest::read_file(file));
	EXPECT_EQ(std::vector<std::string>{reset_line}, vtconf_lines());
}

// config.old a non-empty directory: the rename fails, the removal works.
TEST_F(vtconf_test, failed_backup_replaces_the_file_without_one)
{
	ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
	vttest::write_file(file, "vt_version\t\tv1\n");
	// A non-empty directory named config.old, so renaming the file onto it fails.
	ASSERT_EQ(0, mkdir(backup.c_str(), 0700));
	vttest::write_file(backup + "/keep", "x");

	EXPECT_EQ(0, vtconf_configure(false));

	EXPECT_EQ(template_text(), vttest::read_file(file));
	// The directory is untouched and the template is still written, with no backup of the old
	// file.
	EXPECT_EQ("x", vttest::read_file(backup + "/keep"));
	EXPECT_EQ(std::vector<std::string>{reset_line}, vtconf_lines());
}

TEST_F(vtconf_test, read_only_directory_keeps_the_old_file_and_reads_it)
{
	const std::string text = "vt_version\t\tv1\ncall_max_calls\t\t3\n";
	ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
	vttest::write_file(file, text);
	// 0500 forbids creating files; the probe below checks that this holds for this thread.
	ASSERT_EQ(0, chmod(dir.c_str(), 0500));
	int err;
	{
		dac_dropped guard;
		const std::string probe = dir + "/probe";
		int fd = open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
		if (fd >= 0) {
			close(fd);
			unlink(probe.c_str());
			GTEST_SKIP() << "cannot make a directory read-only here";
		}
		err = vtconf_configure(false);
	}
	// Write permission comes back so temp_dir's destructor can remove the directory.
	chmod(dir.c_str(), 0700);

	// Returns 0 even though nothing could be written: the reset line is logged and the old file is
	// still read, giving max_calls 3.
	EXPECT_EQ(0, err);
	EXPECT_EQ(text, vttest::read_file(file));
	EXPECT_FALSE(exists(backup));
	EXPECT_EQ(std::vector<std::string>{reset_line}, vtconf_lines());
	EXPECT_EQ(3u, conf_config()->call.max_calls);
}

TEST_F(vtconf_test, unwritable_config_warns_with_the_path_and_returns_the_error)
{
	const struct {
		const char *name;
		std::string dir;
		bool config_is_dir;
		int err;
	} cases[] = {
		{"config is a directory", tmp.file("a"), true, EISDIR},
		{"directory not makeable", tmp.file("missing/vt"), false, ENOENT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		use_dir(c.dir);
		if (c.config_is_dir) {
			ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
			ASSERT_EQ(0, mkdir(file.c_str(), 0700));
		}
		{
			std::lock_guard<std::mutex> g(log_lock);
			log_lines.clear();
		}

		EXPECT_EQ(c.err, vtconf_configure(false));

		// The warning names the file path and the strerror text of the returned error.
		const std::string warn = "vtconf: could not write " + file + " (" +
					 strerror(c.err) + ")\n";
		EXPECT_EQ(std::vector<std::string>{warn}, vtconf_lines());
		// In the directory case the config directory stays; in the missing case nothing was
		// created.
		EXPECT_EQ(c.config_is_dir, exists(file));
		EXPECT_FALSE(exists(backup));
	}
}

TEST_F(vtconf_test, paths_beyond_511_characters_end_with_enomem)
{
	// 504 characters: the file path is 511 and fits, its backup does not
	const std::string d504 = make_dir_of_length(tmp.path, 504);
	const std::string d511 = make_dir_of_length(tmp.file("b"), 511);
	ASSERT_EQ(504u, d504.size());
	ASSERT_EQ(511u, d511.size());
	// A 600-character path, never created.
	const std::string d600 = tmp.path + "/" + std::string(600 - tmp.path.size() - 1, 'x');

	use_dir(d600);
	// 600 characters fail before anything happens. For the 511-character directory, "/config"
	// makes 518, also ENOMEM, and nothing is written or logged.
	EXPECT_EQ(ENOMEM, vtconf_configure(false));
	use_dir(d511);
	EXPECT_EQ(ENOMEM, vtconf_configure(false));
	EXPECT_FALSE(exists(d511 + "/config"));
	EXPECT_TRUE(vtconf_lines().empty());

	use_dir(d504);
	// 504 plus "/config" is 511 and fits, so a first write works. Replacing an existing file needs
	// the 515-character backup path, so that call logs the reset, returns ENOMEM and leaves the
	// file as it was.
	EXPECT_EQ(0, vtconf_configure(false));
	EXPECT_EQ(template_text(), vttest::read_file(file));
	EXPECT_TRUE(vtconf_lines().empty());

	vttest::write_file(file, "vt_version\t\tv1\n");
	EXPECT_EQ(ENOMEM, vtconf_configure(false));
	EXPECT_EQ("vt_version\t\tv1\n", vttest::read_file(file));
	EXPECT_EQ(std::vector<std::string>{reset_line}, vtconf_lines());
}

// Sets or unsets environment variables for one scope.
struct env_guard {
	// Original values come back in the destructor; names that were unset before are unset again.
	std::vector<std::pair<std::string, std::string>> saved;
	std::vector<std::string> unset_names;

	void set(const char *name, const char *value)
	{
		const char *old = getenv(name);
		if (old)
			saved.emplace_back(name, old);
		else
			unset_names.push_back(name);
		if (value)
			setenv(name, value, 1);
		else
			unsetenv(name);
	}
	~env_guard()
	{
		for (auto &s : saved)
			setenv(s.first.c_str(), s.second.c_str(), 1);
		for (auto &n : unset_names)
			unsetenv(n.c_str());
	}
};

std::string home_of(const char *name)
{
	// A null name looks up the real uid; "" when there is no entry.
	struct passwd *pw = name ? getpwnam(name) : getpwuid(getuid());
	return pw ? pw->pw_dir : "";
}

TEST(vtconf_home, password_database_of_logname_user_or_real_uid)
{
	ASSERT_FALSE(home_of("daemon").empty());
	// daemon's home must differ from the runner's, or the cases could not tell the two apart.
	ASSERT_NE(home_of("daemon"), home_of(nullptr));

	// LOGNAME wins over USER, an empty LOGNAME falls back to the real uid even with USER set, and
	// an unknown name gives ENOENT. HOME points at a path that must never appear in the result.
	const struct {
		const char *name;
		const char *logname, *user;
		int err;
		std::string home;
	} cases[] = {
		{"LOGNAME first", "daemon", "root", 0, home_of("daemon")},
		{"USER without LOGNAME", nullptr, "daemon", 0, home_of("daemon")},
		{"empty LOGNAME means the real uid", "", "daemon", 0, home_of(nullptr)},
		{"unknown name", "vt-no-such-user", nullptr, ENOENT, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		env_guard env;
		env.set("LOGNAME", c.logname);
		env.set("USER", c.user);
		env.set("HOME", "/vt-not-read");
		char buf[512];
		// Filled with 'u' so any write on failure is visible.
		memset(buf, 'u', sizeof(buf));

		EXPECT_EQ(c.err, vtconf_gethome(buf, sizeof(buf)));

		if (c.err)
			EXPECT_EQ('u', buf[0]) << "buffer touched on failure";
		else
			EXPECT_EQ(c.home, buf);
	}
}

// Runs fn in a child process and returns its exit status (77: skipped).
int in_child(const std::function<int()> &fn)
{
	// Flushes stdio so output buffered before fork is not written by both processes.
	fflush(nullptr);
	pid_t pid = fork();
	// _exit skips atexit handlers and gtest's teardown in the child.
	if (pid == 0)
		_exit(fn());
	int status = 0;
	// -1 for a failed fork, a failed wait or a child that did not exit normally.
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

// A real uid without an entry: the child drops to one.
TEST(vtconf_home, user_without_entry_gets_an_error_not_a_path)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to change uid";
	int rc = in_child([] {
		// An empty LOGNAME sends the lookup to the real uid.
		setenv("LOGNAME", "", 1);
		// Returns 77 if uid 54321 has an entry or the switch fails. The group is set first,
		// because after setresuid the process could no longer change it.
		if (getpwuid(54321) || setresgid(54321, 54321, 54321) || setresuid(54321, 54321, 54321))
			return 77;
		char buf[512];
		memset(buf, 'u', sizeof(buf));
		int err = vtconf_gethome(buf, sizeof(buf));
		if (err == 0)
			return 1;
		if (buf[0] != 'u')
			return 2;
		if (libre_init())
			return 3;
		// configure must fail with the same error gethome returned; codes 1 to 4 say which check
		// failed.
		err = vtconf_configure(false) == err ? 0 : 4;
		libre_close();
		return err;
	});
	if (rc == 77)
		GTEST_SKIP() << "uid 54321 unusable here";
	EXPECT_EQ(0, rc);
}

// The default directory, found through the password database alone: the child
// puts its own passwd file in place in a private mount namespace.
TEST(vtconf_home, configure_builds_the_directory_from_the_home)
{
	vttest::temp_dir tmp;
	const std::string home = tmp.file("home");
	ASSERT_EQ(0, mkdir(home.c_str(), 0755));
	// A 601-character home, longer than the 512-byte buffer can hold.
	const std::string long_home = "/" + std::string(600, 'h');
	// The system passwd plus two uid-0 users, one with a real home and one with the long one.
	vttest::write_file(tmp.file("passwd"), vttest::read_file("/etc/passwd") +
		"vtshort:x:0:0::" + home + ":/bin/sh\n" +
		"vtlong:x:0:0::" + long_home + ":/bin/sh\n");
	const std::string passwd = tmp.file("passwd");

	int rc = in_child([&] {
		// A private mount namespace, with / made private, keeps the bind mount over /etc/passwd
		// inside this child.
		if (unshare(CLONE_NEWNS) || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
		    mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr))
			return 77;
		if (libre_init())
			return 1;
		// HOME points elsewhere, so the directory can only come from the password database.
		setenv("HOME", "/vt-not-read", 1);
		setenv("LOGNAME", "vtshort", 1);
		int result = 0;
		if (vtconf_configure(false) != 0)
			result = 2;
		else if (vttest::read_file(home + "/.varnatel-tavona/config") != template_text())
			result = 3;

		setenv("LOGNAME", "vtlong", 1);
		char buf[512];
		// gethome returns 0 with the home cut to 511 characters plus the NUL; configure then ends
		// with ENOMEM for that path.
		if (!result && (vtconf_gethome(buf, sizeof(buf)) != 0 ||
				std::string(buf) != long_home.substr(0, 511)))
			result = 4;
		if (!result && vtconf_configure(false) != ENOMEM)
			result = 5;
		// baresip's configuration is closed before libre.
		conf_close();
		libre_close();
		return result;
	});
	if (rc == 77)
		GTEST_SKIP() << "no private mount namespace here";
	EXPECT_EQ(0, rc);
}

}
