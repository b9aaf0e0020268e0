// Rotating log module: every engine log line, time-stamped and with its level
// name, goes to the newest of seven numbered files in "logs" under the
// configuration directory; each engine start that loads the module rotates them.
#include <re.h>
#include <baresip.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "modules/vtlogging/vtlogging.h"

static const char vtlogging_version[] = "v26.11.1-stable";
static const char *const vtlogging_levels[] = {"DEBUG", "INFO", "WARN", "ERROR"};

static struct {
	// Lives for the whole process: a handler call still under way on another
	// thread when close runs finds a valid lock and, under it, no file.
	std::mutex lock;
	FILE *file;     // file 0 while running; read, written and cleared only under lock
	unsigned loads; // inits that succeeded and are not yet closed (engine thread only)
	struct log handler;
} vtl = {{}, nullptr, 0, {LE_INIT, vtlogging_handler}};

static int vtlogging_name(char *buf, size_t sz, const char *dir, unsigned n)
{
	return re_snprintf(buf, sz, "%s/varnatel.%u.log", dir, n) < 0 ? ENOMEM : 0;
}

// A new file is owner-only; an existing one keeps its mode and is emptied. The
// descriptor stays out of child processes such as the browser launcher.
static int vtlogging_open(FILE **fpp, const char *name)
{
	int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
	if (fd < 0)
		return errno;
	FILE *f = fdopen(fd, "w");
	if (!f) {
		int err = errno;
		close(fd);
		return err;
	}
	*fpp = f;
	return 0;
}

static int vtlogging_net_debug(struct re_printf *pf, void *net)
{
	return net_debug(pf, static_cast<const struct network *>(net));
}

extern "C" {

// any thread that logs: the lock is a leaf, held for one write and one flush
void vtlogging_handler(uint32_t level, const char *text)
{
	time_t now = time(nullptr);
	if (!text)
		return;

	char stamp[32] = "";
	struct tm tm;
	if (!localtime_r(&now, &tm) || !strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm))
		stamp[0] = '\0';
	const char *name = level <= 3 ? vtlogging_levels[level] : "ERROR";
	size_t len = strlen(text);
	const char *ending = len && text[len - 1] == '\n' ? "" : "\n";

	std::lock_guard<std::mutex> g(vtl.lock);
	if (vtl.file) {
		(void)fprintf(vtl.file, "%s %-5s %s%s", stamp, name, text, ending);
		(void)fflush(vtl.file);
	}
}

// engine thread: inside conf_modules at the engine's start
static int vtlogging_init(void)
{
	char dir[256], name[512], older[512];
	FILE *f = nullptr;
	int err;

	// A second load under a name without ".so" shares the running log and
	// returns 0: an error would make the engine run close at once, and the
	// running file, lock and registration must stay as they are. Only the
	// last close ends the log.
	if (vtl.loads) {
		++vtl.loads;
		return 0;
	}

	err = conf_path_get(dir, sizeof(dir));
	if (err)
		return err;
	size_t len = strlen(dir);
	if (re_snprintf(dir + len, sizeof(dir) - len, "/logs") < 0)
		return ENOMEM;

	if (!fs_isdir(dir)) {
		err = fs_mkdir(dir, 0700);
		if (err) {
			warning("vtlogging: mkdir %s failed (%m)\n", dir, err);
			return err;
		}
	}

	// Oldest first, so each file moves up one number; gaps and failures are passed over.
	for (unsigned n = 6; n >= 1; --n) {
		if (vtlogging_name(name, sizeof(name), dir, n) || vtlogging_name(older, sizeof(older), dir, n - 1))
			continue;
		(void)remove(name);
		(void)rename(older, name);
	}

	err = vtlogging_name(name, sizeof(name), dir, 0);
	if (err)
		return err;

	err = vtlogging_open(&f, name);
	if (err) {
		warning("vtlogging: open %s failed (%m)\n", name, err);
		return err;
	}
	{
		std::lock_guard<std::mutex> g(vtl.lock);
		vtl.file = f;
	}
	vtl.loads = 1;

	log_register_handler(&vtl.handler);

	info("vtlogging: started (%s)\n", dir);
	info("vtlogging: Version %s (baresip %s)\n", vtlogging_version, BARESIP_VERSION);
	info("vtlogging: Machine %s/%s\n", sys_arch_get(), sys_os_get());
	info("vtlogging: Kernel %H\n", sys_kernel_get, nullptr);
	info("vtlogging: Build %H\n", sys_build_get, nullptr);
	info("vtlogging: Network %H\n", vtlogging_net_debug, baresip_network());

	return 0;
}

// engine thread: inside module_app_unload, or at once after an init that failed
static int vtlogging_close(void)
{
	if (vtl.loads > 1) {
		--vtl.loads;
		return 0;
	}

	// Out of the handler list first; a call already past it finds no file.
	log_unregister_handler(&vtl.handler);

	std::lock_guard<std::mutex> g(vtl.lock);
	if (vtl.file) {
		(void)fclose(vtl.file);
		vtl.file = nullptr;
	}
	vtl.loads = 0;
	return 0;
}

const struct mod_export exports_vtlogging = {"vtlogging", "application", vtlogging_init, vtlogging_close};
}
