// The login page and the stream keeper, on the real engine with the module
// loaded from its configuration line, against sipp on loopback.
#include "peers.h"
#include "support/engine.h"

#include <gtest/gtest.h>
#include <re.h>
#include <baresip.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <thread>

#include "vtbuild.h"

namespace {

using vtapp::test_uuid;

// Children of this process that have ended and not been reaped.
int zombie_children()
{
	int n = 0;
	DIR *d = opendir("/proc");
	while (struct dirent *e = d ? readdir(d) : nullptr) {
		if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
			continue;
		std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
		std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
		size_t p = stat.rfind(')');
		if (p == std::string::npos)
			continue;
		char state = 0;
		int ppid = 0;
		if (sscanf(stat.c_str() + p + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
			++n;
	}
	if (d)
		closedir(d);
	return n;
}

struct keeper : vtapp::module_run {
	void sleep_until_ms(int ms) const
	{
		int left = ms - ms_since_start();
		if (left > 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(left));
	}

	struct ua *add_ua(const std::string &aor, bool reg)
	{
		struct ua *ua = nullptr;
		int err = 0;
		vttest::engine_run([&] {
			err = ua_alloc(&ua, aor.c_str());
			if (!err && reg)
				err = ua_register(ua);
		});
		EXPECT_EQ(0, err) << aor;
		return ua;
	}
};

TEST_F(keeper, login_page_opens_once_per_start_and_nothing_is_dialled_without_user_agent)
{
	// A child of the host's own, ended before the page opens: the host reaps it.
	pid_t host_child = fork();
	if (host_child == 0)
		_exit(7);
	ASSERT_GT(host_child, 0);

	start(true);
	ASSERT_TRUE(vtapp::wait_for([&] { return !opener.runs().empty(); }, 5000));
	EXPECT_GE(ms_since_start(), 1400);
	EXPECT_TRUE(vtapp::wait_for([&] { return zombie_children() == 1; }, 2000)) << zombie_children();
	int status = 0;
	EXPECT_EQ(host_child, waitpid(host_child, &status, WNOHANG));
	EXPECT_EQ(7, WEXITSTATUS(status));
	EXPECT_EQ(0, zombie_children());

	// Past the second keeper run: still one opening, and silence.
	sleep_until_ms(8000);
	auto runs = opener.runs();
	ASSERT_EQ(1u, runs.size());
	EXPECT_EQ(std::string("1 https://" VT_LOGIN_HOST "/stream/login/") + test_uuid + "?version=2", runs[0]);
	auto lines = logs.lines();
	EXPECT_EQ(logged_at_start, lines.size()) << lines.back();
	stop();

	// A new engine start opens it again; without the uuid module the id is
	// empty. This host has children reaped for it: still no zombie.
	signal(SIGCHLD, SIG_IGN);
	start(false);
	ASSERT_TRUE(vtapp::wait_for([&] { return opener.runs().size() == 2; }, 5000));
	EXPECT_EQ("1 https://" VT_LOGIN_HOST "/stream/login/?version=2", opener.runs()[1]);
	EXPECT_EQ(0, zombie_children());
	stop();
	signal(SIGCHLD, SIG_DFL);
	EXPECT_EQ(2u, opener.runs().size());
}

TEST_F(keeper, failed_and_ended_calls_are_redialled_at_the_next_run)
{
	struct {
		const char *scenario;
		bool reg;
	} cases[] = {
		{"reject", true}, // registration refused, every call rejected
		{"hangup", false}, // every call answered and then hung up by the peer
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.scenario);
		vtapp::sipp_peer peer(c.scenario, tmp.path);
		start(true);
		std::string domain = "127.0.0.1:" + std::to_string(peer.port);
		struct ua *ua = add_ua("<sip:alice@" + domain + ">" + (c.reg ? "" : ";regint=0"), c.reg);

		ASSERT_TRUE(vtapp::wait_for([&] { return peer.invites().size() == 1; }, 4000));
		int first = ms_since_start();
		if (c.reg) {
			bool registered = true;
			vttest::engine_run([&] { registered = ua_isregistered(ua); });
			EXPECT_FALSE(registered);
			EXPECT_NE(std::string::npos, vttest::read_file(peer.trace).find("SIP/2.0 403 Forbidden"));
		}
		ASSERT_TRUE(vtapp::wait_for([&] { return peer.invites().size() == 2; }, 9000));
		EXPECT_GE(ms_since_start() - first, 5000);
		for (auto &inv : peer.invites())
			EXPECT_NE(std::string::npos, inv.from.find("sip:alice@")) << inv.from;
		EXPECT_EQ(0u, logs.count("vt_ua_connect"));
		stop();
	}
}

TEST_F(keeper, no_new_call_while_any_user_agent_has_a_call)
{
	vtapp::sipp_peer peer("hold", tmp.path);
	start(true);
	std::string domain = "127.0.0.1:" + std::to_string(peer.port);
	struct ua *alice = add_ua("<sip:alice@" + domain + ">;regint=0", false);
	struct ua *bob = add_ua("<sip:bob@" + domain + ">;regint=0", false);

	// A call of a user agent other than the current one, up before the first run.
	int err = 0;
	vttest::engine_run([&] { err = ua_connect(bob, nullptr, nullptr, ("sip:stream@" + domain).c_str(), VIDMODE_OFF); });
	ASSERT_EQ(0, err);
	ASSERT_TRUE(vtapp::wait_for([&] { return peer.invites().size() == 1; }, 1000));

	sleep_until_ms(2500);
	EXPECT_EQ(1u, peer.invites().size());

	// Once that call is gone the next run dials from the current user agent.
	vttest::engine_run([&] { ua_hangup(bob, nullptr, 0, nullptr); });
	ASSERT_TRUE(vtapp::wait_for([&] { return peer.invites().size() == 2; }, 7000));
	EXPECT_GE(ms_since_start(), 7000);
	auto invites = peer.invites();
	EXPECT_NE(std::string::npos, invites[0].from.find("sip:bob@")) << invites[0].from;
	EXPECT_NE(std::string::npos, invites[1].from.find("sip:alice@")) << invites[1].from;
	bool alice_has_call = false;
	vttest::engine_run([&] { alice_has_call = ua_call(alice) != nullptr; });
	EXPECT_TRUE(alice_has_call);
}

TEST_F(keeper, immediate_dial_failure_is_logged)
{
	start(true);
	int port = vtapp::free_port(SOCK_DGRAM);
	// The engine listens on IPv4 only, so dialling an IPv6 host fails at once.
	add_ua("<sip:alice@[::1]:" + std::to_string(port) + ">;regint=0", false);
	std::string line = "vt_ua_connect: sip:stream@[::1]:" + std::to_string(port) + ": Protocol not supported\n";
	ASSERT_TRUE(vtapp::wait_for([&] { return logs.count(line) == 1; }, 4000))
		<< (logs.lines().empty() ? "" : logs.lines().back());
}

}
