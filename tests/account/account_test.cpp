// The account store and the provisioned SIP account, against a real engine
// and real files in a temp directory.
#include "support/engine.h"
#include "modules/apptavona/account.h"

#include <gtest/gtest.h>
#include <re.h>
#include <baresip.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

using vttest::engine_run;

const std::string CONFIG = "sip_listen\t127.0.0.1:0\n";

// Decodes JSON as the provisioning answer is decoded; the caller releases it.
struct odict *decode(const std::string &json)
{
	struct odict *o = nullptr;
	int err = json_decode_odict(&o, 32, json.data(), json.size(), 8);
	EXPECT_EQ(0, err) << json;
	return o;
}

std::string encode(const struct odict *o)
{
	char *s = nullptr;
	if (re_sdprintf(&s, "%H", json_encode_odict, o))
		return "<encode failed>";
	std::string r = s;
	mem_deref(s);
	return r;
}

// The account line as the engine holds it (its own copy).
std::string engine_line(const struct ua *ua)
{
	char *s = nullptr;
	if (re_sdprintf(&s, "%H", account_debug, ua_account(ua)))
		return "<debug failed>";
	std::string dbg = s;
	mem_deref(s);
	const std::string tag = " address:      ";
	size_t p = dbg.find(tag);
	if (p == std::string::npos)
		return "<no address>";
	p += tag.size();
	return dbg.substr(p, dbg.find('\n', p) - p);
}

size_t ua_count()
{
	return list_count(uag_list());
}

struct ua *ua_last()
{
	struct le *le = uag_list()->tail;
	return le ? static_cast<struct ua *>(le->data) : nullptr;
}

void ua_destroy_all()
{
	while (list_head(uag_list()))
		mem_deref(list_head(uag_list())->data);
}

// Every log line the engine passes on, from any level we let through.
struct log_capture {
	static std::mutex lock;
	static std::vector<std::string> lines;
	struct log handler;

	static void h(uint32_t, const char *msg)
	{
		std::lock_guard<std::mutex> g(lock);
		lines.push_back(msg);
	}
	log_capture()
	{
		{
			std::lock_guard<std::mutex> g(lock);
			lines.clear();
		}
		handler = {};
		handler.h = h;
		engine_run([this] { log_register_handler(&handler); });
	}
	~log_capture()
	{
		engine_run([this] { log_unregister_handler(&handler); });
	}
	std::vector<std::string> matching(const std::string &part)
	{
		std::lock_guard<std::mutex> g(lock);
		std::vector<std::string> r;
		for (auto &l : lines)
			if (l.find(part) != std::string::npos)
				r.push_back(l);
		return r;
	}
	std::string all()
	{
		std::lock_guard<std::mutex> g(lock);
		std::string r;
		for (auto &l : lines)
			r += l;
		return r;
	}
};
std::mutex log_capture::lock;
std::vector<std::string> log_capture::lines;

// Standard output and error of the whole process, into a file, while alive.
struct fd_capture {
	std::string path;
	int saved_out = -1, saved_err = -1;

	explicit fd_capture(const std::string &file) : path(file)
	{
		fflush(stdout);
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		saved_out = dup(1);
		saved_err = dup(2);
		dup2(fd, 1);
		dup2(fd, 2);
		close(fd);
	}
	std::string stop()
	{
		if (saved_out >= 0) {
			engine_run([] { fflush(stdout); });
			fflush(stdout);
			dup2(saved_out, 1);
			dup2(saved_err, 2);
			close(saved_out);
			close(saved_err);
			saved_out = saved_err = -1;
		}
		return vttest::read_file(path);
	}
	~fd_capture() { stop(); }
};

// Counts the saves that land on a file: each one renames a new file over it
// (counted by the new files' names, which differ, so no two events merge).
struct save_watch {
	int fd;
	std::string name;

	save_watch(const std::string &dir, const std::string &file) : name(file)
	{
		fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		inotify_add_watch(fd, dir.c_str(), IN_MOVED_FROM);
	}
	~save_watch() { close(fd); }
	int count()
	{
		alignas(struct inotify_event) char buf[8192];
		int n = 0;
		for (;;) {
			ssize_t len = read(fd, buf, sizeof(buf));
			if (len <= 0)
				return n;
			for (char *p = buf; p < buf + len;) {
				auto *ev = reinterpret_cast<struct inotify_event *>(p);
				if (ev->len && std::string(ev->name).rfind(name + ".", 0) == 0)
					++n;
				p += sizeof(*ev) + ev->len;
			}
		}
	}
};

std::vector<std::string> dir_names(const std::string &dir)
{
	std::vector<std::string> r;
	DIR *d = opendir(dir.c_str());
	if (!d)
		return r;
	while (struct dirent *e = readdir(d))
		if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
			r.push_back(e->d_name);
	closedir(d);
	return r;
}

class account_store : public ::testing::Test {
protected:
	vttest::temp_dir dir;

	void SetUp() override
	{
		ASSERT_EQ(0, vttest::engine_start(dir.path, CONFIG));
	}
	void TearDown() override
	{
		engine_run([] {
			apptavona_account_store_close();
			ua_destroy_all();
		});
		vttest::engine_stop();
	}
	std::string path() const { return dir.file("accounts.json"); }
	std::string file() const { return vttest::read_file(path()); }
	void put(const std::string &text) const { vttest::write_file(path(), text); }
	int load()
	{
		int err = -1;
		engine_run([&] { err = apptavona_account_store_load(); });
		return err;
	}
	std::string store_text()
	{
		std::string s;
		engine_run([&] {
			struct odict *o = apptavona_account_store_get();
			s = o ? encode(o) : "<none>";
		});
		return s;
	}
	void close_store()
	{
		engine_run([] { apptavona_account_store_close(); });
	}
	void add_answer(const std::string &json)
	{
		engine_run([&] {
			struct odict *a = decode(json);
			apptavona_account_store_add(apptavona_account_store_get(), a);
			mem_deref(a);
		});
	}
};

std::string entry(const std::string &user, const std::string &domain)
{
	return "{\"user\":\"" + user + "\",\"domain\":\"" + domain + "\"}";
}

// ---- load

TEST_F(account_store, missing_file_is_an_empty_store_and_close_writes_braces)
{
	EXPECT_EQ(0, load());
	EXPECT_EQ("{}", store_text());
	close_store();
	EXPECT_EQ("{}", file());
	struct stat st;
	ASSERT_EQ(0, stat(path().c_str(), &st));
	EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(account_store, load_results_by_file_content)
{
	auto nest = [](int levels) {
		std::string s;
		for (int i = 0; i < levels; i++)
			s += i ? "\"a\":{" : "{";
		s += "\"x\":1";
		for (int i = 0; i < levels; i++)
			s += "}";
		return s;
	};
	struct {
		std::string content;
		int result;
		std::string store;
	} cases[] = {
		{"", 0, "{}"},
		{" \n\t \r\n", 0, "{}"},
		{"{", EBADMSG, "<none>"},
		{"{\"0\":{\"user\":\"a\",\"domain\":\"d\"}", EBADMSG, "<none>"},
		{nest(9), 0, nest(9)},  // the top object and 8 nested in it
		{nest(10), EOVERFLOW, "<none>"},
	};
	for (auto &c : cases) {
		put(c.content);
		log_capture log;
		EXPECT_EQ(c.result, load()) << c.content;
		EXPECT_EQ(c.store, store_text()) << c.content;
		auto warn = log.matching("webapp/account: ");
		if (c.result) {
			// one warning, naming the file
			ASSERT_EQ(1u, warn.size()) << c.content;
			EXPECT_NE(std::string::npos, warn[0].find(path())) << warn[0];
		}
		else {
			EXPECT_TRUE(warn.empty()) << c.content;
		}
		close_store();
		// an undecodable file is never overwritten
		if (c.result) {
			EXPECT_EQ(c.content, file());
		}
	}
}

TEST_F(account_store, unreadable_file_is_no_store_and_stays)
{
	ASSERT_EQ(0, mkdir(path().c_str(), 0700));
	log_capture log;
	EXPECT_EQ(EISDIR, load());
	EXPECT_EQ("<none>", store_text());
	EXPECT_EQ(1u, log.matching("webapp/account: ").size());
	close_store();
	struct stat st;
	ASSERT_EQ(0, stat(path().c_str(), &st));
	EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(account_store, undecodable_store_prints_none_of_its_values)
{
	const std::string secret = "Hx7-stored-secret";
	const std::string text = "{\"0\":{\"user\":\"a\",\"domain\":\"sip.vt.test\",\"password\":" + secret + "}}";
	put(text);
	log_capture log;
	fd_capture out(dir.file("output.txt"));
	EXPECT_EQ(EBADMSG, load());
	const std::string seen = out.stop() + log.all();
	EXPECT_EQ(std::string::npos, seen.find(secret)) << seen;
	EXPECT_NE(std::string::npos, seen.find("webapp/account: cannot decode " + path())) << seen;
	EXPECT_EQ("<none>", store_text());
	close_store();
	EXPECT_EQ(text, file());
}

TEST_F(account_store, entries_of_other_shapes_are_kept_as_read)
{
	const std::string text = "{\"0\":{\"user\":\"a\",\"domain\":\"sip.vt.test\",\"password\":\"p\",\"current\":true},"
				 "\"x\":5,\"7\":{\"user\":\"b\"},\"3\":[1,\"two\",null],"
				 "\"9\":{\"user\":1,\"domain\":\"sip.vt.test\"},\"s\":\"t\\\"q\"}";
	put(text);
	ASSERT_EQ(0, load());
	// none of these passes for an account: the delete of the domain leaves them
	engine_run([] {
		apptavona_account_delete(nullptr, "other.vt.test");
		apptavona_account_mark_current();
		apptavona_account_status_set("sip:b@", true);
	});
	close_store();
	EXPECT_EQ(text, file());
}

// ---- add

TEST_F(account_store, add_takes_the_first_free_slot_and_appends_it)
{
	put("{\"0\":" + entry("a", "d") + ",\"2\":" + entry("c", "d") + "}");
	ASSERT_EQ(0, load());
	add_answer("{\"user\":\"b\",\"domain\":\"d\"}");
	add_answer("{\"user\":\"e\",\"domain\":\"d\"}");
	close_store();
	EXPECT_EQ("{\"0\":" + entry("a", "d") + ",\"2\":" + entry("c", "d") + ",\"1\":" + entry("b", "d") +
		      ",\"3\":" + entry("e", "d") + "}",
		  file());
}

TEST_F(account_store, add_copies_text_fields_but_command)
{
	ASSERT_EQ(0, load());
	add_answer("{\"user\":\"u\",\"command\":\"reboot\",\"n\":5,\"status\":\"ok\",\"b\":true,\"z\":null,"
		   "\"password\":\"p\\\"w\",\"f\":1.5}");
	EXPECT_EQ("{\"0\":{\"user\":\"u\",\"status\":\"ok\",\"password\":\"p\\\"w\"}}", store_text());
}

TEST_F(account_store, add_to_a_full_store_adds_nothing)
{
	std::string text = "{";
	for (int i = 0; i < 100; i++)
		text += (i ? "," : "") + ("\"" + std::to_string(i) + "\":") + entry("u" + std::to_string(i), "d");
	text += "}";
	put(text);
	ASSERT_EQ(0, load());
	int err = -1;
	engine_run([&] {
		struct odict *a = decode("{\"user\":\"new\",\"domain\":\"sip.vt.test\"}");
		err = apptavona_account_add(a);
		mem_deref(a);
	});
	EXPECT_EQ(0, err);
	EXPECT_EQ(text, file());
	EXPECT_EQ(text, store_text());
}

// ---- delete

TEST_F(account_store, delete_with_user_removes_the_first_match_only)
{
	put("{\"0\":" + entry("a", "d") + ",\"1\":" + entry("b", "d") + ",\"2\":" + entry("b", "d") + "}");
	ASSERT_EQ(0, load());
	save_watch saves(dir.path, "accounts.json");
	log_capture log;
	engine_run([] { apptavona_account_delete("b", "d"); });
	EXPECT_EQ(1, saves.count());
	EXPECT_EQ("{\"0\":" + entry("a", "d") + ",\"2\":" + entry("b", "d") + "}", file());
	auto lines = log.matching("webapp/account:");
	ASSERT_EQ(1u, lines.size());
	EXPECT_EQ("webapp/account: delete user sip:b@d\n", lines[0]);
}

TEST_F(account_store, delete_without_user_removes_every_entry_of_the_domain)
{
	std::string text = "{", kept = "{";
	for (int i = 0; i < 10; i++) {
		bool hit = i == 1 || i == 4 || i == 9;
		std::string e = "\"" + std::to_string(i) + "\":" + entry("u" + std::to_string(i), hit ? "x" : "d");
		text += (i ? "," : "") + e;
		if (!hit)
			kept += (kept.size() > 1 ? "," : "") + e;
	}
	put(text + "}");
	ASSERT_EQ(0, load());
	save_watch saves(dir.path, "accounts.json");
	log_capture log;
	engine_run([] { apptavona_account_delete(nullptr, "x"); });
	EXPECT_EQ(3, saves.count());
	EXPECT_EQ(kept + "}", file());
	auto lines = log.matching("webapp/account:");
	ASSERT_EQ(3u, lines.size());
	EXPECT_EQ("webapp/account: delete user sip:u1@x\n", lines[0]);
	EXPECT_EQ("webapp/account: delete user sip:u9@x\n", lines[2]);
}

TEST_F(account_store, delete_matches_stored_values_by_their_cut_copies)
{
	const std::string u60(60, 'u');
	const std::string d70(69, 'd');
	put("{\"0\":" + entry(u60, "d") + ",\"1\":" + entry("a", d70 + "XYZ") + ",\"2\":" + entry("A", "d") +
	    "}");
	ASSERT_EQ(0, load());
	engine_run([&] {
		apptavona_account_delete(u60.c_str(), "d");      // not its first 49
		apptavona_account_delete("a", d70.c_str());      // the first 69 of the domain
		apptavona_account_delete("a", "d");              // exact case only
		apptavona_account_delete(u60.substr(0, 49).c_str(), "d");
	});
	EXPECT_EQ("{\"2\":" + entry("A", "d") + "}", file());
}

TEST_F(account_store, delete_removes_the_matched_entry_of_a_repeated_slot_key)
{
	put("{\"0\":" + entry("a", "d") + ",\"0\":" + entry("b", "d") + "}");
	ASSERT_EQ(0, load());
	engine_run([] { apptavona_account_delete("b", "d"); });
	EXPECT_EQ("{\"0\":" + entry("a", "d") + "}", file());
}

TEST_F(account_store, delete_destroys_the_user_agent_and_the_current_one_moves_on)
{
	ASSERT_EQ(0, load());
	struct ua *first = nullptr, *second = nullptr, *cur = nullptr;
	engine_run([&] {
		for (const char *u : {"one", "two"}) {
			std::string json = std::string("{\"user\":\"") + u +
					   "\",\"domain\":\"sip.vt.test\",\"regint\":\"0\"}";
			struct odict *a = decode(json);
			EXPECT_EQ(0, apptavona_account_add(a));
			mem_deref(a);
		}
		first = static_cast<struct ua *>(list_head(uag_list())->data);
		second = ua_last();
		cur = apptavona_account_current_ua();
	});
	ASSERT_EQ(first, cur);
	ASSERT_NE(first, second);

	size_t count = 0;
	engine_run([&] {
		apptavona_account_delete("one", "sip.vt.test");
		count = ua_count();
		cur = apptavona_account_current_ua();
	});
	EXPECT_EQ(1u, count);
	EXPECT_EQ(second, cur);
	EXPECT_EQ("{\"1\":{\"user\":\"two\",\"domain\":\"sip.vt.test\",\"regint\":\"0\"}}", file());

	engine_run([&] {
		apptavona_account_delete(nullptr, "sip.vt.test");
		count = ua_count();
		cur = apptavona_account_current_ua();
	});
	EXPECT_EQ(0u, count);
	EXPECT_EQ(nullptr, cur);
	EXPECT_EQ("{}", file());
}

TEST_F(account_store, current_user_agent_follows_the_engines_list)
{
	ASSERT_EQ(0, load());
	struct ua *cur = nullptr, *a = nullptr, *b = nullptr;
	bool none = false;
	engine_run([&] { none = apptavona_account_current_ua() == nullptr; });
	EXPECT_TRUE(none);
	engine_run([&] {
		for (const char *u : {"a", "b"}) {
			struct odict *o = decode(std::string("{\"user\":\"") + u +
						 "\",\"domain\":\"sip.vt.test\",\"regint\":\"0\"}");
			apptavona_account_ua_create(o);
			mem_deref(o);
		}
		a = static_cast<struct ua *>(list_head(uag_list())->data);
		b = ua_last();
		EXPECT_EQ(a, apptavona_account_current_ua());
		// destroyed behind the store's back
		mem_deref(a);
		cur = apptavona_account_current_ua();
	});
	EXPECT_EQ(b, cur);
}

// ---- mark and status

TEST_F(account_store, mark_and_status_change_matching_entries_only)
{
	const std::string text = "{\"0\":{\"user\":\"a\",\"domain\":\"sip.vt.test\",\"current\":true,\"x\":\"1\"},"
				 "\"1\":{\"user\":\"b\",\"domain\":\"sip.vt.test\"}}";
	put(text);
	ASSERT_EQ(0, load());
	// no user agent: the store stays as read
	engine_run([] { apptavona_account_mark_current(); });
	EXPECT_EQ("{\"0\":{\"user\":\"a\",\"domain\":\"sip.vt.test\",\"current\":true,\"x\":\"1\"},"
		  "\"1\":{\"user\":\"b\",\"domain\":\"sip.vt.test\"}}",
		  store_text());

	engine_run([] {
		struct odict *o = decode("{\"user\":\"b\",\"domain\":\"sip.vt.test\",\"regint\":\"0\"}");
		apptavona_account_ua_create(o);
		mem_deref(o);
		apptavona_account_mark_current();
		apptavona_account_status_set("sip:a@sip.vt.test", false);
		apptavona_account_status_set("sip:a@sip.vt.test", true);
	});
	EXPECT_EQ("{\"0\":{\"user\":\"a\",\"domain\":\"sip.vt.test\",\"x\":\"1\",\"status\":true},"
		  "\"1\":{\"user\":\"b\",\"domain\":\"sip.vt.test\",\"current\":true}}",
		  store_text());
	// neither the mark nor the status writes the file
	EXPECT_EQ(text, file());
}

// ---- save

TEST_F(account_store, save_creates_an_owner_only_file_and_replaces_whole)
{
	const std::string p = path();
	vttest::write_file(p, "old text that is longer than the new one");
	chmod(p.c_str(), 0644);
	int err = -1;
	engine_run([&] {
		struct odict *o = decode("{\"0\":{\"user\":\"a\"}}");
		err = apptavona_account_store_save(o, p.c_str());
		mem_deref(o);
	});
	EXPECT_EQ(0, err);
	EXPECT_EQ("{\"0\":{\"user\":\"a\"}}", file());
	struct stat st;
	ASSERT_EQ(0, stat(p.c_str(), &st));
	EXPECT_EQ(0600u, st.st_mode & 07777);
	EXPECT_EQ(2u, dir_names(dir.path).size());  // config and the file: no temp file left

	// no store: nothing written, nothing reported
	engine_run([&] { err = apptavona_account_store_save(nullptr, p.c_str()); });
	EXPECT_EQ(0, err);
	EXPECT_EQ("{\"0\":{\"user\":\"a\"}}", file());
}

// A directory of its own for a file system the test mounts; unmounted at the end.
struct mount_dir {
	std::string path;
	bool mounted = false;
	explicit mount_dir(const std::string &p) : path(p) { mkdir(path.c_str(), 0700); }
	~mount_dir()
	{
		if (mounted)
			umount2(path.c_str(), MNT_DETACH);
	}
};

int save_text(const std::string &json, const std::string &path)
{
	int err = -1;
	engine_run([&] {
		struct odict *o = decode(json);
		err = apptavona_account_store_save(o, path.c_str());
		mem_deref(o);
	});
	return err;
}

TEST_F(account_store, failed_save_into_a_read_only_directory_keeps_the_old_file)
{
	mount_dir m(dir.file("ro"));
	const std::string p = m.path + "/accounts.json";
	const std::string old = "{\"0\":{\"user\":\"old\",\"password\":\"keep\"}}";
	vttest::write_file(p, old);
	// root ignores permission bits: a read-only bind mount is really read-only
	if (mount(m.path.c_str(), m.path.c_str(), "none", MS_BIND, nullptr))
		GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
	m.mounted = true;
	ASSERT_EQ(0, mount(nullptr, m.path.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr))
		<< strerror(errno);

	EXPECT_EQ(EROFS, save_text("{\"0\":{\"user\":\"new\"}}", p));
	EXPECT_EQ(old, vttest::read_file(p));

	ASSERT_EQ(0, mount(nullptr, m.path.c_str(), "none", MS_REMOUNT | MS_BIND, nullptr));
	EXPECT_EQ(0, save_text("{\"0\":{\"user\":\"new\"}}", p));
	EXPECT_EQ("{\"0\":{\"user\":\"new\"}}", vttest::read_file(p));
	EXPECT_EQ(1u, dir_names(m.path).size());
}

TEST_F(account_store, failed_save_onto_a_full_disk_keeps_the_old_file)
{
	mount_dir m(dir.file("full"));
	if (mount("tmpfs", m.path.c_str(), "tmpfs", 0, "size=64k,mode=0700"))
		GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
	m.mounted = true;
	const std::string p = m.path + "/accounts.json";
	const std::string old = "{\"0\":{\"user\":\"old\",\"password\":\"keep\"}}";
	vttest::write_file(p, old);
	{
		// fill what is left
		int fd = open((m.path + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
		ASSERT_GE(fd, 0);
		std::string block(4096, 'x');
		while (write(fd, block.data(), block.size()) > 0) {
		}
		while (write(fd, block.data(), 1) > 0) {
		}
		close(fd);
	}
	EXPECT_EQ(ENOSPC, save_text("{\"0\":{\"user\":\"" + std::string(3000, 'n') + "\"}}", p));
	EXPECT_EQ(old, vttest::read_file(p));
	EXPECT_EQ(2u, dir_names(m.path).size());
}

TEST_F(account_store, failed_rename_leaves_no_temp_file)
{
	const std::string p = path();
	ASSERT_EQ(0, mkdir(p.c_str(), 0700));
	vttest::write_file(p + "/inside", "x");
	EXPECT_EQ(EISDIR, save_text("{}", p));
	EXPECT_EQ("x", vttest::read_file(p + "/inside"));
	EXPECT_EQ(2u, dir_names(dir.path).size());  // config and the directory
}

TEST_F(account_store, failed_save_in_add_keeps_the_entry_for_the_next_save)
{
	ASSERT_EQ(0, load());
	ASSERT_EQ(0, mkdir(path().c_str(), 0700));
	int err = 0;
	engine_run([&] {
		struct odict *a = decode("{\"user\":\"a\",\"domain\":\"d\",\"regint\":\"0\"}");
		err = apptavona_account_add(a);
		mem_deref(a);
	});
	EXPECT_EQ(EISDIR, err);
	ASSERT_EQ(0, rmdir(path().c_str()));
	close_store();
	EXPECT_EQ("{\"0\":{\"user\":\"a\",\"domain\":\"d\",\"regint\":\"0\"}}", file());
}

// ---- the account line

struct line_case {
	const char *name;
	std::string answer;
	std::string line;       // as the engine holds it: secrets are cut from it
	const char *auth_pass;  // what the engine authenticates with, or none
	std::string aor;
	int regint = -1;  // the engine's registration interval: -1 not looked at, 1 its default
};

std::string quoted(const std::string &k, const std::string &v)
{
	return "\"" + k + "\":\"" + v + "\"";
}

std::vector<line_case> line_cases()
{
	const std::string D = "sip.vt.test";
	const std::string u60(60, 'u');
	// 4 + 286 = 290 characters, 9 left
	const std::string k1 = ";k1=" + std::string(286, 'v');
	// 4 + 293 = 297 characters, 2 left
	const std::string k1b = ";k1=" + std::string(293, 'v');
	static const std::string u49(49, 'U'), p49(49, 'P'), d49 = std::string(41, 'h') + ".vt.test";
	// 1 + 200 + 1 + 97: the parameter text's 299 characters
	static const std::string full_params = ";" + std::string(200, 'a') + "=" + std::string(97, 'b');
	return {
		{"only_domain", "{" + quoted("domain", D) + "}", "<sip:@" + D + ";transport=udp>;auth_pass=;",
		 nullptr, "sip:" + D},
		{"no_user", "{" + quoted("password", "pw") + "," + quoted("domain", D) + "}",
		 "<sip:@" + D + ";transport=udp>;auth_pass=;", "pw", "sip:" + D},
		{"all_fields", "{" + quoted("user", "alice") + "," + quoted("password", "pw") + "," +
				   quoted("domain", D) + "," + quoted("transport", "tcp") + "}",
		 "<sip:alice@" + D + ";transport=tcp>;auth_pass=;", "pw", "sip:alice@" + D},
		{"transport_tls", "{" + quoted("user", "a") + "," + quoted("domain", D) + "," + quoted("transport", "tls") + "}",
		 "<sip:a@" + D + ";transport=tls>;auth_pass=;", nullptr, "sip:a@" + D},
		{"transport_cut_to_three", "{" + quoted("user", "a") + "," + quoted("domain", D) + "," +
					       quoted("transport", "tcpx") + "}",
		 "<sip:a@" + D + ";transport=tcp>;auth_pass=;", nullptr, "sip:a@" + D},
		{"transport_empty", "{" + quoted("user", "a") + "," + quoted("domain", D) + "," + quoted("transport", "") + "}",
		 "<sip:a@" + D + ";transport=>;auth_pass=;", nullptr, "sip:a@" + D},
		{"status_and_command_left_out", "{" + quoted("status", "s") + "," + quoted("user", "a") + "," +
						    quoted("command", "c") + "," + quoted("domain", D) + "}",
		 "<sip:a@" + D + ";transport=udp>;auth_pass=;", nullptr, "sip:a@" + D},
		{"number_regint_ignored", "{" + quoted("user", "a") + "," + quoted("domain", D) + ",\"regint\":0,\"prio\":true}",
		 "<sip:a@" + D + ";transport=udp>;auth_pass=;", nullptr, "sip:a@" + D, 1},
		{"text_regint_added", "{" + quoted("user", "a") + "," + quoted("domain", D) + "," + quoted("regint", "0") + "," +
					  quoted("medianat", "ice") + "}",
		 "<sip:a@" + D + ";transport=udp>;auth_pass=;;regint=0;medianat=ice", nullptr, "sip:a@" + D, 0},
		{"repeated_keys", "{" + quoted("user", "a") + "," + quoted("user", "b") + "," + quoted("domain", D) + "," +
				      quoted("regint", "0") + "," + quoted("regint", "60") + "}",
		 "<sip:b@" + D + ";transport=udp>;auth_pass=;;regint=0;regint=60", nullptr, "sip:b@" + D, 0},
		{"further_auth_pass_cannot_replace", "{" + quoted("user", "a") + "," + quoted("password", "first") + "," +
							    quoted("domain", D) + "," + quoted("auth_pass", "second") + "}",
		 "<sip:a@" + D + ";transport=udp>;auth_pass=;;auth_pass=", "first", "sip:a@" + D},
		{"further_auth_pass_behind_empty_password", "{" + quoted("user", "a") + "," + quoted("domain", D) + "," +
								   quoted("auth_pass", "second") + "}",
		 "<sip:a@" + D + ";transport=udp>;auth_pass=;;auth_pass=", "second", "sip:a@" + D},
		{"keys_compare_case", "{" + quoted("User", "a") + "," + quoted("domain", D) + "}",
		 "<sip:@" + D + ";transport=udp>;auth_pass=;;User=a", nullptr, "sip:" + D},
		{"long_value_cut_to_49", "{" + quoted("user", u60) + "," + quoted("domain", D) + "}",
		 "<sip:" + u60.substr(0, 49) + "@" + D + ";transport=udp>;auth_pass=;", nullptr,
		 "sip:" + u60.substr(0, 49) + "@" + D},
		{"params_limit_keeps_partial_then_shorter",
		 "{" + quoted("user", "a") + "," + quoted("domain", D) + "," + quoted("k1", std::string(286, 'v')) + "," +
			 quoted("k2", "abcdefghijk") + "," + quoted("k3", "v") + "," + quoted("k4", "w") + "}",
		 "<sip:a@" + D + ";transport=udp>;auth_pass=;" + k1 + ";k2=;k3=v", nullptr, "sip:a@" + D},
		{"params_limit_keeps_a_lone_semicolon",
		 "{" + quoted("user", "a") + "," + quoted("domain", D) + "," + quoted("k1", std::string(293, 'v')) + "," +
			 quoted("key", "v") + "," + quoted("x", "") + "}",
		 "<sip:a@" + D + ";transport=udp>;auth_pass=;" + k1b + ";;", nullptr, "sip:a@" + D},
		{"every_field_at_capacity",
		 "{" + quoted("user", u49 + "x") + "," + quoted("password", p49 + "x") + "," + quoted("domain", d49 + "x") + "," +
			 quoted("transport", "tlsx") + "," + quoted(std::string(200, 'a'), std::string(97, 'b')) + "," +
			 quoted("more", "x") + "}",
		 "<sip:" + u49 + "@" + d49 + ";transport=tls>;auth_pass=;" + full_params, p49.c_str(),
		 "sip:" + u49 + "@" + d49},
	};
}

TEST_F(account_store, account_line_reaches_the_engine_as_built)
{
	for (auto &c : line_cases()) {
		std::string line, aor, pass = "<none>";
		size_t count = 0;
		uint32_t regint = 0;
		engine_run([&] {
			struct odict *a = decode(c.answer);
			apptavona_account_ua_create(a);
			mem_deref(a);
			count = ua_count();
			if (struct ua *ua = ua_last()) {
				line = engine_line(ua);
				aor = account_aor(ua_account(ua));
				const char *p = account_auth_pass(ua_account(ua));
				pass = p ? p : "<none>";
				regint = account_regint(ua_account(ua));
			}
			ua_destroy_all();
		});
		ASSERT_EQ(1u, count) << c.name;
		EXPECT_EQ(c.line, line) << c.name;
		EXPECT_EQ(c.aor, aor) << c.name;
		EXPECT_EQ(c.auth_pass ? c.auth_pass : "<none>", pass) << c.name;
		if (c.regint == 0) {
			EXPECT_EQ(0u, regint) << c.name;
		}
		else if (c.regint == 1) {
			EXPECT_GE(regint, 3600u) << c.name;
		}
		// the line as formed holds the password where the engine's copy has none
		if (std::string(c.name) == "every_field_at_capacity") {
			EXPECT_EQ(479u, line.size() + pass.size()) << line;
		}
	}
}

TEST_F(account_store, secrets_reach_neither_output_nor_log_and_the_answer_is_stored)
{
	const std::string secret = "Zq8-sip-secret", stun = "Stun-secret-9x", further = "Further-secret-7y";
	struct {
		const char *name;
		std::string answer;
		bool creates;
	} cases[] = {
		{"parsable",
		 "{" + quoted("user", "alice") + "," + quoted("password", secret) + "," + quoted("domain", "sip.vt.test") +
			 "," + quoted("stunserver", "stun:sip.vt.test") + "," + quoted("stunuser", "su") + "," +
			 quoted("stunpass", stun) + "," + quoted("auth_pass", further) + "," + quoted("medianat", "turn") + "}",
		 true},
		// an address the engine cannot parse: it logs the line whole
		{"unparsable",
		 "{" + quoted("user", " ") + "," + quoted("password", secret) + "," + quoted("domain", "") + "," +
			 quoted("stunpass", stun) + "," + quoted("auth_pass", further) + "}",
		 false},
	};
	ASSERT_EQ(0, load());
	for (auto &c : cases) {
		size_t count = 0;
		std::string pass, spass, line, stored;
		log_capture log;
		engine_run([] { log_level_set(LEVEL_DEBUG); });
		fd_capture out(dir.file("output.txt"));
		engine_run([&] {
			struct odict *a = decode(c.answer);
			EXPECT_EQ(0, apptavona_account_add(a));
			mem_deref(a);
			count = ua_count();
			if (struct ua *ua = ua_last()) {
				const char *p = account_auth_pass(ua_account(ua));
				const char *sp = account_stun_pass(ua_account(ua));
				pass = p ? p : "";
				spass = sp ? sp : "";
				line = engine_line(ua);
			}
		});
		stored = file();
		// the registration attempt, its failure and the removal get their turn
		usleep(300 * 1000);
		engine_run([] {
			apptavona_account_delete(nullptr, "sip.vt.test");
			apptavona_account_delete(nullptr, "");
			ua_destroy_all();
			log_level_set(LEVEL_INFO);
		});
		const std::string seen = out.stop() + log.all();

		EXPECT_EQ(c.creates ? 1u : 0u, count) << c.name;
		for (const std::string &s : {secret, stun, further}) {
			EXPECT_EQ(std::string::npos, seen.find(s)) << c.name << ": " << s << " in\n" << seen;
			EXPECT_EQ(std::string::npos, line.find(s)) << c.name << ": " << line;
			EXPECT_NE(std::string::npos, stored.find(s)) << c.name << ": " << stored;
		}
		if (c.creates) {
			EXPECT_EQ(secret, pass);
			EXPECT_EQ(stun, spass);
		}
		else {
			EXPECT_NE(std::string::npos, seen.find("error parsing SIP address")) << seen;
		}
		EXPECT_NE(std::string::npos, seen.find("webapp/account: delete user")) << seen;
	}
}

}
