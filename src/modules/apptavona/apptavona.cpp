// Application module (in progress).
#include <re.h>
#include <baresip.h>

#include "modules/apptavona/apptavona.h"

extern "C" {
static int apptavona_init(void) { return 0; }
static int apptavona_close(void) { return 0; }
const struct mod_export exports_apptavona = {"apptavona", "application", apptavona_init, apptavona_close};
}
