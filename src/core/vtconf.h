// The engine's configuration file and the software string.
#pragma once

#include <re.h>

extern "C" {
// engine thread: once per engine start, before baresip_init
int vtconf_configure(bool force);
int vtconf_print_template(struct re_printf *pf, void *unused);
// any thread, while no engine start is under way; the pointer is kept, not copied
void vtconf_path_set(const char *path);
const char *vtplugin_software(void);
// The login user's home directory from the password database (LOGNAME, USER,
// the login name, else the real user ID; HOME is not read), cut to sz - 1.
int vtconf_gethome(char *path, size_t sz);
}
