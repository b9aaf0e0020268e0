// Rotating log module.
#pragma once

struct mod_export;

extern "C" {
extern const struct mod_export exports_vtlogging;
}
