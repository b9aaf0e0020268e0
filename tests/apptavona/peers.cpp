/*
 * Test helpers that start and stop outside peer processes (sipp and a Python HTTPS server), read
 * back what those peers wrote to their files, and capture the engine's log lines through a
 * registered handler. spawn sends a child's stdout and stderr to one file, and end_child, called
 * from the peer destructors, stops it with SIGTERM and falls back to SIGKILL after about two
 * seconds. The readers (runs, invites, records, lines) reparse their source on every call, so
 * tests poll them through wait_for until an expected count appears. The log vector is process-wide
 * and guarded by a mutex between the handler and the test's reads.
 */
#include "peers.h"

#include <re.h>
#include <baresip.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/engine.h"

// Passed to posix_spawnp so children inherit the current environment, including the PATH that
// fake_opener rewrote.
extern char **environ;

namespace vtapp {

namespace {

// Starts args[0], looked up on PATH, with args as its argv; throws when posix_spawnp reports an
// error.
pid_t spawn(const std::vector<std::string> &args, const std::string &out)
{
	// A mutable copy, because argv needs non-const char pointers that stay valid until the spawn
	// call returns.
	std::vector<std::string> a = args;
	std::vector<char *> argv;
	for (auto &x : a)
		argv.push_back(&x[0]);
	argv.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	// File descriptor 1 must point at the file before it is duplicated onto 2, so both streams
	// share one truncated file created with mode 0600.
	posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_adddup2(&fa, 1, 2);
	pid_t pid = -1;
	int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (err)
		throw std::runtime_error(args[0] + " did not start");
	return pid;
}

// Polls waitpid every 20 ms for 100 tries, about two seconds, then kills and blocks so the child
// is always reaped.
void end_child(pid_t pid)
{
	// A pid of -1 or 0 would make kill signal a whole process group or every process, so an
	// unstarted peer is skipped.
	if (pid <= 0)
		return;
	kill(pid, SIGTERM);
	for (int i = 0; i < 100; ++i) {
		if (waitpid(pid, nullptr, WNOHANG) == pid)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
}

// A missing key yields empty text, so record fields absent from the log line compare as "".
std::string odict_text(const struct odict *o, const char *key)
{
	const char *s = odict_string(o, key);
	return s ? s : "";
}

}

const char *const test_uuid = "6f1c2e4a-93b7-4d2e-8a61-0c5d7e9f1b23";

std::string module_config(const std::string &dir, bool with_uuid)
{
	// Port 0 lets the engine take any free SIP port on loopback for each run.
	std::string config = "sip_listen\t127.0.0.1:0\nnet_interface\t127.0.0.1\nmodule\tg711.so\n";
	// The engine keeps the UUID of its last run in this process.
	memset(conf_config()->sip.uuid, 0, sizeof(conf_config()->sip.uuid));
	if (with_uuid) {
		vttest::write_file(dir + "/uuid", test_uuid);
		config += "module\tuuid.so\n";
	}
	return config + "module_app\tapptavona.so\n";
}

// Binding port 0 makes the kernel choose a port; getsockname reads it back before the socket is
// closed.
int free_port(int type)
{
	int fd = socket(AF_INET, type, 0);
	if (fd < 0)
		throw std::runtime_error("socket failed");
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) ||
	    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len)) {
		close(fd);
		throw std::runtime_error("bind failed");
	}
	close(fd);
	return ntohs(sin.sin_port);
}

// The script writes "$# $*", so one URL argument records as "1 <url>"; PATH falls back to
// /usr/bin:/bin when unset.
fake_opener::fake_opener(const std::string &d) : dir(d + "/bin"), record(d + "/opened")
{
	mkdir(dir.c_str(), 0700);
	std::string script = dir + "/xdg-open";
	vttest::write_file(script, "#!/bin/sh\necho \"$# $*\" >>'" + record + "'\n");
	chmod(script.c_str(), 0700);
	const char *path = getenv("PATH");
	std::string p = dir + ":" + (path ? path : "/usr/bin:/bin");
	setenv("PATH", p.c_str(), 1);
}

// One entry per line of the record file, in the order the script ran.
std::vector<std::string> fake_opener::runs() const
{
	std::vector<std::string> out;
	std::istringstream in(vttest::read_file(record));
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

// Two free ports: one for SIP signalling (-p) and one for media (-mp).
sipp_peer::sipp_peer(const std::string &scenario, const std::string &dir)
{
	port = free_port(SOCK_DGRAM);
	trace = dir + "/sipp-" + scenario + ".log";
	std::string sf = std::string(VT_SIPP_DIR) + "/" + scenario + ".xml";
	std::string p = std::to_string(port);
	std::string mp = std::to_string(free_port(SOCK_DGRAM));
	pid = spawn({"sipp", "-sf", sf, "-i", "127.0.0.1", "-p", p, "-mp", mp, "-nostdin", "-trace_msg",
		     "-message_file", trace},
		    dir + "/sipp-" + scenario + ".out");

	// Ready once its trace file exists (it opens it after binding).
	for (int i = 0; i < 100 && access(trace.c_str(), F_OK); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	// Runs even if the trace file never appeared, so unlike provisioning_standin this constructor
	// does not throw when sipp is slow.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

sipp_peer::~sipp_peer()
{
	end_child(pid);
}

// An INVITE starts at a line beginning "INVITE sip:" after leading spaces and ends at the first
// blank line; an INVITE without that blank line yet is not returned.
std::vector<sipp_peer::invite> sipp_peer::invites() const
{
	std::vector<invite> out;
	std::set<std::string> seen;
	std::istringstream in(vttest::read_file(trace));
	bool in_invite = false;
	invite cur;
	for (std::string line; std::getline(in, line);) {
		// Strips the CR of CRLF lines so the blank line that ends a header block tests as empty.
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		size_t s = line.find_first_not_of(' ');
		std::string l = s == std::string::npos ? "" : line.substr(s);
		if (l.rfind("INVITE sip:", 0) == 0) {
			in_invite = true;
			cur = invite();
			continue;
		}
		if (!in_invite)
			continue;
		// Accepts both full and compact header names (f:, i:).
		if (l.rfind("From:", 0) == 0 || l.rfind("f:", 0) == 0)
			cur.from = l;
		else if (l.rfind("Call-ID:", 0) == 0 || l.rfind("i:", 0) == 0)
			cur.call_id = l.substr(l.find(':') + 1);
		else if (l.empty()) {
			in_invite = false;
			// Keyed on Call-ID, so a retransmitted INVITE with the same Call-ID counts once.
			if (seen.insert(cur.call_id).second)
				out.push_back(cur);
		}
	}
	return out;
}

provisioning_standin::provisioning_standin(const std::string &dir, const std::string &cert,
					   const std::string &key, const std::vector<std::string> &extra)
	: log(dir + "/standin.jsonl"), answers(dir + "/answers.json")
{
	std::string ready = dir + "/standin.ready";
	// Old ready and log files are removed first, so a previous run can neither signal readiness
	// nor add records.
	unlink(ready.c_str());
	unlink(log.c_str());
	std::vector<std::string> args = {"python3", std::string(VT_PEERS_DIR) + "/provisioning.py",
					 "--port", "443", "--cert", cert, "--key", key, "--log", log,
					 "--answers", answers, "--ready-file", ready,
					 "--lifetime", "300", "--max-requests", "100"};
	args.insert(args.end(), extra.begin(), extra.end());
	pid = spawn(args, dir + "/standin.out");
	// Python's start-up alone can take seconds on a loaded machine
	for (int i = 0; i < 1000 && access(ready.c_str(), F_OK); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	// After 1000 polls of 20 ms, about 20 seconds, it throws with the server's own output for
	// diagnosis.
	if (access(ready.c_str(), F_OK))
		throw std::runtime_error("provisioning stand-in not ready: " + vttest::read_file(dir + "/standin.out"));
}

provisioning_standin::~provisioning_standin()
{
	end_child(pid);
}

// answer(200, "{}") writes {"*":{"status":200,"delay_ms":0,"body":"{}"}}, with the body as a
// quoted JSON string.
void provisioning_standin::answer(int status, const std::string &body, int delay_ms) const
{
	std::string tmp = answers + ".new";
	vttest::write_file(tmp, "{\"*\":{\"status\":" + std::to_string(status) + ",\"delay_ms\":" +
				   std::to_string(delay_ms) + ",\"body\":" + json_quote(body) + "}}");
	// The rename replaces the answers file in one step, so the server never reads a half-written
	// file.
	rename(tmp.c_str(), answers.c_str());
}

std::vector<provisioning_standin::record> provisioning_standin::records() const
{
	std::vector<record> out;
	std::istringstream in(vttest::read_file(log));
	for (std::string line; std::getline(in, line);) {
		struct odict *o = nullptr;
		// Decoded with 32 hash buckets and a depth limit of 8; a line that fails to decode is
		// skipped.
		if (json_decode_odict(&o, 32, line.c_str(), line.size(), 8))
			continue;
		record r;
		r.event = odict_text(o, "event");
		r.method = odict_text(o, "method");
		r.target = odict_text(o, "target");
		r.version = odict_text(o, "version");
		r.tls_version = odict_text(o, "tls_version");
		r.sni = odict_text(o, "sni");
		uint64_t n = 0;
		// body_length stays -1 when the line has no such number.
		if (odict_get_number(o, &n, "body_length"))
			r.body_length = long(n);
		const struct odict_entry *h = odict_get_type(o, ODICT_ARRAY, "headers");
		for (struct le *le = h ? list_head(&h->u.odict->lst) : nullptr; le; le = le->next) {
			auto *e = static_cast<const struct odict_entry *>(le->data);
			if (e->type != ODICT_ARRAY)
				continue;
			struct le *k = list_head(&e->u.odict->lst);
			struct le *v = k ? k->next : nullptr;
			auto *ke = k ? static_cast<const struct odict_entry *>(k->data) : nullptr;
			auto *ve = v ? static_cast<const struct odict_entry *>(v->data) : nullptr;
			// Each header is a two-element array of strings; any other shape is skipped.
			if (ke && ve && ke->type == ODICT_STRING && ve->type == ODICT_STRING)
				r.headers.emplace_back(ke->u.str, ve->u.str);
		}
		// Freed after its strings were copied into r.
		mem_deref(o);
		out.push_back(r);
	}
	return out;
}

size_t provisioning_standin::requests() const
{
	size_t n = 0;
	for (auto &r : records())
		n += r.event == "request";
	return n;
}

void make_bad_certs(const std::string &dir)
{
	pid_t pid = spawn({std::string(VT_PEERS_DIR) + "/make-certs", VT_TEST_CA_DIR, dir}, dir + ".out");
	int status = 0;
	// Blocks until the script ends; a nonzero exit or death by signal throws.
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		throw std::runtime_error("make-certs failed");
}

std::string json_quote(const std::string &s)
{
	std::string out = "\"";
	for (unsigned char c : s) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += char(c);
		}
		else if (c < 0x20) {
			char buf[8];
			snprintf(buf, sizeof(buf), "\\u%04x", c);
			out += buf;
		}
		else
			out += char(c);
	}
	return out + "\"";
}

namespace {

std::mutex log_lock;
std::vector<std::string> log_lines;

void log_handler(uint32_t, const char *msg)
{
	std::lock_guard<std::mutex> g(log_lock);
	log_lines.emplace_back(msg ? msg : "");
}

// LE_INIT leaves the element unlinked until log_register_handler adds it.
struct log log_elem = {LE_INIT, log_handler};

}

log_capture::log_capture()
{
	{
		std::lock_guard<std::mutex> g(log_lock);
		// Lines from an earlier capture are dropped so each fixture's counts start at zero.
		log_lines.clear();
	}
	log_register_handler(&log_elem);
}

log_capture::~log_capture()
{
	log_unregister_handler(&log_elem);
}

std::vector<std::string> log_capture::lines() const
{
	std::lock_guard<std::mutex> g(log_lock);
	// Returns a copy so callers iterate without holding the lock.
	return log_lines;
}

// Counts lines containing needle, not occurrences: a line with two matches counts once.
size_t log_capture::count(const std::string &needle) const
{
	size_t n = 0;
	for (auto &l : lines())
		n += l.find(needle) != std::string::npos;
	return n;
}

// pred is checked once more after the sleep that crosses the deadline before false is returned; a
// pred already true returns without sleeping.
bool wait_for(const std::function<bool()> &pred, int timeout_ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		if (pred())
			return true;
		if (std::chrono::steady_clock::now() >= end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
}

}
