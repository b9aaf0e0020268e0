// Peers and probes for the application module's tests: a fake URL opener, a
// sipp peer on loopback, and a capture of the engine's log lines.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/engine.h"

namespace vtapp {

extern const char *const test_uuid;

// A configuration that loads the module from its "module_app" line, on
// loopback. With with_uuid, dir gets a UUID file holding test_uuid and the
// uuid module loads; without, the engine runs with an empty UUID.
std::string module_config(const std::string &dir, bool with_uuid);

// A free port on 127.0.0.1 for the given socket type (SOCK_DGRAM, SOCK_STREAM).
int free_port(int type);

// An "xdg-open" first on PATH that appends its arguments, one line per run
// ("<argc> <args...>"), to a file.
struct fake_opener {
	std::string dir;
	std::string record;
	explicit fake_opener(const std::string &dir);
	std::vector<std::string> runs() const;
};

// sipp on 127.0.0.1:port playing one scenario of tests/apptavona/sipp.
struct sipp_peer {
	struct invite {
		std::string call_id;
		std::string from;
	};
	pid_t pid = -1;
	int port = 0;
	std::string trace;
	sipp_peer(const std::string &scenario, const std::string &dir);
	~sipp_peer();
	// The distinct INVITEs it has received so far, in order.
	std::vector<invite> invites() const;
};

// The provisioning stand-in (tests/peers/provisioning.py) on 127.0.0.1:443
// with the given certificate, answering what answer() last set.
struct provisioning_standin {
	struct record {
		std::string event;  // "request" or "tls_error"
		std::string method, target, version, tls_version, sni;
		std::vector<std::pair<std::string, std::string>> headers;
		long body_length = -1;
	};
	pid_t pid = -1;
	std::string log, answers;
	provisioning_standin(const std::string &dir, const std::string &cert, const std::string &key,
			     const std::vector<std::string> &extra = {});
	~provisioning_standin();
	void answer(int status, const std::string &body, int delay_ms = 0) const;
	std::vector<record> records() const;
	size_t requests() const;
};

// Certificates the provisioning client must refuse, made once into dir by
// tests/peers/make-certs: rogue.pem/key (another CA), otherhost.pem/key.
void make_bad_certs(const std::string &dir);

// JSON string literal of a text.
std::string json_quote(const std::string &s);

// Every line the engine logs while it lives.
struct log_capture {
	log_capture();
	~log_capture();
	std::vector<std::string> lines() const;
	size_t count(const std::string &needle) const;
};

// Waits up to timeout_ms for pred, polling every 50 ms from the test thread.
bool wait_for(const std::function<bool()> &pred, int timeout_ms);

// The engine with the module in a temp directory, a fake opener first on
// PATH and the log captured; stopped by the destructor.
struct module_run : ::testing::Test {
	vttest::temp_dir tmp;
	fake_opener opener{tmp.path};
	log_capture logs;
	std::chrono::steady_clock::time_point t0;
	size_t logged_at_start = 0;
	bool running = false;

	void start(bool with_uuid = true)
	{
		std::string config = module_config(tmp.path, with_uuid);
		t0 = std::chrono::steady_clock::now();
		ASSERT_EQ(0, vttest::engine_start(tmp.path, config, true, true));
		running = true;
		logged_at_start = logs.lines().size();
	}

	void stop()
	{
		if (running)
			vttest::engine_stop();
		running = false;
	}

	~module_run() override { stop(); }

	int ms_since_start() const
	{
		return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
				   .count());
	}
};

}
