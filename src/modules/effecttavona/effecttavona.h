// Audio bridge: the host's input as the engine's audio source "effecttavona".
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mod_export;
// One instance's way into the bridge: a ring that its process fills.
struct effecttavona_tap;

extern "C" {
extern const struct mod_export exports_effecttavona;

// host main thread: a tap for one instance, its ring allocated here; null
// when memory runs out. Works whether or not the module is loaded.
struct effecttavona_tap *effecttavona_tap_alloc(void);
// host main thread: never while the tap's instance processes
void effecttavona_tap_free(struct effecttavona_tap *tap);

// audio thread: no allocation, no lock, no system call, bounded time.
// Publishes the piece to the bridge thread, or drops and counts it when the
// ring is full. right may be left (a mono host buffer).
void effecttavona_feed(struct effecttavona_tap *tap, const float *left, const float *right,
		       uint32_t frames);

// any thread: frames this tap has dropped because its ring was full
uint64_t effecttavona_tap_dropped(const struct effecttavona_tap *tap);

// any thread: interleaved float samples to 16-bit by the bridge's rule
// (clamped to +-32767, rounded in the thread's current rounding mode)
void effecttavona_convert(int16_t *dst, const float *src, size_t sampc);
}
