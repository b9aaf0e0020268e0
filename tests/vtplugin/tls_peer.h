// A TLS listener on 127.0.0.1 standing in for a SIP server: it records the
// handshakes it saw and the bytes that arrived over them.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace vttls {

// A certificate for `host` (subject name, and DNS name or IPv4 address), signed by the CA whose
// ca.pem and ca.key lie in ca_dir, or self-signed when ca_dir is empty.
bool make_cert(const std::string &host, const std::string &ca_dir, std::string &cert_pem, std::string &key_pem);

class peer {
public:
	~peer() { stop(); }
	// Listens on 127.0.0.1 with an ephemeral port; at most 60 s and 20 connections.
	bool start(const std::string &cert_pem, const std::string &key_pem);
	void stop();
	uint16_t port() const { return port_; }
	int handshakes_ok() const { return ok_; }
	int handshakes_failed() const { return failed_; }
	std::string received();

private:
	void serve();
	int fd_ = -1;
	uint16_t port_ = 0;
	void *ctx_ = nullptr;
	std::thread thread_;
	std::atomic<bool> stop_{false};
	std::atomic<int> ok_{0}, failed_{0};
	std::mutex lock_;
	std::string received_;
};

}
