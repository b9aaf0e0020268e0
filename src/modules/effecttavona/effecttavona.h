// Audio bridge: the host's input as the engine's audio source "effecttavona".
#pragma once

#include <stdint.h>

struct mod_export;

extern "C" {
extern const struct mod_export exports_effecttavona;
// audio thread: no allocation, no locks but the bridge's, never waits.
// Safe at any time, also racing the module's close: it does nothing while the
// module is not loaded. right may be left (a mono host buffer).
void effecttavona_feed(const float *left, const float *right, uint32_t frames);
}
