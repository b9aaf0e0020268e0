// Plug-in surface and shared engine (filled in by the plug-in work).
#include <re.h>
#include <baresip.h>

#include "core/vtclap.h"
#include "modules/apptavona/apptavona.h"
#include "modules/effecttavona/effecttavona.h"
#include "modules/vtlogging/vtlogging.h"

extern "C" {
// baresip's loader searches this table of built-in modules by name.
extern const struct mod_export exports_stdio, exports_opus, exports_g711, exports_ice, exports_stun,
	exports_turn, exports_dtls_srtp, exports_uuid;
extern const struct mod_export *mod_table[];
const struct mod_export *mod_table[] = {
	&exports_stdio, &exports_opus, &exports_g711, &exports_ice, &exports_stun, &exports_turn,
	&exports_dtls_srtp, &exports_uuid, &exports_apptavona, &exports_effecttavona, &exports_vtlogging,
	nullptr,
};

static bool vtplugin_entry_init(const char *) { return true; }
static void vtplugin_entry_deinit(void) {}
static const void *vtplugin_entry_get_factory(const char *) { return nullptr; }

__attribute__((visibility("default"))) extern const clap_plugin_entry_t clap_entry;
const clap_plugin_entry_t clap_entry = {
	{1, 2, 10}, vtplugin_entry_init, vtplugin_entry_deinit, vtplugin_entry_get_factory,
};
}
