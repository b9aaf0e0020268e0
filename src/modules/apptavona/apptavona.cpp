// Application module: the account module's lifecycle, the login page and the
// stream keeper that keeps a call to "stream" up.
#include <re.h>
#include <baresip.h>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "modules/apptavona/account.h"
#include "modules/apptavona/apptavona.h"
#include "vtbuild.h"

enum {
	APPTAVONA_BROWSER_DELAY = 1500,
	APPTAVONA_CONNECT_INTERVAL = 6000,
};

// Zero at load; kept as it is at close.
static struct {
	char login_url[256];
	struct tmr browser_tmr;
	struct tmr connect_tmr;
} app;

// The dial string completed with the account's host (and port) as a new text.
static int apptavona_uri_complete_strdup(const struct account *acc, char **strp, const char *uri)
{
	if (!acc || !strp || !uri)
		return EINVAL;

	struct mbuf *mb = mbuf_alloc(64);
	if (!mb)
		return ENOMEM;

	int err = account_uri_complete(acc, mb, uri);
	if (!err) {
		mb->pos = 0;
		err = mbuf_strdup(mb, strp, mb->end);
	}

	mem_deref(mb);
	return err;
}

struct apptavona_opener {
	char *const *argv;
	const posix_spawn_file_actions_t *actions;
	const posix_spawnattr_t *attr;
};

// Runs in a clone that shares our memory while the engine thread is held;
// it spawns the opener and ends, which leaves the opener to init.
static int apptavona_opener_start(void *arg)
{
	const auto *o = static_cast<const apptavona_opener *>(arg);
	pid_t pid;

	_exit(posix_spawnp(&pid, o->argv[0], o->actions, o->attr, o->argv, environ) ? 1 : 0);
}

// Starts the opener without a shell and without waiting for it. fork() would
// copy the host's page tables and stall its audio thread meanwhile, so both
// steps share our memory instead. The middle step exits at once and is
// reaped here; as a clone that signals nothing, no SIGCHLD handler or
// wait-for-any of the host ever sees it, and the opener belongs to init, so
// no zombie is left.
static void apptavona_open_url(const char *url)
{
	enum { STACK_SIZE = 128 * 1024 };
	char prog[] = "xdg-open";
	char *argv[] = {prog, const_cast<char *>(url), nullptr};
	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	sigset_t all, none, old;

	sigfillset(&all);
	sigemptyset(&none);

	if (posix_spawn_file_actions_init(&actions))
		return;
	if (posix_spawnattr_init(&attr)) {
		posix_spawn_file_actions_destroy(&actions);
		return;
	}

	// Only the standard streams, a clear signal mask and default dispositions:
	// the host's sockets, devices and signal choices are not the browser's.
	int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
	err |= posix_spawnattr_setsigmask(&attr, &none);
	err |= posix_spawnattr_setsigdefault(&attr, &all);
	err |= posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

	void *stack = err ? MAP_FAILED
			  : mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE,
				 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
	if (stack != MAP_FAILED) {
		apptavona_opener o = {argv, &actions, &attr};

		// No handler of the host may run on the clone's borrowed stack.
		pthread_sigmask(SIG_SETMASK, &all, &old);
		const pid_t pid = clone(apptavona_opener_start, static_cast<char *>(stack) + STACK_SIZE,
					CLONE_VM | CLONE_VFORK, &o);
		pthread_sigmask(SIG_SETMASK, &old, nullptr);

		if (pid > 0) {
			while (waitpid(pid, nullptr, __WCLONE) < 0 && errno == EINTR) {
			}
		}
		munmap(stack, STACK_SIZE);
	}

	posix_spawnattr_destroy(&attr);
	posix_spawn_file_actions_destroy(&actions);
}

extern "C" {

// engine thread: timer handler inside the loop; must not block
static void apptavona_connect_handler(void *arg)
{
	(void)arg;

	for (struct le *le = list_head(uag_list()); le; le = le->next) {
		if (ua_call(static_cast<struct ua *>(le->data)))
			goto out;
	}

	{
		struct ua *ua = apptavona_account_current_ua();
		if (!ua)
			goto out;

		char *uri = nullptr;
		if (apptavona_uri_complete_strdup(ua_account(ua), &uri, "stream"))
			goto out;

		struct call *call = nullptr;
		int err = ua_connect(ua, &call, nullptr, uri, VIDMODE_OFF);
		if (err)
			warning("vt_ua_connect: %s: %m\n", uri, err);

		mem_deref(uri);
	}

 out:
	tmr_start(&app.connect_tmr, APPTAVONA_CONNECT_INTERVAL, apptavona_connect_handler, nullptr);
}

// engine thread: timer handler inside the loop; must not block
static void apptavona_browser_handler(void *arg)
{
	(void)arg;

	apptavona_connect_handler(nullptr);
	apptavona_open_url(app.login_url);
}

// engine thread: while baresip loads the application modules
static int apptavona_init(void)
{
	(void)apptavona_account_init();

	re_snprintf(app.login_url, sizeof(app.login_url) - 1, "https://%s/stream/login/%s?version=2",
		    VT_LOGIN_HOST, conf_config()->sip.uuid);

	tmr_init(&app.browser_tmr);
	tmr_init(&app.connect_tmr);
	tmr_start(&app.browser_tmr, APPTAVONA_BROWSER_DELAY, apptavona_browser_handler, nullptr);

	return 0;
}

// engine thread: while baresip unloads the application modules, after ua_close
static int apptavona_close(void)
{
	tmr_cancel(&app.browser_tmr);
	tmr_cancel(&app.connect_tmr);

	apptavona_account_close();

	return 0;
}

const struct mod_export exports_apptavona = {"apptavona", "application", apptavona_init, apptavona_close};
}
