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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using vttest::engine_run;

// SIP listens on the loopback address only, and port 0 lets the system pick a free port, so test
// runs never collide over a fixed port.
const std::string CONFIG = "sip_listen\t127.0.0.1:0\n";

// Decodes JSON as the provisioning answer is decoded; the caller releases it.
struct odict *decode(const std::string &json)
{
	struct odict *o = nullptr;
	// 32 is the dictionary's hash size and 8 the deepest nesting the decoder accepts; a failure is
	// recorded against the JSON text, and the caller may then get null back.
	int err = json_decode_odict(&o, 32, json.data(), json.size(), 8);
	EXPECT_EQ(0, err) << json;
	return o;
}

std::string encode(const struct odict *o)
{
	char *s = nullptr;
	// %H hands the dictionary to json_encode_odict, which prints into a string allocated here and
	// released with mem_deref once copied.
	if (re_sdprintf(&s, "%H", json_encode_odict, o))
		return "<encode failed>";
	std::string r = s;
	mem_deref(s);
	return r;
}

// The account line as the engine holds it (its own copy).
std::string engine_line(const struct ua *ua)
{
	// Reads the account back through the engine's own debug printout, so the result is what the
	// engine stored and not what the caller passed in.
	char *s = nullptr;
	if (re_sdprintf(&s, "%H", account_debug, ua_account(ua)))
		return "<debug failed>";
	std::string dbg = s;
	mem_deref(s);
	const std::string tag = " address:      ";
	size_t p = dbg.find(tag);
	if (p == std::string::npos)
		return "<no address>";
	// The value runs from the end of the tag to the next newline; with no newline, find gives npos
	// and substr simply takes the rest of the printout.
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
	// Frees the head agent each time until the list is empty, so the loop ends only because a
	// freed agent leaves the engine's list.
	while (list_head(uag_list()))
		mem_deref(list_head(uag_list())->data);
}

// Every log line the engine passes on, from any level we let through.
struct log_capture {
	// Static so the C callback, which gets no object pointer, can reach them; every instance
	// shares one list, and each constructor clears it, so only one capture is meaningful at a
	// time.
	static std::mutex lock;
	static std::vector<std::string> lines;
	struct log handler;

	// The level is ignored: every line the engine passes on is kept, in arrival order, under the
	// lock, since logging may come from any thread.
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
		// Registration and removal go through engine_run so the handler list is only touched on
		// the engine thread.
		engine_run([this] { log_register_handler(&handler); });
	}
	~log_capture()
	{
		engine_run([this] { log_unregister_handler(&handler); });
	}
	// Returns copies of the lines that contain part anywhere, each with its own line ending, taken
	// under the lock.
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
		// Flushes first so output buffered before the capture does not land in the file later.
		fflush(stdout);
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		// The original descriptors 1 and 2 are kept as duplicates so stop can put them back; the
		// file's own descriptor is closed once both point at it.
		saved_out = dup(1);
		saved_err = dup(2);
		dup2(fd, 1);
		dup2(fd, 2);
		close(fd);
	}
	std::string stop()
	{
		// saved_out of -1 marks a capture already stopped, which makes stop safe to call twice,
		// once by hand and once from the destructor.
		if (saved_out >= 0) {
			// stdout is flushed on the engine thread as well as here, so text the engine printed
			// is in the file before the descriptors are swapped back.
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
		// Watches the directory, not the file: a save that renames a new file over the target
		// reports IN_MOVED_FROM under the new file's own name.
		inotify_add_watch(fd, dir.c_str(), IN_MOVED_FROM);
	}
	~save_watch() { close(fd); }
	int count()
	{
		// Aligned for the event header, because events are read in place from the buffer.
		alignas(struct inotify_event) char buf[8192];
		int n = 0;
		for (;;) {
			ssize_t len = read(fd, buf, sizeof(buf));
			// The descriptor is non-blocking, so an empty queue ends the read with -1 and count
			// returns what it found so far.
			if (len <= 0)
				return n;
			for (char *p = buf; p < buf + len;) {
				auto *ev = reinterpret_cast<struct inotify_event *>(p);
				// Only names beginning with the watched name and a dot count; e.g. for
				// accounts.json, a move of accounts.json.AbC123 counts and a move of other.json
				// does not.
				if (ev->len && std::string(ev->name).rfind(name + ".", 0) == 0)
					++n;
				// Each event is its header plus len bytes of padded name, so the next one starts
				// there.
				p += sizeof(*ev) + ev->len;
			}
		}
	}
};

std::vector<std::string> dir_names(const std::string &dir)
{
	std::vector<std::string> r;
	// A directory that cannot be opened gives an empty list; "." and ".." are never listed, so a
	// count gives only real entries.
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
		// Each test starts its own engine, with the temporary directory as the configuration
		// directory, so accounts.json sits in it.
		ASSERT_EQ(0, vttest::engine_start(dir.path, CONFIG));
	}
	void TearDown() override
	{
		// The store is closed and every user agent freed on the engine thread before the engine
		// stops, so no test leaves state for the next one.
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
		// err starts at -1, so a load that never ran cannot pass for a success (0).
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
			// The answer is added straight to the loaded store, without creating a user agent.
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
	// With no file, load succeeds with an empty store; closing then writes "{}" to a new file of
	// mode 0600.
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
	// Builds levels nested objects around one number; e.g. nest(2) gives {"a":{"x":1}}: the first
	// level opens with "{", each further level with "a":{.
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
	// A fresh log capture per case keeps warnings from one case out of the next case's count.
	for (auto &c : cases) {
		put(c.content);
		log_capture log;
		EXPECT_EQ(c.result, load()) << c.content;
		EXPECT_EQ(c.store, store_text()) << c.content;
		auto warn = log.matching("webapp/account: ");
		// A failed load must log exactly one warning, naming the file's path; a successful one
		// logs none.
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
	// A directory in the file's place makes load fail with EISDIR and no store; closing must leave
	// that directory in place.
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
	// The secret is written unquoted, so the JSON cannot be decoded; the warning may name the file
	// but must never echo its content.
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
	// Extra keys, a number, an array, an account without a domain and one with a numeric user are
	// all entries the account operations must leave alone, down to the escaped quote in "s".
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
	// After operations that match none of them, the written file must be byte for byte the text
	// that was read.
	EXPECT_EQ(text, file());
}

// ---- what a save writes, a load takes back

// The same entries in the same order, each of the same type and value; a
// double as close as its 17 digits give it back, a NaN as a NaN.
std::string odict_diff(const struct odict *a, const struct odict *b, const std::string &at = "")
{
	// Returns the path of the first difference, e.g. "/0/v: 1 vs 2", or an empty string when both
	// trees match.
	if (!a || !b)
		return a == b ? "" : at + ": one side missing";
	// Equal entry counts are checked first, so y never runs out while x still has entries.
	if (list_count(&a->lst) != list_count(&b->lst))
		return at + ": " + std::to_string(list_count(&a->lst)) + " vs " + std::to_string(list_count(&b->lst)) +
		       " entries";
	for (struct le *x = a->lst.head, *y = b->lst.head; x; x = x->next, y = y->next) {
		auto *e = static_cast<const struct odict_entry *>(x->data);
		auto *f = static_cast<const struct odict_entry *>(y->data);
		const std::string here = at + "/" + e->key;
		if (std::string(e->key) != f->key || e->type != f->type)
			return here + ": key or type differs (" + f->key + ")";
		switch (e->type) {
		case ODICT_OBJECT:
		case ODICT_ARRAY: {
			std::string d = odict_diff(e->u.odict, f->u.odict, here);
			if (!d.empty())
				return d;
			break;
		}
		case ODICT_INT:
			if (e->u.integer != f->u.integer)
				return here + ": " + std::to_string(e->u.integer) + " vs " + std::to_string(f->u.integer);
			break;
		case ODICT_DOUBLE: {
			const double p = e->u.dbl, q = f->u.dbl;
			// NaN matches only NaN; an infinity or a zero must match exactly, sign included; any
			// other value may differ by up to four machine epsilons of its size, e.g. about
			// 8.9e-17 for 0.1.
			const bool same = isnan(p) ? isnan(q)
					  : isinf(p) || p == 0 ? p == q && signbit(p) == signbit(q)
							       : fabs(p - q) <= fabs(p) * 4 * DBL_EPSILON;
			if (!same) {
				char buf[80];
				snprintf(buf, sizeof(buf), "%.17g vs %.17g", p, q);
				return here + ": " + buf;
			}
			break;
		}
		case ODICT_STRING:
			if (std::string(e->u.str) != f->u.str)
				return here + ": \"" + e->u.str + "\" vs \"" + f->u.str + "\"";
			break;
		case ODICT_BOOL:
			if (e->u.boolean != f->u.boolean)
				return here + ": bool differs";
			break;
		default:
			break;
		}
	}
	return "";
}

// A deep copy, for comparing with what a later load reads.
struct odict *odict_copy(const struct odict *o)
{
	struct odict *c = nullptr;
	// A null input, or a failed allocation, gives back whatever c holds at that point, with no
	// copying.
	if (!o || odict_alloc(&c, 32))
		return c;
	for (struct le *le = o->lst.head; le; le = le->next) {
		auto *e = static_cast<const struct odict_entry *>(le->data);
		switch (e->type) {
		case ODICT_OBJECT:
		case ODICT_ARRAY: {
			struct odict *sub = odict_copy(e->u.odict);
			(void)odict_entry_add(c, e->key, e->type, sub);
			mem_deref(sub);
			break;
		}
		case ODICT_INT: (void)odict_entry_add(c, e->key, e->type, e->u.integer); break;
		case ODICT_DOUBLE: (void)odict_entry_add(c, e->key, e->type, e->u.dbl); break;
		case ODICT_STRING: (void)odict_entry_add(c, e->key, e->type, e->u.str); break;
		case ODICT_BOOL: (void)odict_entry_add(c, e->key, e->type, e->u.boolean); break;
		// Entries without a value, such as null, are copied by key and type alone.
		default: (void)odict_entry_add(c, e->key, e->type); break;
		}
	}
	return c;
}

// The loaded store, copied; the caller releases it.
struct odict *store_copy()
{
	struct odict *o = nullptr;
	// The copy is taken on the engine thread, where the store lives; with no store it is null.
	engine_run([&] { o = odict_copy(apptavona_account_store_get()); });
	return o;
}

TEST_F(account_store, every_value_read_is_written_so_that_it_reads_back)
{
	const char *cases[] = {
		"1e309", "-1e309", "0e5000", "1e400", "1.5", "-0.0", "0.1", "1e-7", "123456789.125", "1e20",
		"1.7976931348623157e308", "2.2250738585072014e-308", "5e-324", "1e300", "-3.25e-100",
		"0", "-1", "9223372036854775807", "-9223372036854775808", "100000000000000000000",
		"true", "false", "null", "\"\"", "\"q\\\"b\\\\s\\/ \\b\\f\\n\\r\\t\\u0001\\u001f \xc3\xa9\\u00e9\\ud83d\\ude00\"",
		"[]", "[1,1.5,1e309,\"x\",[null,{\"a\":true}]]", "{}", "{\"k\":{\"k\":[{\"k\":-1e309}]}}",
	};
	for (const char *value : cases) {
		// The value appears twice, inside an account entry and under a top-level key named by its
		// first character; e.g. 1.5 gives {"0":{"user":"a","domain":"d","v":1.5},"1":1.5}.
		const std::string text = "{\"0\":{\"user\":\"a\",\"domain\":\"d\",\"v\":" + std::string(value) +
					 "},\"" + value[0] + "\":" + value + "}";
		put(text);
		ASSERT_EQ(0, load()) << text;
		struct odict *first = store_copy();
		// Marking current changes the store, so the close that follows writes it out rather than
		// leaving the original text.
		engine_run([] { apptavona_account_mark_current(); });
		close_store();
		const std::string written = file();
		log_capture log;
		EXPECT_EQ(0, load()) << value << " written as " << written;
		EXPECT_TRUE(log.matching("webapp/account: ").empty()) << written;
		struct odict *second = store_copy();
		// What the write produced must load without any warning and give the same tree as the
		// first load.
		EXPECT_EQ("", odict_diff(first, second)) << value << " written as " << written;
		mem_deref(first);
		mem_deref(second);
		close_store();
		// written once more, the text stays the same
		EXPECT_EQ(written, file()) << value;
	}
}

// A random store of every value type, nested as deep as a load takes.
struct store_maker {
	std::mt19937_64 rng;
	// A fixed seed makes every run draw the same stores, so a failing round can be replayed.
	explicit store_maker(uint64_t seed) : rng(seed) {}

	// Gives a number from 0 to n-1; n must not be zero.
	uint64_t below(uint64_t n) { return rng() % n; }
	std::string text()
	{
		// Characters that JSON escapes or that clash with SIP syntax, mixed into one value in
		// four; sizeof minus one leaves the terminating zero out of the draw.
		static const char pick[] = "ab\"\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xff;=<>@:{}[],";
		std::string s;
		// Up to 7 characters, possibly none.
		for (uint64_t n = below(8); n; --n)
			s += below(4) ? char('a' + below(26)) : pick[below(sizeof(pick) - 1)];
		return s;
	}
	double number()
	{
		switch (below(4)) {
		case 0: {
			const uint64_t bits = rng();
			double d;
			memcpy(&d, &bits, sizeof(d));
			return d;  // any pattern: NaNs, infinities, subnormals
		}
		// A random 64-bit integer divided by 1 to 1000, which gives large values with fractions.
		case 1: return (double)(int64_t)rng() / (double)(1 + below(1000));
		case 2: return below(2) ? INFINITY : -INFINITY;
		// Values from -500 to 499 scaled by 2 to the power -20 to 19; e.g. draws 3 and 22 give (3
		// - 500) * 4 = -1988.
		default: return ldexp((double)below(1000) - 500, (int)below(40) - 20);
		}
	}
	void fill(struct odict *o, unsigned depth, bool array)
	{
		for (uint64_t n = below(6), i = 0; i < n; ++i) {
			// Arrays get keys 0, 1, 2 in order; in objects two keys in three are a single digit,
			// so repeated keys appear often.
			const std::string key = array ? std::to_string(i) : below(3) ? std::to_string(below(10)) : text();
			// Containers (choices 6 and above) are drawn only while depth is below 8, so starting
			// from depth 1 no store nests more than 8 levels.
			switch (below(depth < 8 ? 9 : 6)) {
			case 0: (void)odict_entry_add(o, key.c_str(), ODICT_STRING, text().c_str()); break;
			// Shifting right by 0 to 63 bits spreads the integers over every size, from 64-bit
			// values down to 0 and -1.
			case 1: (void)odict_entry_add(o, key.c_str(), ODICT_INT, (int64_t)rng() >> below(64)); break;
			case 2:
			case 3: (void)odict_entry_add(o, key.c_str(), ODICT_DOUBLE, number()); break;
			case 4: (void)odict_entry_add(o, key.c_str(), ODICT_BOOL, below(2) == 1); break;
			case 5: (void)odict_entry_add(o, key.c_str(), ODICT_NULL); break;
			case 6: {
				struct odict *acc = nullptr;
				(void)odict_alloc(&acc, 32);
				(void)odict_entry_add(acc, "user", ODICT_STRING, below(2) ? "u" : "v");
				(void)odict_entry_add(acc, "domain", ODICT_STRING, "d");
				fill(acc, depth + 1, false);
				(void)odict_entry_add(o, key.c_str(), ODICT_OBJECT, acc);
				mem_deref(acc);
				break;
			}
			default: {
				struct odict *sub = nullptr;
				const bool arr = below(2);
				(void)odict_alloc(&sub, 32);
				fill(sub, depth + 1, arr);
				(void)odict_entry_add(o, key.c_str(), arr ? ODICT_ARRAY : ODICT_OBJECT, sub);
				mem_deref(sub);
			}
			}
		}
	}
};

TEST_F(account_store, random_stores_survive_load_change_save_load)
{
	const uint64_t seed = 20261215;
	store_maker make(seed);
	for (int round = 0; round < 300; ++round) {
		SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
		int err = -1;
		// The operation is drawn before the store, so each round's draws happen in a fixed order.
		const uint64_t op = make.below(4);
		struct odict *made = nullptr;
		engine_run([&] {
			(void)odict_alloc(&made, 32);
			make.fill(made, 1, false);
			// The random store is written with the save function itself and must load back
			// unchanged before any operation runs on it.
			err = apptavona_account_store_save(made, path().c_str());
		});
		ASSERT_EQ(0, err);
		const std::string saved = file();
		ASSERT_EQ(0, load()) << saved;
		struct odict *loaded = store_copy();
		EXPECT_EQ("", odict_diff(made, loaded)) << saved;
		mem_deref(made);
		mem_deref(loaded);
		engine_run([&] {
			switch (op) {
			case 0: apptavona_account_delete("u", "d"); break;
			case 1: apptavona_account_delete(nullptr, "d"); break;
			case 2: apptavona_account_status_set("sip:v@d", true); break;
			default: {
				struct odict *a = decode("{\"user\":\"w\",\"domain\":\"d\",\"password\":\"p\\\"q\"}");
				apptavona_account_store_add(apptavona_account_store_get(), a);
				mem_deref(a);
			}
			}
		});
		close_store();
		const std::string changed = file();
		// After one delete, status change or add, the saved result must still load.
		ASSERT_EQ(0, load()) << saved << "\nchanged into\n" << changed;
		close_store();
	}
}

// ---- add

TEST_F(account_store, add_takes_the_first_free_slot_and_appends_it)
{
	put("{\"0\":" + entry("a", "d") + ",\"2\":" + entry("c", "d") + "}");
	ASSERT_EQ(0, load());
	// Slot 1 is the lowest unused key, then slot 3; the new entries go after the existing ones in
	// file order, not in key order.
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
	// Only string fields are kept, and command is dropped even though it is a string; the number,
	// bool, null and double never reach the store.
	EXPECT_EQ("{\"0\":{\"user\":\"u\",\"status\":\"ok\",\"password\":\"p\\\"w\"}}", store_text());
}

TEST_F(account_store, add_to_a_full_store_adds_nothing)
{
	std::string text = "{";
	// Slots 0 to 99 are all taken; the add still returns 0, while neither the file nor the store
	// changes.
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
	// Removing one entry means exactly one save, counted by the temporary file renamed over the
	// store.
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
	// Three entries of domain x, three removals, three saves and one log line each, in slot order.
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
	// 69 characters, whatever the name says: entry 1's domain of 72 characters is matched by its
	// first 69.
	const std::string d70(69, 'd');
	put("{\"0\":" + entry(u60, "d") + ",\"1\":" + entry("a", d70 + "XYZ") + ",\"2\":" + entry("A", "d") +
	    "}");
	ASSERT_EQ(0, load());
	engine_run([&] {
		// The stored user is compared cut to 49 characters, so all 60 do not match, while the
		// first 49 (the last call) do; "a" does not match "A".
		apptavona_account_delete(u60.c_str(), "d");      // not its first 49
		apptavona_account_delete("a", d70.c_str());      // the first 69 of the domain
		apptavona_account_delete("a", "d");              // exact case only
		apptavona_account_delete(u60.substr(0, 49).c_str(), "d");
	});
	EXPECT_EQ("{\"2\":" + entry("A", "d") + "}", file());
}

TEST_F(account_store, delete_removes_the_matched_entry_of_a_repeated_slot_key)
{
	// Two entries share key "0"; delete removes the one whose user matched and keeps the other.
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
		// The first account added is the current one.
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
	// Deleting "one" leaves slot 1 only and makes the remaining agent current; the file already
	// holds the change, so delete saves.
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
	// The current flag moves from entry 0 to entry 1, whose agent exists; the status set last
	// (true) wins and is added after entry 0's other keys.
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
	// The old file is longer and readable by others; the save must replace it whole, with no old
	// tail, and set mode 0600.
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
	// Only the configuration and the store: the temporary file used for the save must be gone.
	EXPECT_EQ(2u, dir_names(dir.path).size());  // config and the file: no temp file left

	// no store: nothing written, nothing reported
	engine_run([&] { err = apptavona_account_store_save(nullptr, p.c_str()); });
	// A null store is not an error: the call returns 0 and the file stays as it was.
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
		// A lazy detach, so the unmount succeeds even when something in the mount is still open.
		if (mounted)
			umount2(path.c_str(), MNT_DETACH);
	}
};

int save_text(const std::string &json, const std::string &path)
{
	// Decodes and saves on the engine thread; -1 only if the save never ran.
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

	// The failed save must return the system's EROFS and leave the old file, old password
	// included.
	EXPECT_EQ(EROFS, save_text("{\"0\":{\"user\":\"new\"}}", p));
	EXPECT_EQ(old, vttest::read_file(p));

	ASSERT_EQ(0, mount(nullptr, m.path.c_str(), "none", MS_REMOUNT | MS_BIND, nullptr));
	EXPECT_EQ(0, save_text("{\"0\":{\"user\":\"new\"}}", p));
	EXPECT_EQ("{\"0\":{\"user\":\"new\"}}", vttest::read_file(p));
	// Once the mount is writable again, a save works and leaves only the store, no temporary file.
	EXPECT_EQ(1u, dir_names(m.path).size());
}

TEST_F(account_store, failed_save_onto_a_full_disk_keeps_the_old_file)
{
	mount_dir m(dir.file("full"));
	// A 64 KiB tmpfs makes a disk that can be filled in a moment.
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
		// Whole blocks first, then single bytes, until the file system has no room even for one
		// byte.
		while (write(fd, block.data(), block.size()) > 0) {
		}
		while (write(fd, block.data(), 1) > 0) {
		}
		close(fd);
	}
	// A 3000-character user needs more room than is left, so the write fails with ENOSPC before
	// the old file is replaced.
	EXPECT_EQ(ENOSPC, save_text("{\"0\":{\"user\":\"" + std::string(3000, 'n') + "\"}}", p));
	EXPECT_EQ(old, vttest::read_file(p));
	// The store and the filler only: the failed save leaves no temporary file behind.
	EXPECT_EQ(2u, dir_names(m.path).size());
}

TEST_F(account_store, failed_rename_leaves_no_temp_file)
{
	const std::string p = path();
	// Renaming a file over a non-empty directory fails with EISDIR; the directory and its content
	// must survive, and no temporary file is left.
	ASSERT_EQ(0, mkdir(p.c_str(), 0700));
	vttest::write_file(p + "/inside", "x");
	EXPECT_EQ(EISDIR, save_text("{}", p));
	EXPECT_EQ("x", vttest::read_file(p + "/inside"));
	EXPECT_EQ(2u, dir_names(dir.path).size());  // config and the directory
}

TEST_F(account_store, load_removes_only_its_own_stale_temp_copies)
{
	put("{\"0\":" + entry("a", "d") + "}");
	// a crash's copies are a minute old at least by the next start
	const struct timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
	// Stale copies: the store's name, a dot and exactly six letters or digits, older than a
	// minute.
	const std::string stale[] = {"accounts.json.AbC123", "accounts.json.x9Y8z7", "accounts.json.000000"};
	for (auto &n : stale) {
		vttest::write_file(dir.file(n), "{\"0\":{\"password\":\"crash-copy\"}}");
		ASSERT_EQ(0, utimensat(AT_FDCWD, dir.file(n).c_str(), old, 0));
	}
	// Kept by name: five or seven characters, a dash or dot among the six, a different prefix.
	// Kept by state: another owner, a held lock, or a fresh time.
	const std::string kept_files[] = {"accounts.json.abc12", "accounts.json.abc1234", "accounts.json.ab-123",
					  "accounts.json.ab.123", "accounts.jsonXabc123", "other.json.abc123",
					  "accounts.json.Other1", "accounts.json.Saving", "accounts.json.Fresh1"};
	for (auto &n : kept_files) {
		vttest::write_file(dir.file(n), "x");
		// Every copy but Fresh1 is set a minute back, so Fresh1 is kept only for being new.
		if (n != "accounts.json.Fresh1")
			ASSERT_EQ(0, utimensat(AT_FDCWD, dir.file(n).c_str(), old, 0));
	}
	// another process's save in progress holds its copy locked, or has just made it
	const int saving = open(dir.file("accounts.json.Saving").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_LE(0, saving);
	ASSERT_EQ(0, flock(saving, LOCK_EX));
	// someone else's file, a link and a directory of that name stay too
	ASSERT_EQ(0, chown(dir.file("accounts.json.Other1").c_str(), 65534, 65534));
	vttest::write_file(dir.file("target"), "t");
	ASSERT_EQ(0, symlink("target", dir.file("accounts.json.Link12").c_str()));
	ASSERT_EQ(0, mkdir(dir.file("accounts.json.Dir123").c_str(), 0700));

	// The load must still read the store and remove only the three stale copies.
	EXPECT_EQ(0, load());
	EXPECT_EQ("{\"0\":" + entry("a", "d") + "}", store_text());
	for (auto &n : stale)
		EXPECT_EQ(ENOENT, access(dir.file(n).c_str(), F_OK) ? errno : 0) << n;
	for (auto &n : kept_files)
		EXPECT_EQ("x", vttest::read_file(dir.file(n))) << n;
	// A link and a directory of the right name survive, and the link's target is not touched.
	EXPECT_EQ("t", vttest::read_file(dir.file("accounts.json.Link12")));
	struct stat st;
	EXPECT_EQ(0, stat(dir.file("accounts.json.Dir123").c_str(), &st));
	EXPECT_EQ("t", vttest::read_file(dir.file("target")));
	close(saving);
}

TEST_F(account_store, save_through_a_link_replaces_its_target)
{
	ASSERT_EQ(0, mkdir(dir.file("dotfiles").c_str(), 0700));
	const std::string target = dir.file("dotfiles") + "/accounts.json";
	vttest::write_file(target, "{}");
	ASSERT_EQ(0, chmod(target.c_str(), 0644));
	ASSERT_EQ(0, symlink("dotfiles/accounts.json", path().c_str()));

	ASSERT_EQ(0, load());
	add_answer("{\"user\":\"a\",\"domain\":\"d\"}");
	close_store();
	struct stat st;
	ASSERT_EQ(0, lstat(path().c_str(), &st));
	// The link stays a link, and its target now has the new content and mode 0600; the temporary
	// file is made beside the target, and none is left there.
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ("{\"0\":" + entry("a", "d") + "}", vttest::read_file(target));
	ASSERT_EQ(0, stat(target.c_str(), &st));
	EXPECT_EQ(0600u, st.st_mode & 07777);
	EXPECT_EQ(1u, dir_names(dir.file("dotfiles")).size());  // no temp file left
	EXPECT_EQ(3u, dir_names(dir.path).size());              // config, the link, dotfiles

	// a dangling link: a failed save, and the link stays as it was
	ASSERT_EQ(0, unlink(target.c_str()));
	EXPECT_EQ(ENOENT, save_text("{}", path()));
	char buf[64] = "";
	// readlink returns the length of the stored path, 22 characters: 9 for "dotfiles/" plus 13 for
	// "accounts.json".
	ASSERT_EQ(22, readlink(path().c_str(), buf, sizeof(buf) - 1));
	EXPECT_STREQ("dotfiles/accounts.json", buf);
	EXPECT_EQ(3u, dir_names(dir.path).size());
}

TEST_F(account_store, failed_save_through_a_link_into_a_read_only_directory_keeps_the_old_file)
{
	mount_dir m(dir.file("ro"));
	const std::string target = m.path + "/accounts.json";
	const std::string old = "{\"0\":{\"user\":\"old\",\"password\":\"keep\"}}";
	vttest::write_file(target, old);
	ASSERT_EQ(0, symlink(target.c_str(), path().c_str()));
	if (mount(m.path.c_str(), m.path.c_str(), "none", MS_BIND, nullptr))
		GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
	m.mounted = true;
	ASSERT_EQ(0, mount(nullptr, m.path.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr))
		<< strerror(errno);

	// The save follows the link into the read-only mount and fails there; the target keeps its
	// text and the link stays a link.
	EXPECT_EQ(EROFS, save_text("{\"0\":{\"user\":\"new\"}}", path()));
	EXPECT_EQ(old, vttest::read_file(target));
	struct stat st;
	ASSERT_EQ(0, lstat(path().c_str(), &st));
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(3u, dir_names(dir.path).size());  // config, the link, ro
}

TEST_F(account_store, failed_save_in_add_keeps_the_entry_for_the_next_save)
{
	ASSERT_EQ(0, load());
	// A directory in the file's place makes the save inside add fail, and add returns that error.
	ASSERT_EQ(0, mkdir(path().c_str(), 0700));
	int err = 0;
	engine_run([&] {
		struct odict *a = decode("{\"user\":\"a\",\"domain\":\"d\",\"regint\":\"0\"}");
		err = apptavona_account_add(a);
		mem_deref(a);
	});
	EXPECT_EQ(EISDIR, err);
	ASSERT_EQ(0, rmdir(path().c_str()));
	// Once the directory is gone, closing saves the entry the failed add kept in memory.
	close_store();
	EXPECT_EQ("{\"0\":{\"user\":\"a\",\"domain\":\"d\",\"regint\":\"0\"}}", file());
}

// ---- the account line

struct line_case {
	const char *name;
	std::string answer;
	// The line as the engine holds it, read back through engine_line, with every secret's value
	// emptied.
	std::string line;       // as the engine holds it: secrets are cut from it
	const char *auth_pass;  // what the engine authenticates with, or none
	std::string aor;
	// Checked only when 0 or above: 0 and any value above 1 exactly, and 1 as the engine's
	// default, which must be at least 3600.
	int regint = -1;  // the engine's registration interval: -1 not looked at, 1 its default
	const char *stun_pass = nullptr;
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
	// Each value 49 characters long: the domain is 41 'h' plus the 8 of ".vt.test".
	static const std::string u49(49, 'U'), p49(49, 'P'), d49 = std::string(41, 'h') + ".vt.test";
	// 1 + 200 + 1 + 97: the parameter text's 299 characters
	static const std::string q49 = "\"" + std::string(48, 'q');
	static const std::string full_params = ";" + std::string(200, 'a') + "=" + std::string(97, 'b');
	// Each case's answer, then the line, password, address, interval and STUN password the engine
	// is expected to hold.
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
		// secrets that the engine's quote-aware reader would take past their end
		{"password_of_any_characters_keeps_the_parameters_behind_it",
		 "{" + quoted("user", "a") + "," + quoted("password", "p\\\"w;x y\\\\z-\\u00e9\xc3\xa9") + "," +
			 quoted("domain", D) + "," + quoted("regint", "600") + "," + quoted("auth_user", "bob") + "," +
			 quoted("outbound", "sip:127.0.0.1:5999") + "}",
		 "<sip:a@" + D + ";transport=udp>;auth_pass=;;regint=600;auth_user=bob;outbound=sip:127.0.0.1:5999",
		 "p\"w;x y\\z-\xc3\xa9\xc3\xa9", "sip:a@" + D, 600},
		{"quoted_password_stays_quoted",
		 "{" + quoted("user", "a") + "," + quoted("password", "\\\"pw\\\"") + "," + quoted("domain", D) + "," +
			 quoted("regint", "0") + "}",
		 "<sip:a@" + D + ";transport=udp>;auth_pass=;;regint=0", "\"pw\"", "sip:a@" + D, 0},
		{"long_password_cut_to_49",
		 "{" + quoted("user", "a") + "," + quoted("password", "\\\"" + std::string(60, 'q')) + "," +
			 quoted("domain", D) + "," + quoted("regint", "0") + "}",
		 "<sip:a@" + D + ";transport=udp>;auth_pass=;;regint=0", q49.c_str(), "sip:a@" + D, 0},
		{"stunpass_of_any_characters_keeps_the_parameters_behind_it",
		 "{" + quoted("user", "a") + "," + quoted("domain", D) + "," + quoted("stunuser", "su") + "," +
			 quoted("stunpass", "") + "," + quoted("STUNPASS ", "s\\\"t; u\\\\v") + "," +
			 quoted("stunpass", "later") + "," + quoted("regint", "0") + "," + quoted("answermode", "auto") + "}",
		 "<sip:a@" + D + ";transport=udp>;auth_pass=;;stunuser=su;stunpass=;STUNPASS =;stunpass=;regint=0;"
		 "answermode=auto",
		 nullptr, "sip:a@" + D, 0, "s\"t; u\\v"},
	};
}

TEST_F(account_store, account_line_reaches_the_engine_as_built)
{
	// Each case makes one user agent from its answer, reads the account back on the engine thread,
	// and frees every agent before the next case.
	for (auto &c : line_cases()) {
		std::string line, aor, pass = "<none>", spass = "<none>";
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
				const char *sp = account_stun_pass(ua_account(ua));
				spass = sp ? sp : "<none>";
				regint = account_regint(ua_account(ua));
			}
			ua_destroy_all();
		});
		ASSERT_EQ(1u, count) << c.name;
		EXPECT_EQ(c.line, line) << c.name;
		EXPECT_EQ(c.aor, aor) << c.name;
		EXPECT_EQ(c.auth_pass ? c.auth_pass : "<none>", pass) << c.name;
		EXPECT_EQ(c.stun_pass ? c.stun_pass : "<none>", spass) << c.name;
		if (c.regint > 1) {
			EXPECT_EQ(uint32_t(c.regint), regint) << c.name;
		}
		else if (c.regint == 0) {
			EXPECT_EQ(0u, regint) << c.name;
		}
		else if (c.regint == 1) {
			// Any interval from 3600 up counts as the engine's default.
			EXPECT_GE(regint, 3600u) << c.name;
		}
		// the line as formed holds the password where the engine's copy has none
		if (std::string(c.name) == "every_field_at_capacity") {
			// 479 is the line as formed, password included: 5 for "<sip:", 49, 1 for "@", 49, 15
			// for ";transport=tls>", 12 for ";auth_pass=;", 299 of parameters, plus the
			// 49-character password.
			EXPECT_EQ(479u, line.size() + pass.size()) << line;
		}
	}
}

TEST_F(account_store, secrets_reach_neither_output_nor_log_and_the_answer_is_stored)
{
	// Three secrets, in three places: the SIP password, the STUN password and a further auth_pass.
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
		// Debug level lets every line through, so any leak shows up in the log capture.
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
			// The second case's domain is empty, so it needs a delete of its own.
			apptavona_account_delete(nullptr, "");
			ua_destroy_all();
			log_level_set(LEVEL_INFO);
		});
		const std::string seen = out.stop() + log.all();

		EXPECT_EQ(c.creates ? 1u : 0u, count) << c.name;
		// No secret may appear in output, log or the engine's line, while every one of them must
		// be in the stored file.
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
			// An address the engine cannot parse makes no user agent; the engine's own parse error
			// must show instead.
			EXPECT_NE(std::string::npos, seen.find("error parsing SIP address")) << seen;
		}
		EXPECT_NE(std::string::npos, seen.find("webapp/account: delete user")) << seen;
	}
}

}
