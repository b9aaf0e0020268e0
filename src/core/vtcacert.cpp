// The embedded CA bundle: loaded block by block into a TLS context, or into
// the TLS context of an HTTPS client that then trusts these roots alone.
#include "core/vtcacert.h"

#include <errno.h>
#include <string.h>

#define DEBUG_MODULE "vtcacert"
#define DEBUG_LEVEL 4
#include <re_dbg.h>

extern "C" const char vtcacert_bundle_text[];

namespace {

const char vtcacert_begin[] = "-----BEGIN CERTIFICATE-----";
const char vtcacert_end[] = "-----END CERTIFICATE-----";

// Adds one NUL-terminated PEM block; 0 when it was taken.
typedef int (vtcacert_add_h)(void *target, const char *pem);

// Hands each PEM block of text to addh in turn. Only the markers matter, so
// the comment lines between the blocks are never parsed.
int vtcacert_scan(const char *text, vtcacert_add_h *addh, void *target)
{
	unsigned added = 0, rejected = 0;
	const char *pos = text;

	for (;;) {
		const char *begin = strstr(pos, vtcacert_begin);
		if (!begin)
			break;
		const char *end = strstr(begin, vtcacert_end);
		if (!end)
			break;

		const size_t len = (size_t)(end - begin) + sizeof(vtcacert_end) - 1;

		// one block at a time: the bundle itself is never copied whole
		char *pem = (char *)mem_alloc(len + 1, nullptr);
		if (!pem)
			return ENOMEM;
		memcpy(pem, begin, len);
		pem[len] = '\0';

		if (addh(target, pem))
			++rejected;
		else
			++added;

		mem_deref(pem);
		pos = begin + len;
	}

	if (rejected)
		dbg_printf(DBG_WARNING, "vtcacert: %u CA certificates could not be added\n",
			   rejected);

	return added ? 0 : ENOENT;
}

int vtcacert_tls_add(void *target, const char *pem)
{
	return tls_add_capem((struct tls *)target, pem);
}

int vtcacert_http_add(void *target, const char *pem)
{
	return http_client_add_capem((struct http_cli *)target, pem);
}

}

extern "C" {

// any thread: a constant
const char *vtcacert_bundle(void)
{
	return vtcacert_bundle_text;
}

// engine thread
int vtcacert_add_text(struct tls *tls, const char *text)
{
	if (!tls || !text)
		return EINVAL;

	return vtcacert_scan(text, vtcacert_tls_add, tls);
}

// engine thread
int vtcacert_add(struct tls *tls)
{
	return vtcacert_add_text(tls, vtcacert_bundle_text);
}

// engine thread
int vtcacert_http_client_alloc(struct http_cli **clip, struct dnsc *dnsc)
{
	struct http_cli *cli = nullptr;
	int err;

	if (!clip)
		return EINVAL;

	err = http_client_alloc(&cli, dnsc);
	if (err)
		return err;

	// the client's own context loads no default trust locations, so the
	// bundle becomes its only trust anchors
	err = vtcacert_scan(vtcacert_bundle_text, vtcacert_http_add, cli);
	if (err) {
		mem_deref(cli);
		return err;
	}

	*clip = cli;
	return 0;
}

}
