/*
 * Serves TLS on a loopback port so tests can reach a real peer. make_cert builds a P-256 key and
 * certificate for a host name, either self-signed or signed by a CA read from a directory;
 * peer::start loads those PEM strings into a server context, binds a kernel-chosen port and starts
 * serve on its own thread. serve accepts connections, counts successful and failed handshakes, and
 * keeps what each client sends first. received copies that text under lock_ because serve appends
 * from the other thread. stop sets stop_ and joins that thread before closing the socket and
 * freeing the context, so serve never uses them once freed.
 */
#include "tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

namespace vttls {

namespace {

// A missing or unreadable file gives an empty string, just like an empty file; the PEM parse that
// follows then fails.
std::string read_text(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return "";
	std::string s;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		s.append(buf, n);
	fclose(f);
	return s;
}

// The context names both issuer and subject and has no configuration database. Returns false if
// the value cannot be parsed or the extension cannot be added.
bool add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
	X509V3_CTX v3;
	X509V3_set_ctx_nodb(&v3);
	X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
	X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
	if (!ext)
		return false;
	bool ok = X509_add_ext(cert, ext, -1) == 1;
	X509_EXTENSION_free(ext);
	return ok;
}

// Writes the object as PEM into a memory buffer and copies it out; any failure yields an empty
// string, which make_cert treats as an error.
std::string pem_of(int (*write)(BIO *, void *), void *obj)
{
	BIO *bio = BIO_new(BIO_s_mem());
	std::string s;
	if (bio && write(bio, obj) == 1) {
		char *p = nullptr;
		long n = BIO_get_mem_data(bio, &p);
		s.assign(p, (size_t)n);
	}
	BIO_free(bio);
	return s;
}

int write_cert(BIO *b, void *x) { return PEM_write_bio_X509(b, (X509 *)x); }
int write_key(BIO *b, void *k)
{
	return PEM_write_bio_PrivateKey(b, (EVP_PKEY *)k, nullptr, nullptr, 0, nullptr, nullptr);
}

}

// With an empty ca_dir the certificate is self-signed: its issuer is its own subject and it is
// signed with its own key. Otherwise ca.pem and ca.key are read, and failing to parse either
// returns false.
bool make_cert(const std::string &host, const std::string &ca_dir, std::string &cert_pem, std::string &key_pem)
{
	X509 *ca = nullptr;
	EVP_PKEY *ca_key = nullptr;
	if (!ca_dir.empty()) {
		std::string c = read_text(ca_dir + "/ca.pem"), k = read_text(ca_dir + "/ca.key");
		BIO *bc = BIO_new_mem_buf(c.data(), (int)c.size()), *bk = BIO_new_mem_buf(k.data(), (int)k.size());
		ca = PEM_read_bio_X509(bc, nullptr, nullptr, nullptr);
		ca_key = PEM_read_bio_PrivateKey(bk, nullptr, nullptr, nullptr);
		BIO_free(bc);
		BIO_free(bk);
		if (!ca || !ca_key) {
			X509_free(ca);
			EVP_PKEY_free(ca_key);
			return false;
		}
	}

	EVP_PKEY *key = EVP_EC_gen("P-256");
	X509 *cert = X509_new();
	bool ok = key && cert;
	if (ok) {
		// The value 2 selects version 3, since the field counts from zero.
		X509_set_version(cert, 2);
		// The current time masked to 31 bits gives a positive serial.
		ASN1_INTEGER_set(X509_get_serialNumber(cert), (long)(time(nullptr) & 0x7fffffff));
		// Valid from one hour ago until one day ahead, so small clock differences do not reject
		// it.
		X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
		X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
		X509_set_pubkey(cert, key);
		X509_NAME *name = X509_get_subject_name(cert);
		X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)host.c_str(), -1, -1, 0);
		X509_set_issuer_name(cert, ca ? X509_get_subject_name(ca) : name);
		struct in_addr ip;
		const std::string san = (inet_pton(AF_INET, host.c_str(), &ip) == 1 ? "IP:" : "DNS:") + host;
		ok = add_ext(cert, ca ? ca : cert, NID_subject_alt_name, san.c_str()) &&
		     add_ext(cert, ca ? ca : cert, NID_basic_constraints, "CA:FALSE") &&
		     add_ext(cert, ca ? ca : cert, NID_ext_key_usage, "serverAuth") &&
		     X509_sign(cert, ca_key ? ca_key : key, EVP_sha256()) > 0;
	}
	if (ok) {
		cert_pem = pem_of(write_cert, cert);
		key_pem = pem_of(write_key, key);
		ok = !cert_pem.empty() && !key_pem.empty();
	}
	X509_free(cert);
	EVP_PKEY_free(key);
	X509_free(ca);
	EVP_PKEY_free(ca_key);
	return ok;
}

bool peer::start(const std::string &cert_pem, const std::string &key_pem)
{
	SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
	if (!ctx)
		return false;
	// The context is stored before the key is loaded, so stop frees it even when start returns
	// false.
	ctx_ = ctx;
	BIO *bc = BIO_new_mem_buf(cert_pem.data(), (int)cert_pem.size());
	BIO *bk = BIO_new_mem_buf(key_pem.data(), (int)key_pem.size());
	X509 *cert = PEM_read_bio_X509(bc, nullptr, nullptr, nullptr);
	EVP_PKEY *key = PEM_read_bio_PrivateKey(bk, nullptr, nullptr, nullptr);
	bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
	X509_free(cert);
	EVP_PKEY_free(key);
	BIO_free(bc);
	BIO_free(bk);
	if (!ok)
		return false;

	fd_ = socket(AF_INET, SOCK_STREAM, 0);
	if (fd_ < 0)
		return false;
	// The zeroed port asks the kernel for a free one, which getsockname then reports.
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sa);
	if (bind(fd_, (sockaddr *)&sa, sizeof(sa)) || listen(fd_, 8) || getsockname(fd_, (sockaddr *)&sa, &len))
		return false;
	port_ = ntohs(sa.sin_port);
	thread_ = std::thread(&peer::serve, this);
	return true;
}

void peer::serve()
{
	// Stops after 20 connections, 60 seconds or stop_; the 100 ms poll lets it notice stop_ soon
	// after it is set.
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	for (int conns = 0; conns < 20 && !stop_ && std::chrono::steady_clock::now() < end;) {
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, 100) <= 0)
			continue;
		int c = accept(fd_, nullptr, nullptr);
		if (c < 0)
			continue;
		++conns;
		// Two-second timeouts keep a silent client from blocking the loop.
		timeval tv{2, 0};
		setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
		SSL *ssl = SSL_new((SSL_CTX *)ctx_);
		SSL_set_fd(ssl, c);
		if (SSL_accept(ssl) == 1) {
			++ok_;
			// one read is enough to know the peer was reached; closing
			// then ends the client's request at once
			char buf[4096];
			int n = SSL_read(ssl, buf, sizeof(buf));
			if (n > 0) {
				std::lock_guard<std::mutex> g(lock_);
				received_.append(buf, (size_t)n);
			}
		}
		else {
			++failed_;
		}
		// Clears errors from a failed handshake so they do not carry into the next connection.
		ERR_clear_error();
		SSL_free(ssl);
		close(c);
	}
}

void peer::stop()
{
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
	if (fd_ >= 0)
		close(fd_);
	fd_ = -1;
	SSL_CTX_free((SSL_CTX *)ctx_);
	ctx_ = nullptr;
}

std::string peer::received()
{
	std::lock_guard<std::mutex> g(lock_);
	return received_;
}

}
