// Plug-in surface and shared engine (filled in by the plug-in work).
#include <re.h>
#include <baresip.h>

#include "core/vtclap.h"

extern "C" {
// baresip's loader searches this table of built-in modules by name.
extern const struct mod_export *mod_table[];
const struct mod_export *mod_table[] = {nullptr};

static bool vtplugin_entry_init(const char *) { return true; }
static void vtplugin_entry_deinit(void) {}
static const void *vtplugin_entry_get_factory(const char *) { return nullptr; }

__attribute__((visibility("default"))) extern const clap_plugin_entry_t clap_entry;
const clap_plugin_entry_t clap_entry = {
	{1, 2, 10}, vtplugin_entry_init, vtplugin_entry_deinit, vtplugin_entry_get_factory,
};
}
