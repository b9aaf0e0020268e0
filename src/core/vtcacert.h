// The embedded CA bundle and the HTTPS client that trusts it alone.
#pragma once

#include <re.h>

extern "C" {
const char *vtcacert_bundle(void);
// engine thread
int vtcacert_add(struct tls *tls);
// engine thread: as vtcacert_add, for another bundle text of the same layout
int vtcacert_add_text(struct tls *tls, const char *text);
// engine thread
int vtcacert_http_client_alloc(struct http_cli **clip, struct dnsc *dnsc);
}
