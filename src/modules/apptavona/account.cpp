// Account store "accounts.json" and the SIP account made from a provisioning answer.
#include <re.h>
#include <baresip.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/vtcacert.h"
#include "modules/apptavona/account.h"
#include "vtbuild.h"

namespace {

enum {
	STORE_HASH = 32,
	STORE_DEPTH = 8,
	STORE_SLOTS = 100,
	READ_SIZE = 8192,
	READ_CHUNK = 1024,
};

// Module state; engine thread only.
struct {
	struct odict *accounts;
	char accounts_path[256];
	struct ua *current_ua;  // no reference: baresip's list holds the only one
} store;

const char *entry_str(const struct odict_entry *e)
{
	return e && e->type == ODICT_STRING ? e->u.str : nullptr;
}

struct odict *entry_object(const struct odict_entry *e)
{
	return e && e->type == ODICT_OBJECT ? e->u.odict : nullptr;
}

// An account entry is an object with a text "user" and a text "domain";
// entries of any other shape are passed over.
struct odict *entry_account(const struct odict_entry *e, char *user, size_t usz,
			    char *domain, size_t dsz)
{
	struct odict *o = entry_object(e);
	const char *u = entry_str(odict_lookup(o, "user"));
	const char *d = entry_str(odict_lookup(o, "domain"));

	if (!u || !d)
		return nullptr;

	str_ncpy(user, u, usz);
	str_ncpy(domain, d, dsz);

	return o;
}

// An account entry with its address of record "sip:user@domain", the user and
// the domain cut to 49 characters each.
struct odict *entry_aor(const struct odict_entry *e, char *aor, size_t size)
{
	char u[50] = "", d[50] = "";
	struct odict *o = entry_account(e, u, sizeof(u), d, sizeof(d));

	if (o)
		(void)re_snprintf(aor, size, "sip:%s@%s", u, d);

	return o;
}

// Defined with the provisioning below.
bool json_untyped(const char *text, size_t len, unsigned maxdepth);

// The account's parameter text with the values of secrets held back: the
// engine logs a line it cannot parse, and its parameter reader, which honours
// quotes, would read a password holding one past its end. Room is counted as
// if every value stood in the text, so the rest is exactly as it would be.
struct param_text {
	char text[300];
	size_t len;  // with the held-back values
};

// A name the engine's reader takes for this one: white space around it and
// letter case do not count.
bool param_is(const char *key, const char *name)
{
	struct pl k;

	pl_set_str(&k, key);
	while (k.l && strchr(" \t\r\n", k.p[0]))
		++k.p, --k.l;
	while (k.l && strchr(" \t\r\n", k.p[k.l - 1]))
		--k.l;

	return !pl_strcasecmp(&k, name);
}

// Appends ";key=value", piece by piece while each piece fits whole; true
// when the value fitted. A secret's value counts, but is not written.
bool param_append(param_text &pt, const char *key, const char *value, bool secret)
{
	const char *pieces[] = {";", key, "=", value};
	size_t out = strlen(pt.text);

	for (const char *p : pieces) {
		const size_t n = strlen(p);

		if (n > sizeof(pt.text) - 1 - pt.len)
			return false;
		pt.len += n;
		if (secret && p == value)
			break;
		memcpy(pt.text + out, p, n + 1);
		out += n;
	}

	return true;
}

// The value the engine would take from the line as built: the first that
// stands whole and is not empty.
void secret_take(char *val, size_t size, const char *value, bool fitted)
{
	if (fitted && !val[0])
		str_ncpy(val, value, size);
}

// libre's writer prints a double with "%f": "inf", "nan" and, past the range
// of a long long, stray bytes, none of which its reader takes back. A double
// is written here with the 17 digits that give it back ("%.17g", always with
// a point or an exponent, so it is read as a double); one that is not finite
// as a number whose decoding overflows the same way again: 1e999 to
// infinity, and 0e5000 to 0 times infinity, NaN.
int store_double(struct re_printf *pf, double d)
{
	// the host's locale may use another decimal mark; "C" for this thread only
	static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
	char num[40];

	if (isnan(d))
		return re_hprintf(pf, "0e5000");
	if (isinf(d))
		return re_hprintf(pf, "%s1e999", d < 0 ? "-" : "");
	if (!c_locale)
		return ENOMEM;

	const locale_t prev = uselocale(c_locale);
	const int n = snprintf(num, sizeof(num), "%.17g", d);
	(void)uselocale(prev);
	if (n <= 0 || (size_t)n >= sizeof(num))
		return EINVAL;

	return re_hprintf(pf, "%s%s", num, strpbrk(num, ".e") ? "" : ".0");
}

int store_encode_entry(struct re_printf *pf, const struct odict_entry *e);

// What json_encode_odict prints, but for doubles.
int store_encode(struct re_printf *pf, const struct odict *o)
{
	int err = re_hprintf(pf, "{");

	for (struct le *le = o ? o->lst.head : nullptr; le && !err; le = le->next) {
		const auto *e = static_cast<const struct odict_entry *>(le->data);

		err = re_hprintf(pf, "\"%H\":%H%s", utf8_encode, e->key, store_encode_entry, e,
				 le->next ? "," : "");
	}

	return err ? err : re_hprintf(pf, "}");
}

int store_encode_entry(struct re_printf *pf, const struct odict_entry *e)
{
	int err = 0;

	switch (e->type) {

	case ODICT_OBJECT:
		return store_encode(pf, e->u.odict);

	case ODICT_ARRAY:
		err = re_hprintf(pf, "[");
		for (struct le *le = e->u.odict ? e->u.odict->lst.head : nullptr; le && !err; le = le->next)
			err = re_hprintf(pf, "%H%s", store_encode_entry, le->data, le->next ? "," : "");
		return err ? err : re_hprintf(pf, "]");

	case ODICT_INT:
		return re_hprintf(pf, "%lld", (long long)e->u.integer);

	case ODICT_DOUBLE:
		return store_double(pf, e->u.dbl);

	case ODICT_STRING:
		return re_hprintf(pf, "\"%H\"", utf8_encode, e->u.str);

	case ODICT_BOOL:
		return re_hprintf(pf, "%s", e->u.boolean ? "true" : "false");

	case ODICT_NULL:
		return re_hprintf(pf, "null");

	default:
		return EINVAL;
	}
}

// A save's temporary copy: the store's name, a point and mkostemp's six letters or digits.
bool store_temp_name(const char *name, const char *base)
{
	const size_t n = strlen(base);

	if (strncmp(name, base, n) || name[n] != '.' || strlen(name + n + 1) != 6)
		return false;
	for (const char *p = name + n + 1; *p; ++p) {
		if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')))
			return false;
	}

	return true;
}

// A temporary copy this young may be another process's save in progress
// (a second host sharing the home) that has not locked it yet.
constexpr time_t STORE_TEMP_AGE_S = 10;

// The directory a path names its file in: "." without a slash, "/" at the
// root; false when it does not fit.
bool path_dir(const char *path, char *dir, size_t size)
{
	const char *slash = strrchr(path, '/');

	if (!slash)
		str_ncpy(dir, ".", size);
	else if (slash == path)
		str_ncpy(dir, "/", size);
	else if ((size_t)(slash - path) < size)
		str_ncpy(dir, path, (size_t)(slash - path) + 1);
	else
		return false;

	return true;
}

// A save cut short by a crash leaves its temporary copy, every password in
// it, beside the store. Only the user's own regular files of that name go,
// and only when no save holds them: a live save keeps its copy locked.
void store_temps_remove(const char *path)
{
	const char *slash = strrchr(path, '/');
	char dir[PATH_MAX];

	if (!slash || !path_dir(path, dir, sizeof(dir)))
		return;

	DIR *d = opendir(dir);
	if (!d)
		return;

	const time_t now = time(nullptr);
	while (const struct dirent *de = readdir(d)) {
		struct stat st;

		if (!store_temp_name(de->d_name, slash + 1))
			continue;
		const int fd = openat(dirfd(d), de->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			continue;
		if (!fstat(fd, &st) && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
		    st.st_mtime + STORE_TEMP_AGE_S <= now && !flock(fd, LOCK_EX | LOCK_NB))
			(void)unlinkat(dirfd(d), de->d_name, 0);
		(void)close(fd);
	}

	(void)closedir(d);
}

int write_all(int fd, const char *p, size_t n)
{
	while (n) {
		const ssize_t w = write(fd, p, n);

		if (w < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		p += w;
		n -= (size_t)w;
	}

	return 0;
}

// So that the rename itself survives a crash.
void dir_sync(const char *path)
{
	char dir[PATH_MAX];

	if (!path_dir(path, dir, sizeof(dir)))
		return;

	const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return;
	(void)fsync(fd);
	(void)close(fd);
}

}

extern "C" {

// engine thread
int apptavona_account_file_read(struct mbuf *mb, const char *path)
{
	uint8_t buf[READ_CHUNK];
	int err = 0;

	if (!mb || !path)
		return EINVAL;

	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;

	for (;;) {
		const ssize_t n = read(fd, buf, sizeof(buf));

		if (n < 0) {
			if (errno == EINTR)
				continue;
			err = errno;
			break;
		}
		if (n == 0)
			break;

		err = mbuf_write_mem(mb, buf, (size_t)n);
		if (err)
			break;
	}

	(void)close(fd);

	return err;
}

// engine thread: a new owner-only file beside the old one, renamed over it
// only once it is whole on disk, so a failure never costs the only copy
int apptavona_account_file_write(const char *text, const char *path)
{
	char target[PATH_MAX], tmp[PATH_MAX + 8];
	struct stat st;
	int err;

	if (!text || !path)
		return EINVAL;

	// a link (a dotfile manager's) stays: its target is what gets replaced,
	// beside itself; a dangling link is a failure like any other
	if (!lstat(path, &st) && S_ISLNK(st.st_mode)) {
		if (!realpath(path, target))
			return errno;
		path = target;
	}

	if (re_snprintf(tmp, sizeof(tmp), "%s.XXXXXX", path) < 0)
		return ENAMETOOLONG;

	const int fd = mkostemp(tmp, O_CLOEXEC);
	if (fd < 0)
		return errno;

	// held until the copy has its final name: another process's load
	// never takes it for a crash's leftover
	err = flock(fd, LOCK_EX) ? errno : 0;
	if (!err)
		err = write_all(fd, text, strlen(text));
	if (!err && fchmod(fd, S_IRUSR | S_IWUSR))
		err = errno;
	if (!err && fsync(fd))
		err = errno;
	if (!err && rename(tmp, path))
		err = errno;

	if (err)
		(void)unlink(tmp);
	else
		dir_sync(path);
	// the data is on disk: closing cannot lose it
	(void)close(fd);

	return err;
}

// engine thread
int apptavona_account_store_save(const struct odict *store_, const char *path)
{
	char *text = nullptr;
	int err;

	if (!store_)
		return 0;
	if (!path)
		return EINVAL;

	err = re_sdprintf(&text, "%H", store_encode, store_);
	if (!err)
		err = apptavona_account_file_write(text, path);

	mem_deref(text);

	return err;
}

// engine thread: the module's init
int apptavona_account_store_load(void)
{
	char dir[256] = "";
	int err;

	struct mbuf *mb = mbuf_alloc(READ_SIZE);
	if (!mb)
		return ENOMEM;

	store.accounts = (struct odict *)mem_deref(store.accounts);

	err = conf_path_get(dir, sizeof(dir));
	if (!err && re_snprintf(store.accounts_path, sizeof(store.accounts_path),
				"%s/accounts.json", dir) < 0)
		err = ENOMEM;

	if (!err) {
		store_temps_remove(store.accounts_path);
		err = apptavona_account_file_read(mb, store.accounts_path);
		if (err == ENOENT) {
			err = odict_alloc(&store.accounts, STORE_HASH);
		}
		else if (err) {
			warning("webapp/account: cannot read %s: %m\n",
				store.accounts_path, err);
		}
		else {
			// a hand-edited file may hold a bare password, which the
			// decoder would print; it fails on that value all the same
			const char *text = (const char *)mb->buf;
			err = json_untyped(text, mb->end, STORE_DEPTH)
				? EBADMSG
				: json_decode_odict(&store.accounts, STORE_HASH, text,
						    mb->end, STORE_DEPTH);
			if (err)
				warning("webapp/account: cannot decode %s: %m\n",
					store.accounts_path, err);
		}
	}

	mem_deref(mb);

	return err;
}

// engine thread: the module's close
void apptavona_account_store_close(void)
{
	if (store.accounts) {
		(void)apptavona_account_store_save(store.accounts, store.accounts_path);
		store.accounts = (struct odict *)mem_deref(store.accounts);
	}

	store.current_ua = nullptr;
}

// engine thread
struct odict *apptavona_account_store_get(void)
{
	return store.accounts;
}

// engine thread
void apptavona_account_store_add(struct odict *store_, const struct odict *answer)
{
	struct odict *entry = nullptr;
	char slot[64];
	unsigned n;

	if (!store_ || !answer)
		return;

	if (odict_alloc(&entry, STORE_HASH))
		return;

	for (struct le *le = answer->lst.head; le; le = le->next) {
		const auto *e = static_cast<const struct odict_entry *>(le->data);

		if (e->type != ODICT_STRING || !str_cmp(e->key, "command"))
			continue;

		// a half-copied account could lack its password: add none
		if (odict_entry_add(entry, e->key, ODICT_STRING, e->u.str)) {
			mem_deref(entry);
			return;
		}
	}

	for (n = 0; n < STORE_SLOTS; n++) {
		(void)re_snprintf(slot, sizeof(slot), "%u", n);
		if (!odict_lookup(store_, slot))
			break;
	}

	// every slot taken: a key twice would let a delete hit the wrong entry
	if (n < STORE_SLOTS)
		(void)odict_entry_add(store_, slot, ODICT_OBJECT, entry);

	mem_deref(entry);
}

// engine thread
void apptavona_account_delete(const char *user, const char *domain)
{
	if (!store.accounts)
		return;

	struct le *le = store.accounts->lst.head;

	while (le) {
		auto *e = static_cast<struct odict_entry *>(le->data);
		char u[50] = "", d[70] = "", aor[120] = "";

		le = le->next;

		if (!entry_account(e, u, sizeof(u), d, sizeof(d)))
			continue;
		if ((user && str_cmp(u, user)) || str_cmp(d, domain))
			continue;

		// the matched entry itself: a slot key that a hand-edited file
		// holds twice would name an earlier entry
		mem_deref(e);

		(void)re_snprintf(aor, sizeof(aor), "sip:%s@%s", u, d);

		struct ua *ua = uag_find_aor(aor);
		if (ua == store.current_ua)
			store.current_ua = nullptr;
		mem_deref(ua);

		(void)apptavona_account_store_save(store.accounts, store.accounts_path);
		info("webapp/account: delete user %s\n", aor);

		if (user)
			return;

		le = store.accounts->lst.head;
	}
}

// engine thread
struct ua *apptavona_account_current_ua(void)
{
	struct le *le;

	for (le = list_head(uag_list()); le; le = le->next) {
		if (le->data == store.current_ua)
			return store.current_ua;
	}

	le = list_head(uag_list());
	store.current_ua = le ? static_cast<struct ua *>(le->data) : nullptr;

	return store.current_ua;
}

// engine thread
void apptavona_account_mark_current(void)
{
	char cur[100] = "";

	const char *aor = account_aor(ua_account(apptavona_account_current_ua()));
	if (!aor || !store.accounts)
		return;

	str_ncpy(cur, aor, sizeof(cur));

	for (struct le *le = store.accounts->lst.head; le; le = le->next) {
		char addr[100] = "";

		struct odict *o = entry_aor(static_cast<struct odict_entry *>(le->data), addr, sizeof(addr));
		if (!o)
			continue;

		odict_entry_del(o, "current");
		if (!str_cmp(addr, cur))
			(void)odict_entry_add(o, "current", ODICT_BOOL, true);
	}
}

// engine thread
void apptavona_account_status_set(const char *aor, bool status)
{
	if (!store.accounts)
		return;

	for (struct le *le = store.accounts->lst.head; le; le = le->next) {
		char addr[100] = "";

		struct odict *o = entry_aor(static_cast<struct odict_entry *>(le->data), addr, sizeof(addr));
		if (!o)
			continue;
		if (str_cmp(addr, aor))
			continue;

		odict_entry_del(o, "status");
		(void)odict_entry_add(o, "status", ODICT_BOOL, status);
	}
}

// engine thread: the provisioning answer's handler
void apptavona_account_ua_create(const struct odict *answer)
{
	char user[50] = "", password[50] = "", domain[50] = "";
	char transport[4] = "udp";
	param_text params = {};
	char line[512] = "";
	char auth_pass[sizeof(params.text)] = "", stun_pass[sizeof(params.text)] = "";
	struct ua *ua = nullptr;

	if (!answer)
		return;

	for (struct le *le = answer->lst.head; le; le = le->next) {
		const auto *e = static_cast<const struct odict_entry *>(le->data);

		if (e->type != ODICT_STRING)
			continue;

		if (!str_cmp(e->key, "user"))
			str_ncpy(user, e->u.str, sizeof(user));
		else if (!str_cmp(e->key, "password"))
			str_ncpy(password, e->u.str, sizeof(password));
		else if (!str_cmp(e->key, "domain"))
			str_ncpy(domain, e->u.str, sizeof(domain));
		else if (!str_cmp(e->key, "transport"))
			str_ncpy(transport, e->u.str, sizeof(transport));
		else if (!str_cmp(e->key, "command") || !str_cmp(e->key, "status"))
			continue;
		else if (param_is(e->key, "auth_pass"))
			secret_take(auth_pass, sizeof(auth_pass), e->u.str,
				    param_append(params, e->key, e->u.str, true));
		else if (param_is(e->key, "stunpass"))
			secret_take(stun_pass, sizeof(stun_pass), e->u.str,
				    param_append(params, e->key, e->u.str, true));
		else
			(void)param_append(params, e->key, e->u.str, false);
	}

	// the password stands first in the line, before any further "auth_pass"
	if (password[0])
		str_ncpy(auth_pass, password, sizeof(auth_pass));

	if (re_snprintf(line, sizeof(line), "<sip:%s@%s;transport=%s>;auth_pass=;%s",
			user, domain, transport, params.text) < 0)
		return;

	if (ua_alloc(&ua, line))
		return;

	struct account *acc = ua_account(ua);
	if ((auth_pass[0] && account_set_auth_pass(acc, auth_pass)) ||
	    (stun_pass[0] && account_set_stun_pass(acc, stun_pass))) {
		mem_deref(ua);
		return;
	}

	(void)ua_register(ua);
}

// engine thread: the provisioning answer's handler
int apptavona_account_add(const struct odict *answer)
{
	apptavona_account_ua_create(answer);
	apptavona_account_store_add(store.accounts, answer);

	return apptavona_account_store_save(store.accounts, store.accounts_path);
}

}


// Provisioning: one HTTPS GET per module load, and its answer.

namespace {

enum {
	PROVISION_DELAY = 1000,
	PROVISION_URL_SIZE = 255,
	PROVISION_BODY_SIZE = 8192,
	PROVISION_FIELD_SIZE = 50,
	PROVISION_HASH = 32,
	PROVISION_DEPTH = 8,
};

// Engine thread only.
struct {
	struct tmr provision_tmr;
	struct http_cli *provision_cli;
	struct http_req *provision_req;  // nulled by the client just before it answers
} provision;

// libre's JSON decoder prints a value it cannot type, raw, on standard
// output, and both the answer and the store carry SIP passwords. The scan
// below walks the text as that decoder does and finds such a value first; a
// text holding one would not decode anyway.
enum scan_result { SCAN_ON, SCAN_END, SCAN_FAIL, SCAN_UNTYPED };

bool scan_string(const struct pl &t)
{
	return t.l >= 2 && t.p[0] == '"' && t.p[t.l - 1] == '"';
}

// The decoder's number test: read from the end, a sign only before an
// exponent or at the start, at most one point and no point before an exponent.
bool scan_number(const struct pl &t)
{
	bool sign = false, frac = false, exp = false;

	if (!t.l)
		return false;

	for (const char *p = t.p + t.l; p > t.p;) {
		const char ch = *--p;

		if (ch == 'e' || ch == 'E') {
			if (exp || frac)
				return false;
			exp = true;
			sign = false;
		}
		else if (sign)
			return false;
		else if (ch == '.') {
			if (frac)
				return false;
			frac = true;
		}
		else if (ch == '-' || ch == '+')
			sign = true;
		else if (ch < '0' || ch > '9')
			return false;
	}

	return true;
}

scan_result scan_value(const struct pl &t)
{
	if (!t.p)
		return SCAN_FAIL;

	if (scan_string(t) || scan_number(t) || !pl_strcasecmp(&t, "false") || !pl_strcasecmp(&t, "true") ||
	    !pl_strcasecmp(&t, "null"))
		return SCAN_ON;

	return SCAN_UNTYPED;
}

scan_result scan_entry(const struct pl *name, const struct pl &val)
{
	if (name && (!name->p || !scan_string(*name)))
		return SCAN_FAIL;

	return scan_value(val);
}

bool scan_len(struct pl &val, const char *end)
{
	if (!val.p || end < val.p)
		return false;

	val.l = (size_t)(end - val.p);
	return true;
}

scan_result scan_json(const char **str, size_t *len, unsigned depth, unsigned maxdepth)
{
	bool esc = false, inquot = false, inobj = false, inarray = false;
	struct pl name = PL_INIT, val = PL_INIT;
	size_t ws = 0;
	scan_result r;

	for (; *len > 0; ++(*str), --(*len)) {
		const char ch = **str;

		if (inquot) {
			if (esc)
				esc = false;
			else if (ch == '"')
				inquot = false;
			else if (ch == '\\')
				esc = true;
			continue;
		}

		switch (ch) {

		case ':':
			if (!inobj || name.p || !scan_len(val, *str - ws))
				return SCAN_FAIL;
			name = val;
			val = pl_null;
			break;

		case ',':
			if (!scan_len(val, *str - ws))
				break;
			if (!inobj && !inarray)
				return SCAN_FAIL;
			r = scan_entry(inobj ? &name : nullptr, val);
			if (r != SCAN_ON)
				return r;
			name = pl_null;
			val = pl_null;
			break;

		case '{':
		case '[':
			if (inobj || inarray) {
				if (depth >= maxdepth || (inobj && !name.p))
					return SCAN_FAIL;
				if (name.p && !scan_string(name))
					return SCAN_FAIL;
				name = pl_null;
				r = scan_json(str, len, depth + 1, maxdepth);
				if (r != SCAN_END)
					return r;
			}
			else if (ch == '{')
				inobj = true;
			else
				inarray = true;
			break;

		case '}':
		case ']':
			if (ch == '}' ? !inobj : !inarray)
				return SCAN_FAIL;
			if (!scan_len(val, *str - ws))
				return SCAN_END;
			r = scan_entry(inobj ? &name : nullptr, val);
			return r == SCAN_ON ? SCAN_END : r;

		case ' ':
		case '\t':
		case '\r':
		case '\n':
			++ws;
			break;

		default:
			if (val.p)
				break;
			if (ch == '"')
				inquot = true;
			val.p = *str;
			val.l = 0;
			ws = 0;
			break;
		}
	}

	return inobj || inarray ? SCAN_FAIL : SCAN_END;
}

bool json_untyped(const char *text, size_t len, unsigned maxdepth)
{
	return scan_json(&text, &len, 0, maxdepth) == SCAN_UNTYPED;
}

}

extern "C" {

// engine thread: the HTTP client's answer handler, once per request that was
// not released first
void apptavona_account_provision_resp(int err, const struct http_msg *msg, void *arg)
{
	(void)arg;

	if (err || !msg || !msg->mb)
		return;

	// Whatever the status, only the body counts; one that does not fit
	// leaves the text empty.
	char text[PROVISION_BODY_SIZE] = "";
	re_snprintf(text, sizeof(text), "%b", msg->mb->buf, msg->mb->end);

	const char *open = strchr(text, '{');
	const char *close = strchr(text, '}');
	if (!open || !close || close < open)
		return;

	const size_t len = (size_t)(close - open) + 1;
	if (json_untyped(open, len, PROVISION_DEPTH))
		return;

	struct odict *answer = nullptr;
	if (json_decode_odict(&answer, PROVISION_HASH, open, len, PROVISION_DEPTH))
		return;

	char user[PROVISION_FIELD_SIZE] = "";
	char domain[PROVISION_FIELD_SIZE] = "";
	str_ncpy(user, odict_string(answer, "user"), sizeof(user));
	str_ncpy(domain, odict_string(answer, "domain"), sizeof(domain));
	const bool has_domain = odict_lookup(answer, "domain") != nullptr;

	// Removals first, so the new account is not caught by its own domain's.
	apptavona_account_delete(user, domain);
	apptavona_account_delete(nullptr, VT_ACCOUNT_DOMAIN_1);
	apptavona_account_delete(nullptr, VT_ACCOUNT_DOMAIN_2);

	if (has_domain)
		(void)apptavona_account_add(answer);

	mem_deref(answer);
}

// engine thread: from the provisioning timer
void apptavona_account_provision(void)
{
	char url[PROVISION_URL_SIZE];

	re_snprintf(url, sizeof(url), "https://%s/%s/%s?version=%s", VT_PROVISIONING_HOST,
		    "api/v1/provisioning", conf_config()->sip.uuid, BARESIP_VERSION);

	(void)vtcacert_http_client_alloc(&provision.provision_cli, net_dnsc(baresip_network()));
	(void)http_request(&provision.provision_req, provision.provision_cli, "GET", url,
			   apptavona_account_provision_resp, nullptr, nullptr, nullptr);
}

// engine thread: timer handler inside the loop
void apptavona_account_provision_handler(void *arg)
{
	(void)arg;
	apptavona_account_provision();
}

// engine thread: once per module load, after the store is ready
void apptavona_account_provision_schedule(void)
{
	tmr_init(&provision.provision_tmr);
	tmr_start(&provision.provision_tmr, PROVISION_DELAY, apptavona_account_provision_handler, nullptr);
}

// engine thread: the module's close. The request goes before the client,
// whose release would end a request in flight through the answer handler.
void apptavona_account_provision_cancel(void)
{
	tmr_cancel(&provision.provision_tmr);
	provision.provision_req = (struct http_req *)mem_deref(provision.provision_req);
	provision.provision_cli = (struct http_cli *)mem_deref(provision.provision_cli);
}

// engine thread: the application module's init
int apptavona_account_init(void)
{
	const int err = apptavona_account_store_load();

	if (!err) {
		apptavona_account_provision_schedule();
		apptavona_account_mark_current();
	}

	return err;
}

// engine thread: the application module's close
void apptavona_account_close(void)
{
	apptavona_account_provision_cancel();
	apptavona_account_store_close();
}

}
