// The CA loader on real bundle texts, and the trusted HTTPS client against
// TLS servers on loopback that the test runs itself.
#include "core/vtcacert.h"
#include "support/engine.h"

#include <gtest/gtest.h>
#include <re.h>
#include <baresip.h>
#define DEBUG_MODULE "vtcacert_test"
#define DEBUG_LEVEL 0
#include <re_dbg.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" const char vttest_mozilla_bundle[];

namespace {

const char begin_marker[] = "-----BEGIN CERTIFICATE-----";
const char end_marker[] = "-----END CERTIFICATE-----";

size_t count_of(const std::string &text, const std::string &what)
{
	// Counts every occurrence, overlapping ones too, because each new search starts one character
	// past the last hit: "aa" in "aaa" gives 2.
	size_t n = 0;
	for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
		++n;
	return n;
}

// The n-th PEM block of a bundle text, markers included.
std::string block(const std::string &text, size_t n)
{
	// For n = 1 the loop finds the first begin marker from offset 0, then the next one from just
	// past it. The end marker is searched after that begin, and the length adds the marker's size
	// without its NUL, so the block runs through "-----END CERTIFICATE-----" itself.
	size_t b = 0;
	for (size_t i = 0; i <= n; ++i)
		b = text.find(begin_marker, i ? b + 1 : 0);
	size_t e = text.find(end_marker, b);
	return text.substr(b, e + sizeof(end_marker) - 1 - b);
}

size_t certs_in(struct tls *tls)
{
	// Only certificate objects in the context's store are counted, not CRLs or other entries, so
	// the result compares directly with a number of PEM blocks.
	X509_STORE *store = SSL_CTX_get_cert_store(tls_openssl_context(tls));
	STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(store);
	size_t n = 0;
	for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
		if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509)
			++n;
	return n;
}

// One lock for both capture vectors; every handler and reader below takes it.
std::mutex msg_lock;
std::vector<std::string> dbg_msgs, log_msgs;

// Keeps each piece of libre's debug output as an exact string; the level and argument are ignored.
void dbg_capture(int, const char *p, size_t len, void *)
{
	std::lock_guard<std::mutex> g(msg_lock);
	dbg_msgs.emplace_back(p, len);
}

void log_capture(uint32_t, const char *msg)
{
	std::lock_guard<std::mutex> g(msg_lock);
	log_msgs.emplace_back(msg);
}

// Matches the prefix anywhere in a message, not only at its start. It takes msg_lock itself, so a
// caller must not already hold it: std::mutex is not recursive.
std::vector<std::string> with_prefix(const std::vector<std::string> &msgs, const char *prefix)
{
	std::lock_guard<std::mutex> g(msg_lock);
	std::vector<std::string> out;
	for (auto &m : msgs)
		if (m.find(prefix) != std::string::npos)
			out.push_back(m);
	return out;
}

// Each test gets libre freshly started and an empty TLS context, so certs_in counts only what that
// test added.
class vtcacert_loader : public ::testing::Test {
protected:
	struct tls *tls = nullptr;
	struct log logh = {};

	void SetUp() override
	{
		ASSERT_EQ(0, libre_init());
		ASSERT_EQ(0, tls_alloc(&tls, TLS_METHOD_SSLV23, nullptr, nullptr));
		{
			// The vectors are cleared before the handlers are installed, so nothing from an
			// earlier test is seen.
			std::lock_guard<std::mutex> g(msg_lock);
			dbg_msgs.clear();
			log_msgs.clear();
		}
		dbg_handler_set(dbg_capture, nullptr);
		logh.h = log_capture;
		log_register_handler(&logh);
	}

	void TearDown() override
	{
		// Handlers come off before the context and libre go away, the reverse of SetUp.
		log_unregister_handler(&logh);
		dbg_handler_set(nullptr, nullptr);
		mem_deref(tls);
		libre_close();
	}
};

// Debian's edition of Mozilla's store, in the embedded layout.
TEST_F(vtcacert_loader, mozilla_roots_are_all_added_without_a_message)
{
	const std::string text = vttest_mozilla_bundle;
	// The bundle's number of certificates, found by counting begin markers.
	const size_t blocks = count_of(text, begin_marker);
	size_t files = 0;
	// Counts names containing ".crt" in the system directory; "." and ".." fail the length test.
	// If the directory is missing, files stays 0 and the equality below fails.
	if (DIR *d = opendir("/usr/share/ca-certificates/mozilla")) {
		while (struct dirent *e = readdir(d))
			files += std::string(e->d_name).size() > 4 &&
				 std::string(e->d_name).find(".crt") != std::string::npos;
		closedir(d);
	}
	ASSERT_GT(blocks, 100u);
	EXPECT_EQ(files, blocks);
	// The bundle must start with a "##" header line.
	EXPECT_EQ(0u, text.find("##"));

	EXPECT_EQ(0, vtcacert_add_text(tls, vttest_mozilla_bundle));

	EXPECT_EQ(blocks, certs_in(tls));
	std::lock_guard<std::mutex> g(msg_lock);
	// gtest evaluates the streamed message only when the expectation fails, so dbg_msgs[0] is read
	// only when the vector is not empty.
	EXPECT_TRUE(dbg_msgs.empty()) << dbg_msgs[0];
}

TEST_F(vtcacert_loader, embedded_bundle_is_added_whole)
{
	const std::string text = vtcacert_bundle();
	ASSERT_EQ(0u, text.find("##"));
	// The last 26 characters are the 25-character end marker and one line feed, so the embedded
	// text ends with exactly one closing marker and newline.
	ASSERT_EQ(text.size() - 26, text.rfind(std::string(end_marker) + "\n"));

	EXPECT_EQ(0, vtcacert_add(tls));

	EXPECT_EQ(count_of(text, begin_marker), certs_in(tls));
	// Only messages containing "vtcacert" count here; other debug output from libre does not fail
	// the test.
	EXPECT_TRUE(with_prefix(dbg_msgs, "vtcacert").empty());
}

TEST_F(vtcacert_loader, null_context_is_refused_silently)
{
	// A null context or null text returns EINVAL; the check below shows nothing reaches the debug
	// output.
	EXPECT_EQ(EINVAL, vtcacert_add(nullptr));
	EXPECT_EQ(EINVAL, vtcacert_add_text(nullptr, vttest_mozilla_bundle));
	EXPECT_EQ(EINVAL, vtcacert_add_text(tls, nullptr));
	std::lock_guard<std::mutex> g(msg_lock);
	EXPECT_TRUE(dbg_msgs.empty());
}

TEST_F(vtcacert_loader, scan_counts_added_and_rejected_blocks)
{
	const std::string a = block(vttest_mozilla_bundle, 0);
	const std::string b = block(vttest_mozilla_bundle, 1);
	// A block with correct markers but a body that does not parse as a certificate, so it is
	// counted as rejected.
	const std::string bad = std::string(begin_marker) + "\nTm90IGEgY2VydGlmaWNhdGU=\n" + end_marker;
	// A begin marker with no end marker anywhere after it.
	const std::string lone_begin = std::string(begin_marker) + "\nMIIB\n";

	// Each row gives the input, the expected return, how many certificates land in the store, and
	// the one vtcacert debug line expected, if any. Across the rows, ENOENT comes back whenever
	// nothing was added and 0 otherwise, and a begin without a later end is dropped without a
	// message.
	const struct {
		const char *name;
		std::string text;
		int err;
		size_t added;
		const char *message;
	} cases[] = {
		{"no begin marker", "##\n## nothing\n" + std::string(end_marker) + "\n", ENOENT, 0, nullptr},
		{"begin without a later end", "x\n" + a + "\n\n" + lone_begin, 0, 1, nullptr},
		{"only a begin without end", lone_begin, ENOENT, 0, nullptr},
		{"one rejected among accepted", a + "\n" + bad + "\n" + b + "\n", 0, 2,
		 "vtcacert: 1 CA certificates could not be added\n"},
		{"every block rejected", bad + "\n" + bad + "\n", ENOENT, 0,
		 "vtcacert: 2 CA certificates could not be added\n"},
		{"blocks without line feeds between", a + b, 0, 2, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh context for each case, so certificate counts do not carry over.
		struct tls *t = nullptr;
		ASSERT_EQ(0, tls_alloc(&t, TLS_METHOD_SSLV23, nullptr, nullptr));
		{
			std::lock_guard<std::mutex> g(msg_lock);
			dbg_msgs.clear();
		}

		EXPECT_EQ(c.err, vtcacert_add_text(t, c.text.c_str()));

		EXPECT_EQ(c.added, certs_in(t));
		std::vector<std::string> expected;
		if (c.message)
			expected.push_back(c.message);
		// Compared as vectors, so exactly the expected line, or none at all, must appear.
		EXPECT_EQ(expected, with_prefix(dbg_msgs, "vtcacert"));
		mem_deref(t);
	}
	// libre's debug output only: the engine's log never sees it
	EXPECT_TRUE(with_prefix(log_msgs, "vtcacert").empty());
}

TEST_F(vtcacert_loader, client_alloc_refuses_missing_arguments)
{
	// cli points at itself, a non-null value, so the check that follows shows a refused call
	// leaves the output untouched.
	struct http_cli *cli = reinterpret_cast<struct http_cli *>(&cli);
	EXPECT_EQ(EINVAL, vtcacert_http_client_alloc(&cli, nullptr));
	EXPECT_EQ(reinterpret_cast<struct http_cli *>(&cli), cli);

	struct dnsc *dnsc = nullptr;
	struct sa ns;
	// A resolver at loopback port 53, needed here only as a valid non-null argument.
	sa_set_str(&ns, "127.0.0.1", 53);
	ASSERT_EQ(0, dnsc_alloc(&dnsc, nullptr, &ns, 1));
	EXPECT_EQ(EINVAL, vtcacert_http_client_alloc(nullptr, dnsc));
	mem_deref(dnsc);
}

// A TLS server on 127.0.0.1 that answers each request with "ok". It serves a
// bounded number of connections for a bounded time.
class tls_server {
public:
	// Written by the server thread under lock_; other threads read them through get().
	int accepted = 0, refused = 0;
	std::string sni, version;

	tls_server(const std::string &cert, const std::string &key, int max_version = 0)
	{
		ctx_ = SSL_CTX_new(TLS_server_method());
		// A nonzero max_version builds an old server: security level 0 and SECLEVEL=0 ciphers keep
		// OpenSSL's own defaults from blocking old protocols, and the allowed range runs from TLS
		// 1.0 up to max_version.
		if (max_version) {
			// an old server indeed: no floor of its own
			SSL_CTX_set_security_level(ctx_, 0);
			SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
			SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
			SSL_CTX_set_max_proto_version(ctx_, max_version);
		}
		// ok_ turns false if the chain or key does not load; then no thread is started.
		ok_ = SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
		      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1;
		// The servername callback records the name the client sent, with this object as its
		// argument.
		SSL_CTX_set_tlsext_servername_callback(ctx_, servername);
		SSL_CTX_set_tlsext_servername_arg(ctx_, this);

		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(a);
		// sin_port is 0, so the kernel picks a free port and getsockname reads it back into a.
		ok_ = ok_ && fd_ >= 0 && bind(fd_, (struct sockaddr *)&a, sizeof(a)) == 0 &&
		      listen(fd_, 8) == 0 && getsockname(fd_, (struct sockaddr *)&a, &len) == 0;
		port = ntohs(a.sin_port);
		// The thread starts only when every step succeeded; the destructor joins it only if it was
		// started.
		if (ok_)
			thread_ = std::thread([this] { serve(); });
	}

	~tls_server()
	{
		// serve sees stop_ at its next loop check, at most one 100 ms poll later unless a
		// connection is being handled; then the join returns.
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
		if (fd_ >= 0)
			close(fd_);
		SSL_CTX_free(ctx_);
	}

	bool ok() const { return ok_; }
	uint16_t port = 0;

	struct counts {
		int accepted, refused;
		std::string sni, version;
	};
	// One snapshot under the lock, so the four values belong together.
	counts get()
	{
		std::lock_guard<std::mutex> g(lock_);
		return {accepted, refused, sni, version};
	}
	// The client may be done before the server has counted the handshake.
	counts get_after(int handshakes)
	{
		// Polls every 5 ms for up to 5 s until the server has counted at least `handshakes`
		// attempts; on timeout it returns the last snapshot anyway.
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		counts c = get();
		while (c.accepted + c.refused < handshakes && std::chrono::steady_clock::now() < end) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
			c = get();
		}
		return c;
	}

private:
	SSL_CTX *ctx_ = nullptr;
	int fd_ = -1;
	bool ok_ = false;
	std::atomic<bool> stop_{false};
	std::thread thread_;
	std::mutex lock_;

	// Runs inside SSL_accept on the server thread. A client without SNI is recorded as "", and
	// returning OK lets the handshake go on either way.
	static int servername(SSL *ssl, int *, void *arg)
	{
		auto *self = static_cast<tls_server *>(arg);
		const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
		std::lock_guard<std::mutex> g(self->lock_);
		self->sni = name ? name : "";
		return SSL_TLSEXT_ERR_OK;
	}

	void serve()
	{
		// Ends after 8 connections, 60 s or stop_. A poll timeout or a failed accept does not
		// count toward the 8.
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		for (int n = 0; n < 8 && !stop_ && std::chrono::steady_clock::now() < end;) {
			struct pollfd p = {fd_, POLLIN, 0};
			if (poll(&p, 1, 100) <= 0)
				continue;
			int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (c < 0)
				continue;
			++n;
			// 5 s send and receive timeouts keep a stalled client from holding the thread, and so
			// the destructor's join.
			struct timeval tv = {5, 0};
			setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
			setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
			SSL *ssl = SSL_new(ctx_);
			SSL_set_fd(ssl, c);
			// A completed handshake counts as accepted and records the protocol name; any failed
			// one, for example a client that rejects the certificate, counts as refused.
			if (SSL_accept(ssl) == 1) {
				{
					std::lock_guard<std::mutex> g(lock_);
					++accepted;
					version = SSL_get_version(ssl);
				}
				std::string req;
				char buf[1024];
				// Reads until the blank line that ends the headers, stopping at 8 KiB or on an
				// error or close. Only a complete header gets an answer.
				while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
					int r = SSL_read(ssl, buf, sizeof(buf));
					if (r <= 0)
						break;
					req.append(buf, r);
				}
				if (req.find("\r\n\r\n") != std::string::npos) {
					// A Content-Length of 2 and Connection: close let the client end the response
					// after "ok".
					static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
								     "Connection: close\r\n\r\nok";
					SSL_write(ssl, answer, sizeof(answer) - 1);
				}
				SSL_shutdown(ssl);
			}
			else {
				std::lock_guard<std::mutex> g(lock_);
				++refused;
			}
			SSL_free(ssl);
			close(c);
		}
	}
};

struct fetch_result {
	bool done = false;
	// -1 so a result that was never filled in differs from success.
	int err = -1;
	unsigned status = 0;
	std::string body;
};

// libre's HTTP client calls this with a null msg on failure, which leaves status 0 and the body
// empty. Otherwise the unread bytes of the message buffer become the body.
void fetch_done(int err, const struct http_msg *msg, void *arg)
{
	auto *r = static_cast<fetch_result *>(arg);
	r->err = err;
	if (msg) {
		r->status = msg->scode;
		r->body.assign((const char *)mbuf_buf(msg->mb), mbuf_get_left(msg->mb));
	}
	// Set last. engine_wait reads it on the engine thread, where libre runs this handler, so no
	// lock is needed.
	r->done = true;
}

// One GET through a fresh trusted client, on the engine thread.
fetch_result fetch(const std::string &url)
{
	fetch_result r;
	struct http_cli *cli = nullptr;
	struct http_req *req = nullptr;
	int err = 0;
	// The client and request are made on the engine thread, using baresip's DNS client, since
	// libre objects belong to that thread's loop.
	vttest::engine_run([&] {
		err = vtcacert_http_client_alloc(&cli, net_dnsc(baresip_network()));
		if (!err)
			err = http_request(&req, cli, "GET", url.c_str(), fetch_done, nullptr, &r, nullptr);
	});
	// Waits up to 30 s, and only when the request was started.
	if (!err)
		EXPECT_TRUE(vttest::engine_wait([&] { return r.done; }, 30000)) << url;
	// Request and client are both released on the engine thread, the request first; mem_deref of a
	// null pointer does nothing.
	vttest::engine_run([&] {
		mem_deref(req);
		mem_deref(cli);
	});
	// An allocation or request error becomes the result's err, so callers see a nonzero err and
	// status 0.
	if (err) {
		r.err = err;
		r.done = true;
	}
	return r;
}

bool shell(const std::string &cmd)
{
	// True only when the command ran and exited with status 0.
	return std::system(cmd.c_str()) == 0;
}

class vtcacert_https : public ::testing::Test {
protected:
	// Made once in SetUpTestSuite and shared by every test of the suite.
	static std::string ca_dir, other_dir;
	static vttest::temp_dir *tmp;
	static bool bundle_has_test_ca;
	static int engine_err;

	// A second CA, outside the bundle, that signs a certificate for the same
	// name; it also stands in every default trust location OpenSSL would
	// read, so a client that loaded those would take it.
	static void SetUpTestSuite()
	{
		ca_dir = VT_TEST_CA_DIR;
		tmp = new vttest::temp_dir;
		other_dir = tmp->file("other");
		const std::string pem = vttest::read_file(ca_dir + "/ca.pem");
		// The HTTPS tests run only if the first block of that ca.pem appears verbatim in the
		// embedded bundle; a missing or empty file leaves this false.
		bundle_has_test_ca = !pem.empty() &&
				     std::string(vtcacert_bundle()).find(block(pem, 0)) != std::string::npos;
		// Quoted because the temp path goes into shell command lines.
		const std::string d = "'" + other_dir + "'";
		const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
		// && stops at the first failing step. It makes a P-256 CA with CA:TRUE and keyCertSign, a
		// server key and CSR, signs a serverAuth certificate for provisioning.vt.test, then copies
		// the CA into a certs directory rehashed for OpenSSL's directory lookup.
		bool made = shell("mkdir -p " + d) &&
			shell("openssl req -x509" + ec + "-days 30 -subj '/CN=Other Test CA' "
			      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
			      "-keyout " + d + "/ca.key -out " + d + "/ca.pem 2>/dev/null") &&
			shell("openssl req" + ec + "-subj /CN=provisioning.vt.test -keyout " + d +
			      "/server.key -out " + d + "/server.csr 2>/dev/null") &&
			shell("printf 'subjectAltName=DNS:provisioning.vt.test\\nextendedKeyUsage=serverAuth\\n' >" +
			      d + "/ext") &&
			shell("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
			      "/ca.key -CAcreateserial -days 30 -extfile " + d + "/ext -out " + d +
			      "/server.pem 2>/dev/null") &&
			shell("mkdir -p " + d + "/certs && cp " + d + "/ca.pem " + d +
			      "/certs/ && openssl rehash " + d + "/certs 2>/dev/null");
		if (made) {
			// OpenSSL's default file and directory now name the other CA. They are set before the
			// engine starts, so they are in place for any client it creates.
			setenv("SSL_CERT_FILE", (other_dir + "/ca.pem").c_str(), 1);
			setenv("SSL_CERT_DIR", (other_dir + "/certs").c_str(), 1);
		}
		// The engine runs without SIP, from a config holding only a comment; -1 when the
		// certificates could not be made.
		engine_err = made ? vttest::engine_start(tmp->path, "# test engine\n", false) : -1;
	}

	static void TearDownTestSuite()
	{
		// Stops the engine only if it started.
		if (engine_err == 0)
			vttest::engine_stop();
		unsetenv("SSL_CERT_FILE");
		unsetenv("SSL_CERT_DIR");
		delete tmp;
		tmp = nullptr;
	}

	void SetUp() override
	{
		// A failed setup fails each test; only a build without the test CA skips.
		ASSERT_EQ(0, engine_err) << "engine or test certificates not ready";
		if (!bundle_has_test_ca)
			GTEST_SKIP() << "this build does not embed " << ca_dir << "/ca.pem";
	}

	static std::string url(const char *host, uint16_t port)
	{
		return std::string("https://") + host + ":" + std::to_string(port) + "/api";
	}
};

std::string vtcacert_https::ca_dir, vtcacert_https::other_dir;
vttest::temp_dir *vtcacert_https::tmp;
bool vtcacert_https::bundle_has_test_ca;
int vtcacert_https::engine_err = -1;

TEST_F(vtcacert_https, server_of_the_bundle_is_accepted_with_sni_and_tls12_or_later)
{
	// The server certificate is signed by the bundled test CA, with no protocol cap.
	tls_server srv(ca_dir + "/server.pem", ca_dir + "/server.key");
	ASSERT_TRUE(srv.ok());

	fetch_result r = fetch(url("provisioning.vt.test", srv.port));

	EXPECT_EQ(0, r.err);
	EXPECT_EQ(200u, r.status);
	EXPECT_EQ("ok", r.body);
	auto s = srv.get();
	// Exactly one handshake, carrying the host name as SNI.
	EXPECT_EQ(1, s.accepted);
	EXPECT_EQ("provisioning.vt.test", s.sni);
	EXPECT_TRUE(s.version == "TLSv1.2" || s.version == "TLSv1.3") << s.version;
}

// Controls for the refusals below, with a plain OpenSSL client: without any
// floor it shakes hands with the old server; with the default trust locations
// it accepts the other CA's server. So each refusal is the trusted client's own.
enum control { none, old_protocol, default_trust };

bool control_handshake(uint16_t port, control how)
{
	// Returns true when the plain client's handshake succeeds. For old_protocol the negotiated
	// version must also be exactly TLS 1.1, which shows the server really is old. For
	// default_trust, peer verification uses the default paths the suite redirected to the other
	// CA, plus a host name check.
	SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
	if (how == old_protocol) {
		SSL_CTX_set_security_level(ctx, 0);
		SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
		SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
		SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
	}
	else {
		SSL_CTX_set_default_verify_paths(ctx);
		SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
	}
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(port);
	bool ok = false;
	// A failed connect leaves ok false; the socket is closed either way.
	if (connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0) {
		SSL *ssl = SSL_new(ctx);
		SSL_set_fd(ssl, fd);
		if (how == default_trust)
			SSL_set1_host(ssl, "provisioning.vt.test");
		ok = SSL_connect(ssl) == 1 &&
		     (how != old_protocol || SSL_version(ssl) == TLS1_1_VERSION);
		SSL_free(ssl);
	}
	close(fd);
	SSL_CTX_free(ctx);
	return ok;
}

TEST_F(vtcacert_https, untrusted_or_weak_servers_are_refused_at_the_handshake)
{
	const struct {
		const char *name;
		std::string cert, key;
		const char *host;
		int max_version;
		control check;
	} cases[] = {
		{"host name not in the certificate", ca_dir + "/server.pem", ca_dir + "/server.key",
		 "other.vt.test", 0, none},
		{"TLS 1.1 at most", ca_dir + "/server.pem", ca_dir + "/server.key",
		 "provisioning.vt.test", TLS1_1_VERSION, old_protocol},
		{"issuer not in the bundle but in the default locations", other_dir + "/server.pem",
		 other_dir + "/server.key", "provisioning.vt.test", 0, default_trust},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		tls_server srv(c.cert, c.key, c.max_version);
		ASSERT_TRUE(srv.ok());
		// before counts the control's accepted handshake, so the expectations below leave it out.
		int before = 0;
		if (c.check != none) {
			ASSERT_TRUE(control_handshake(srv.port, c.check)) << "the control failed";
			before = 1;
		}

		fetch_result r = fetch(url(c.host, srv.port));

		EXPECT_NE(0, r.err);
		EXPECT_EQ(0u, r.status);
		// Waits until the server has counted the control, if any, plus the trusted client's
		// attempt.
		auto s = srv.get_after(before + 1);
		EXPECT_EQ(before, s.accepted) << "the request went through";
		// Exactly one refusal shows the client opened a connection and failed at the handshake,
		// not before it.
		EXPECT_EQ(1, s.refused) << "the client never reached the handshake";
		// The sent SNI is compared only for servers without a version cap.
		if (!c.max_version)
			EXPECT_EQ(c.host, s.sni);
	}
}

}
