// Rotating log module: engine log lines into logs/varnatel.0.log ... .6.log.
#pragma once

#include <stdint.h>

struct mod_export;

extern "C" {
extern const struct mod_export exports_vtlogging;

// any thread that logs through the engine: one write and flush under a leaf lock
void vtlogging_handler(uint32_t level, const char *text);
}
