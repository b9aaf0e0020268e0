// Configuration writer (in progress).
#include "core/vtconf.h"

#include <errno.h>

extern "C" {
int vtconf_configure(bool) { return ENOSYS; }
int vtconf_print_template(struct re_printf *, void *) { return 0; }
void vtconf_path_set(const char *) {}
const char *vtplugin_software(void) { return "Varnatel v26.11.1-stable (x86_64/Linux)"; }
}
