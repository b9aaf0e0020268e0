// Application module: account provisioning, the stream keeper and the login page.
#pragma once

struct mod_export;

extern "C" {
extern const struct mod_export exports_apptavona;
}
