// The provisioning request and its answer, on the real engine with the module
// loaded from its configuration line, against the HTTPS stand-in on
// provisioning.vt.test:443 (the test build trusts only the test CA).
#include "peers.h"
#include "support/engine.h"

#include <gtest/gtest.h>
#include <re.h>
#include <baresip.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "vtbuild.h"

namespace {

// Stored before each case: one account of each service domain, one elsewhere.
const std::string stored = "{\"0\":{\"user\":\"old\",\"password\":\"o\",\"domain\":\"" VT_ACCOUNT_DOMAIN_1 "\"},"
			   "\"1\":{\"user\":\"keep\",\"password\":\"k\",\"domain\":\"other.vt.test\"},"
			   "\"2\":{\"user\":\"x\",\"password\":\"x\",\"domain\":\"" VT_ACCOUNT_DOMAIN_2 "\"}}";
// The one stored entry outside both service domains, expected to survive every acted-on answer
// still under key "1" and first in the rewritten file.
const std::string kept = "\"1\":{\"user\":\"keep\",\"password\":\"k\",\"domain\":\"other.vt.test\"}";
const std::string account = "{\"user\":\"alice\",\"password\":\"pw\",\"domain\":\"" VT_ACCOUNT_DOMAIN_1
			    "\",\"transport\":\"udp\",\"regint\":\"0\"}";
// One deletion line per stored account in a service domain, in stored order.
const char *const removed_lines[] = {"webapp/account: delete user sip:old@" VT_ACCOUNT_DOMAIN_1 "\n",
				     "webapp/account: delete user sip:x@" VT_ACCOUNT_DOMAIN_2 "\n"};

// size must not be smaller than body; for example, padding object to 8191 bytes gives the largest
// body the cases expect to be acted on.
std::string padded(const std::string &body, size_t size)
{
	return body + std::string(size - body.size(), ' ');
}

struct provision : vtapp::module_run {
	std::string server_cert() const { return VT_TEST_CA_DIR "/server.pem"; }
	std::string server_key() const { return VT_TEST_CA_DIR "/server.key"; }

	// The user agent list is read inside engine_run, on the engine's side.
	std::vector<std::string> aors()
	{
		std::vector<std::string> out;
		vttest::engine_run([&] {
			for (struct le *le = list_head(uag_list()); le; le = le->next)
				out.emplace_back(account_aor(ua_account(static_cast<struct ua *>(le->data))));
		});
		return out;
	}

	// Lines of the account module logged since the engine started.
	std::vector<std::string> account_lines() const
	{
		std::vector<std::string> out;
		auto lines = logs.lines();
		// Starts at logged_at_start because the capture keeps lines from every start in the test.
		for (size_t i = logged_at_start; i < lines.size(); ++i)
			if (lines[i].rfind("webapp/account: ", 0) == 0)
				out.push_back(lines[i]);
		return out;
	}
};

// Each of the two starts should send exactly one GET, about a second after start, carrying
// test_uuid and BARESIP_VERSION, with only a Host header, no body and the provisioning host as
// SNI.
TEST_F(provision, one_get_per_start_a_second_after_init_naming_the_installation)
{
	vtapp::provisioning_standin standin(tmp.path, server_cert(), server_key());
	standin.answer(200, "{}");
	for (int run = 1; run <= 2; ++run) {
		SCOPED_TRACE(run);
		start();
		// requests() accumulates across starts, so the second run waits for a total of two.
		ASSERT_TRUE(vtapp::wait_for([&] { return standin.requests() == size_t(run); }, 5000));
		EXPECT_GE(ms_since_start(), 950);
		// Past the login page and the first keeper run: still one request.
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
		stop();
	}

	auto records = standin.records();
	ASSERT_EQ(2u, records.size());
	for (auto &r : records) {
		EXPECT_EQ("request", r.event);
		EXPECT_EQ("GET", r.method);
		EXPECT_EQ(std::string("/api/v1/provisioning/") + vtapp::test_uuid + "?version=" BARESIP_VERSION,
			  r.target);
		EXPECT_EQ("HTTP/1.1", r.version);
		ASSERT_EQ(1u, r.headers.size());
		EXPECT_EQ("Host", r.headers[0].first);
		EXPECT_EQ(VT_PROVISIONING_HOST, r.headers[0].second);
		EXPECT_EQ(0, r.body_length);
		EXPECT_EQ(VT_PROVISIONING_HOST, r.sni);
	}
}

TEST_F(provision, closing_early_or_in_flight_changes_nothing)
{
	vtapp::provisioning_standin standin(tmp.path, server_cert(), server_key());
	vttest::write_file(tmp.file("accounts.json"), stored);

	// Closed before the timer fires: no request at all.
	standin.answer(200, account);
	// Stopped before the request timer fires, so the server should never see a request.
	start();
	stop();
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	EXPECT_EQ(0u, standin.requests());

	// Closed while the answer is on its way: it is never acted on.
	standin.answer(200, account, 2500);
	start();
	ASSERT_TRUE(vtapp::wait_for([&] { return standin.requests() == 1; }, 5000));
	stop();
	EXPECT_EQ(stored, vttest::read_file(tmp.file("accounts.json")));
	EXPECT_TRUE(account_lines().empty()) << account_lines()[0];
}

// acted means the removals ran and the file was rewritten; an empty added means no entry was
// appended; a null aor means no user agent is expected.
struct answer_case {
	const char *name;
	int status;
	std::string body;
	bool acted;  // removals run
	std::string added;  // the stored entry the add appends, if any
	const char *aor;  // the user agent it creates, if any
};

// One server serves every case, so the expected request count grows by one per case; each case
// restores the stored accounts before its start.
void run_answer_cases(provision &t, const std::vector<answer_case> &cases)
{
	vtapp::provisioning_standin standin(t.tmp.path, t.server_cert(), t.server_key());
	size_t requests = 0;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		vttest::write_file(t.tmp.file("accounts.json"), stored);
		standin.answer(c.status, c.body);
		t.start();
		ASSERT_TRUE(vtapp::wait_for([&] { return standin.requests() == requests + 1; }, 5000));
		++requests;
		if (c.aor) {
			// The list must hold exactly one user agent, the expected one.
			EXPECT_TRUE(vtapp::wait_for([&] { return t.aors() == std::vector<std::string>{c.aor}; }, 3000));
		}
		else {
			// Nothing to wait for when nothing happens: give the answer its time.
			if (c.acted)
				EXPECT_TRUE(vtapp::wait_for([&] { return t.account_lines().size() == 2; }, 3000));
			else
				std::this_thread::sleep_for(std::chrono::milliseconds(1000));
			EXPECT_TRUE(t.aors().empty());
		}
		auto lines = t.account_lines();
		t.stop();

		std::string file = vttest::read_file(t.tmp.file("accounts.json"));
		if (!c.acted) {
			EXPECT_EQ(stored, file);
			EXPECT_TRUE(lines.empty()) << lines[0];
			continue;
		}
		// With added equal to object, the expected file is {"1":{...keep...},"0":{...alice...}}.
		EXPECT_EQ("{" + kept + (c.added.empty() ? "" : ",\"0\":" + c.added) + "}", file);
		EXPECT_EQ(std::vector<std::string>(std::begin(removed_lines), std::end(removed_lines)), lines);
	}
}

const std::string object = "{\"user\":\"alice\",\"password\":\"pw\",\"domain\":\"" VT_ACCOUNT_DOMAIN_1
			   "\",\"transport\":\"udp\",\"regint\":\"0\"}";
const char *const alice = "sip:alice@" VT_ACCOUNT_DOMAIN_1;

// Cases: 404 is taken like 200; an 8191-byte body is accepted; only the first object in
// surrounding text counts, so bob is never added; the loose case keeps only its string fields;
// without a domain only the removals run; a numeric domain yields the AOR sip:num@.
TEST_F(provision, answers_acted_on_whatever_the_status_and_surroundings)
{
	std::vector<answer_case> cases = {
		{"status 200", 200, object, true, object, alice},
		{"status 404 like 200", 404, object, true, object, alice},
		{"8191 bytes", 200, padded(object, 8191), true, object, alice},
		{"text around", 200, "  \n" + object + "\ntrailer {\"user\":\"bob\",\"domain\":\"b\"}\n", true, object,
		 alice},
		// Typed values of every kind the engine's decoder takes, loosely written.
		{"loose but typed", 200,
		 "{\"user\":\"alice\", \"n\":-1.5E+3,\"b\":TRUE,\"z\":null,\"l\":[1, \"x\",false],\"domain\":\"" VT_ACCOUNT_DOMAIN_1
		 "\",\"regint\":\"0\",}",
		 true, "{\"user\":\"alice\",\"domain\":\"" VT_ACCOUNT_DOMAIN_1 "\",\"regint\":\"0\"}", alice},
		{"no domain: removals only", 200, "{\"user\":\"keep\",\"status\":\"revoked\"}", true, "", nullptr},
		// A domain that is not text still adds (the engine takes the empty
		// domain); the removal's domain is empty.
		{"numeric domain", 200, "{\"user\":\"num\",\"password\":\"p\",\"domain\":5,\"regint\":\"0\"}", true,
		 "{\"user\":\"num\",\"password\":\"p\",\"regint\":\"0\"}", "sip:num@"},
	};
	run_answer_cases(*this, cases);
}

TEST_F(provision, answers_ignored_whole)
{
	// Cases: empty or brace-free bodies, one byte past the 8191 limit, nested objects, braces
	// inside strings, a closing brace first, and text the decoder cannot read.
	std::vector<answer_case> cases = {
		{"empty body", 200, "", false, "", nullptr},
		{"no brace", 200, "no account today", false, "", nullptr},
		{"8192 bytes", 200, padded(object, 8192), false, "", nullptr},
		{"nested object", 200,
		 "{\"user\":\"old\",\"domain\":\"" VT_ACCOUNT_DOMAIN_1 "\",\"more\":{\"a\":\"b\"},\"password\":\"p\"}",
		 false, "", nullptr},
		{"brace in password", 200,
		 "{\"user\":\"alice\",\"password\":\"p}w\",\"domain\":\"" VT_ACCOUNT_DOMAIN_1 "\"}", false, "", nullptr},
		{"close before open", 200, "} " + object, false, "", nullptr},
		{"undecodable", 200, "{user: alice}", false, "", nullptr},
	};
	run_answer_cases(*this, cases);
}

// The engine's JSON decoder prints a value it cannot type; the password must
// not reach the output that way.
TEST_F(provision, untyped_values_are_ignored_without_printing_them)
{
	std::vector<answer_case> cases = {
		{"bare word", 200,
		 "{\"user\":\"alice\",\"password\":hunter2,\"domain\":\"" VT_ACCOUNT_DOMAIN_1 "\"}", false, "", nullptr},
		{"text after a string", 200,
		 "{\"user\":\"alice\",\"password\":\"hunter3\"x,\"domain\":\"" VT_ACCOUNT_DOMAIN_1 "\"}", false, "",
		 nullptr},
		{"in an array", 200, "{\"user\":\"alice\",\"pins\":[1,hunter4],\"domain\":\"" VT_ACCOUNT_DOMAIN_1 "\"}",
		 false, "", nullptr},
	};
	std::string out = tmp.file("output");
	// Flushed first so output buffered before the redirect is not written into the capture file.
	fflush(stdout);
	fflush(stderr);
	int saved_out = dup(1), saved_err = dup(2);
	int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	dup2(fd, 1);
	dup2(fd, 2);
	// Descriptors 1 and 2 now hold the file, so the opening descriptor is no longer needed.
	close(fd);
	run_answer_cases(*this, cases);
	// Flushed again before restoring so everything the engine printed lands in the file.
	fflush(stdout);
	fflush(stderr);
	dup2(saved_out, 1);
	dup2(saved_err, 2);
	close(saved_out);
	close(saved_err);

	std::string printed = vttest::read_file(out);
	// Seeing the engine's own stop message proves the redirect caught its output.
	EXPECT_NE(std::string::npos, printed.find("ua: stop all")) << "the engine's output was not captured";
	for (const char *secret : {"hunter2", "hunter3", "hunter4"})
		EXPECT_EQ(std::string::npos, printed.find(secret)) << printed;
}

TEST_F(provision, same_account_at_the_next_start_replaces_the_stored_one)
{
	vtapp::provisioning_standin standin(tmp.path, server_cert(), server_key());
	const char *aor = "sip:carol@sip3.vt.test";
	for (const char *pw : {"first", "second"}) {
		SCOPED_TRACE(pw);
		standin.answer(200, std::string("{\"user\":\"carol\",\"password\":\"") + pw +
					    "\",\"domain\":\"sip3.vt.test\",\"regint\":\"0\"}");
		start();
		ASSERT_TRUE(vtapp::wait_for([&] { return aors() == std::vector<std::string>{aor}; }, 5000));
		stop();
	}
	// One entry under key "0" with the second password: the second answer replaced the first
	// rather than adding beside it.
	EXPECT_EQ("{\"0\":{\"user\":\"carol\",\"password\":\"second\",\"domain\":\"sip3.vt.test\",\"regint\":\"0\"}}",
		  vttest::read_file(tmp.file("accounts.json")));
}

TEST_F(provision, a_server_not_verified_gives_nothing)
{
	std::string certs = tmp.file("certs");
	vtapp::make_bad_certs(certs);
	struct {
		const char *name;
		std::string cert, key;
		std::vector<std::string> extra;
	} cases[] = {
		{"another CA", certs + "/rogue.pem", certs + "/rogue.key", {}},
		{"another host name", certs + "/otherhost.pem", certs + "/otherhost.key", {}},
		{"TLS 1.1 only", server_cert(), server_key(), {"--tls-max", "1.1"}},
		{"TLS 1.0 only", server_cert(), server_key(), {"--tls-max", "1.0"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		vttest::write_file(tmp.file("accounts.json"), stored);
		// A new server per case; its destructor ends it at the end of the loop body, freeing port
		// 443 for the next case.
		vtapp::provisioning_standin standin(tmp.path, c.cert, c.key, c.extra);
		standin.answer(200, account);
		start();
		ASSERT_TRUE(vtapp::wait_for([&] { return !standin.records().empty(); }, 5000));
		// Half a second for any action the engine might still take after the failed handshake.
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		EXPECT_TRUE(aors().empty());
		stop();
		auto records = standin.records();
		ASSERT_EQ(1u, records.size());
		// The single record must be the TLS failure, so no request reached the server.
		EXPECT_EQ("tls_error", records[0].event);
		EXPECT_EQ(stored, vttest::read_file(tmp.file("accounts.json")));
		EXPECT_TRUE(account_lines().empty()) << account_lines()[0];
	}
}

}
