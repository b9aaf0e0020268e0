// Audio bridge module (in progress).
#include <re.h>
#include <baresip.h>

#include "modules/effecttavona/effecttavona.h"

extern "C" {
void effecttavona_feed(const float *, const float *, uint32_t) {}
static int effecttavona_init(void) { return 0; }
static int effecttavona_close(void) { return 0; }
const struct mod_export exports_effecttavona = {"effecttavona", "sound", effecttavona_init, effecttavona_close};
}
