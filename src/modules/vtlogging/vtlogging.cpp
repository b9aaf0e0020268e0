// Rotating log module (in progress).
#include <re.h>
#include <baresip.h>

#include "modules/vtlogging/vtlogging.h"

extern "C" {
static int vtlogging_init(void) { return 0; }
static int vtlogging_close(void) { return 0; }
const struct mod_export exports_vtlogging = {"vtlogging", "application", vtlogging_init, vtlogging_close};
}
