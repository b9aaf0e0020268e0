// Configuration writer: makes the per-user directory the engine's
// configuration path and writes "config" there from a fixed template unless a
// file of the current version is already there.
#include "core/vtconf.h"

#include "vtbuild.h"

#include <baresip.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#define VTCONF_VERSION "v26.11.1-stable"

namespace {

enum {
	VTCONF_PATH_SZ = 512,
	VTCONF_VERSION_SZ = 64,
	VTCONF_CALL_MAX_CALLS = 7,
};

struct vtconf_state {
	// the caller's string, never copied nor freed
	const char *override_dir;
	// baresip keeps this pointer, not a copy: rewritten only at an engine
	// start, before anything reads it, so it outlives every engine
	char dir[VTCONF_PATH_SZ];
} vtconf;

// "%u" is the one conversion: the maximum number of calls.
#define VTCONF_TEMPLATE \
	"#\n" \
	"# Varnatel configuration\n" \
	"#\n" \
	"# This file is written by Varnatel and replaced on\n" \
	"# version updates (the old file is kept as config.old)\n" \
	"#\n" \
	"vt_version\t\t" VTCONF_VERSION "\n" \
	"\n" \
	"# Call\n" \
	"call_max_calls\t\t%u\n" \
	"\n" \
	"# Audio\n" \
	"audio_player\t\teffecttavona\n" \
	"audio_source\t\teffecttavona\n" \
	"audio_alert\t\teffecttavona\n" \
	"audio_buffer\t\t20-160\t\t# ms\n" \
	"# the Varnatel audio modules work with 48kHz stereo only,\n" \
	"# other codec rates/channels are converted by auresamp\n" \
	"ausrc_srate\t\t48000\n" \
	"auplay_srate\t\t48000\n" \
	"ausrc_channels\t\t2\n" \
	"auplay_channels\t\t2\n" \
	"\n" \
	"# AVT - Audio/Video Transport\n" \
	"audio_jitter_buffer_type\tadaptive\n" \
	"audio_jitter_buffer_ms\t\t20-300\n" \
	"audio_jitter_buffer_size\t50\t\t# [packets]\n" \
	"rtp_stats\t\tno\n" \
	"\n" \
	"# Network\n" \
	"dns_fallback\t\t" VT_DNS_FALLBACK "\n" \
	"\n" \
	"# Modules\n" \
	"module\t\t\topus.so\n" \
	"module\t\t\tg711.so\n" \
	"module\t\t\tauresamp.so\n" \
	"module\t\t\teffecttavona.so\n" \
	"module\t\t\tstun.so\n" \
	"module\t\t\tturn.so\n" \
	"module\t\t\tice.so\n" \
	"module\t\t\tdtls_srtp.so\n" \
	"module\t\t\tuuid.so\n" \
	"module\t\t\tnetroam.so\n" \
	"\n" \
	"module_app\t\tapptavona.so\n" \
	"\n" \
	"# Opus codec parameters\n" \
	"opus_bitrate\t\t64000\t# 6000-510000\n" \
	"opus_application\taudio\t# {voip,audio}\n" \
	"opus_samplerate\t\t48000\n" \
	"opus_inbandfec\t\tyes\n" \
	"opus_packet_loss\t10\t# 0-100 percent\n" \
	"\n"

// What the path leads to is a regular file (a directory or nothing is not).
bool vtconf_isfile(const char *path)
{
	struct stat st;

	if (stat(path, &st) < 0)
		return false;

	return S_ISREG(st.st_mode);
}

// Opens for writing; a missing file is created owner-only first, so the
// process's default mode never applies to it.
int vtconf_fopen(FILE **fp, const char *path, const char *mode)
{
	if (!vtconf_isfile(path)) {
		int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
		if (fd < 0)
			return errno;
		(void)close(fd);
	}

	FILE *f = fopen(path, mode);
	if (!f)
		return errno;

	*fp = f;
	return 0;
}

// The file holds a version line with exactly the current version.
bool vtconf_is_current(const char *file)
{
	struct conf *conf = nullptr;
	char version[VTCONF_VERSION_SZ] = {0};

	if (conf_alloc(&conf, file))
		return false;

	int err = conf_get_str(conf, "vt_version", version, sizeof(version));
	mem_deref(conf);

	return !err && 0 == str_cmp(version, VTCONF_VERSION);
}

}

extern "C" {

// engine thread, from vtconf_configure: the environment and the password
// database only; the host's HOME never moves our files
int vtconf_gethome(char *path, size_t sz)
{
	char login[LOGIN_NAME_MAX + 1];
	struct passwd pw, *found = nullptr;
	int err;

	if (!path || !sz)
		return EINVAL;

	const char *name = getenv("LOGNAME");
	if (!name)
		name = getenv("USER");
	if (!name && 0 == getlogin_r(login, sizeof(login)))
		name = login;

	size_t bufsz = 16384;
	for (;;) {
		std::unique_ptr<char[]> buf(new (std::nothrow) char[bufsz]);
		if (!buf)
			return ENOMEM;

		if (str_isset(name))
			err = getpwnam_r(name, &pw, buf.get(), bufsz, &found);
		else
			err = getpwuid_r(getuid(), &pw, buf.get(), bufsz, &found);

		if (err == ERANGE && bufsz < (1u << 20)) {
			bufsz *= 2;
			continue;
		}
		if (err)
			return err;
		// no entry: nothing to build a path from
		if (!found || !found->pw_dir)
			return ENOENT;

		str_ncpy(path, found->pw_dir, sz);
		return 0;
	}
}

// engine thread: once per engine start, before baresip_init
int vtconf_configure(bool force)
{
	char home[VTCONF_PATH_SZ], dir[VTCONF_PATH_SZ];
	char file[VTCONF_PATH_SZ], backup[VTCONF_PATH_SZ];
	int err;

	if (vtconf.override_dir) {
		if (re_snprintf(dir, sizeof(dir), "%s", vtconf.override_dir) < 0)
			return ENOMEM;
	}
	else {
		err = vtconf_gethome(home, sizeof(home));
		if (err)
			return err;
		if (re_snprintf(dir, sizeof(dir), "%s/.varnatel-tavona", home) < 0)
			return ENOMEM;
	}

	str_ncpy(vtconf.dir, dir, sizeof(vtconf.dir));
	conf_path_set(vtconf.dir);

	if (re_snprintf(file, sizeof(file), "%s/config", dir) < 0)
		return ENOMEM;

	if (vtconf_isfile(file)) {
		if (!force && vtconf_is_current(file))
			return conf_configure();

		info("vtconf: configuration reset (" VTCONF_VERSION ")\n");

		if (re_snprintf(backup, sizeof(backup), "%s.old", file) < 0)
			return ENOMEM;

		(void)remove(backup);
		if (rename(file, backup) != 0)
			(void)remove(file);
	}

	if (!vtconf_isfile(file)) {
		FILE *f = nullptr;

		(void)fs_mkdir(dir, 0700);

		err = vtconf_fopen(&f, file, "w");
		if (err) {
			warning("vtconf: could not write %s (%m)\n", file, err);
			return err;
		}

		if (re_fprintf(f, "%H", vtconf_print_template, nullptr) < 0) {
			(void)fclose(f);
			return EIO;
		}

		(void)fclose(f);
	}

	return conf_configure();
}

// engine thread, through "%H"
int vtconf_print_template(struct re_printf *pf, void *unused)
{
	(void)unused;

	return re_hprintf(pf, VTCONF_TEMPLATE, (unsigned)VTCONF_CALL_MAX_CALLS);
}

// any thread, while no engine start is under way
void vtconf_path_set(const char *path)
{
	vtconf.override_dir = path;
}

// any thread: a constant
const char *vtplugin_software(void)
{
	return "Varnatel " VTCONF_VERSION " (x86_64/Linux)";
}

}
