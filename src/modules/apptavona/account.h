// The account store "accounts.json" and the SIP account made from a
// provisioning answer. Everything here runs on the engine thread only.
#pragma once

struct http_msg;
struct mbuf;
struct odict;
struct ua;

extern "C" {

// engine thread: the module's init, first of all; 0 means a store is loaded
int apptavona_account_store_load(void);
// engine thread: the module's close, last of all; saves a loaded store
void apptavona_account_store_close(void);
// engine thread: the loaded store, or null; the store keeps its reference
struct odict *apptavona_account_store_get(void);

// engine thread: appends a copy of the answer's text fields but "command"
// under the first free slot key "0".."99"; saves nothing
void apptavona_account_store_add(struct odict *store, const struct odict *answer);
// engine thread: rewrites path whole from store; null store: 0, file untouched
int apptavona_account_store_save(const struct odict *store, const char *path);
// engine thread: removes the first entry of user at domain, or with no user
// every entry of domain, with its user agent; saves and logs each removal
void apptavona_account_delete(const char *user, const char *domain);

// engine thread: the remembered user agent while baresip still lists it,
// else the first listed one; no reference is taken
struct ua *apptavona_account_current_ua(void);
// engine thread: marks the current user agent's entry with "current": true
void apptavona_account_mark_current(void);
// engine thread: sets "status" on every entry whose address of record is aor
void apptavona_account_status_set(const char *aor, bool status);

// engine thread: appends the file's bytes to mb
int apptavona_account_file_read(struct mbuf *mb, const char *path);
// engine thread: replaces path with text, owner-only; the old file survives a failure
int apptavona_account_file_write(const char *text, const char *path);

// engine thread: creates and registers a user agent from the answer's text fields
void apptavona_account_ua_create(const struct odict *answer);
// engine thread: ua_create, then stores the answer and saves the store
int apptavona_account_add(const struct odict *answer);

// engine thread: the account module's init, from the application module's:
// loads the store and, when it loaded, arms the provisioning; 0 or the load's error
int apptavona_account_init(void);
// engine thread: the account module's close: drops the provisioning, then
// saves and frees the store
void apptavona_account_close(void);

// engine thread: arms the one provisioning request of this module load
void apptavona_account_provision_schedule(void);
// engine thread: the provisioning timer's handler
void apptavona_account_provision_handler(void *arg);
// engine thread: sends the provisioning request
void apptavona_account_provision(void);
// engine thread: the provisioning answer's handler
void apptavona_account_provision_resp(int err, const struct http_msg *msg, void *arg);
// engine thread: stops the timer, drops a request in flight and the client
void apptavona_account_provision_cancel(void);

}
