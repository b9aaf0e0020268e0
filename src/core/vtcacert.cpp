// CA bundle loader (in progress).
#include "core/vtcacert.h"

#include <errno.h>

extern "C" const char vtcacert_bundle_text[];

extern "C" {
const char *vtcacert_bundle(void) { return vtcacert_bundle_text; }
int vtcacert_add(struct tls *) { return ENOSYS; }
int vtcacert_http_client_alloc(struct http_cli **, struct dnsc *) { return ENOSYS; }
}
