// Plug-in core: what the plug-in's own tests reach beyond clap_entry.
#pragma once

#include <stdint.h>

#include "core/vtclap.h"

extern "C" {
// The one record a host looks up in the library; the only exported symbol.
__attribute__((visibility("default"))) extern const clap_plugin_entry_t clap_entry;

// engine thread: loads the configuration's "module" then "module_app" lines,
// from the table of built-in modules only (never from disk)
int vtplugin_conf_modules(void);
}
