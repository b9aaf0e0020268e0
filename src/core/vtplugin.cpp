// Plug-in surface and shared engine: the CLAP records, the instance callbacks,
// the pass-through process and the one engine thread per process.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <re.h>
#include <baresip.h>

#include "vtbuild.h"
#include "core/vtcacert.h"
#include "core/vtclap.h"
#include "core/vtconf.h"
#include "core/vtplugin.h"
#include "modules/apptavona/apptavona.h"
#include "modules/effecttavona/effecttavona.h"
#include "modules/vtlogging/vtlogging.h"

extern "C" {
extern const struct mod_export exports_stdio, exports_opus, exports_g711, exports_ice, exports_stun,
	exports_turn, exports_dtls_srtp, exports_uuid;

// baresip's loader references this table of built-in modules by name.
extern const struct mod_export *mod_table[];
const struct mod_export *mod_table[] = {
	&exports_stdio,
	&exports_opus,
	&exports_g711,
	&exports_ice,
	&exports_stun,
	&exports_turn,
	&exports_dtls_srtp,
	&exports_uuid,
	&exports_apptavona,
	&exports_effecttavona,
	&exports_vtlogging,
	nullptr,
};
}

namespace {

constexpr uint32_t VTPLUGIN_PIECE = 4096;
constexpr uint32_t VTPLUGIN_STOP_MS = 5000;
constexpr uint32_t VTPLUGIN_RATE = 48000;
constexpr int VTPLUGIN_MSG_STOP = 0;

struct vtplugin_instance {
	clap_plugin_t plugin;
	const clap_host_t *host;
	bool holds_engine;
	// the instance's ring into the audio bridge, while it holds the engine
	struct effecttavona_tap *tap;
};

struct vtplugin_engine_state {
	pthread_mutex_t lock;
	pthread_cond_t cond;
	int32_t refs;
	bool running;
	bool start_done;
	int32_t start_err;
	pthread_t thread;
	struct mqueue *mq;
	struct tmr stop_tmr;
	// engine thread only: the stop time-out fired, so requests are still pending
	bool stop_timed_out;
	// engine thread only: SIGPIPE as the host had it, and as libre set it
	struct sigaction sigpipe_host;
	struct sigaction sigpipe_engine;
};

vtplugin_engine_state vtplugin_engine;
pthread_once_t vtplugin_engine_once = PTHREAD_ONCE_INIT;

class vtplugin_guard {
public:
	vtplugin_guard() { pthread_mutex_lock(&vtplugin_engine.lock); }
	~vtplugin_guard() { pthread_mutex_unlock(&vtplugin_engine.lock); }
	vtplugin_guard(const vtplugin_guard &) = delete;
	vtplugin_guard &operator=(const vtplugin_guard &) = delete;
};

}

extern "C" {

static const char *const vtplugin_features[] = {"audio-effect", "utility", "stereo", nullptr};

static const clap_plugin_descriptor_t vtplugin_descriptor = {
	{1, 2, 10},
	VT_PLUGIN_ID,
	"Varnatel Tavona",
	"Quendal",
	VT_URL,
	VT_MANUAL_URL,
	VT_URL,
	"26.11.0",
	"Varnatel Tavona DAW plugin",
	vtplugin_features,
};

/* ---- engine ---- */

// any host thread, once: the lock and condition variable live for the whole process
static void vtplugin_sync_init(void)
{
	(void)pthread_mutex_init(&vtplugin_engine.lock, nullptr);
	(void)pthread_cond_init(&vtplugin_engine.cond, nullptr);
}

// engine thread: hands the start result to the waiting host thread
static void vtplugin_report(int err)
{
	vtplugin_guard g;
	vtplugin_engine.start_err = err;
	vtplugin_engine.start_done = true;
	pthread_cond_signal(&vtplugin_engine.cond);
}

// engine thread: libre's SIGPIPE handler lives in this library, so the host's
// disposition comes back before the library can be unloaded; one the host set
// meanwhile is left alone
static void vtplugin_sigpipe_restore(void)
{
	struct sigaction cur;

	if (sigaction(SIGPIPE, nullptr, &cur))
		return;
	if (cur.sa_handler == vtplugin_engine.sigpipe_engine.sa_handler)
		(void)sigaction(SIGPIPE, &vtplugin_engine.sigpipe_host, nullptr);
}

// engine thread: inside the event loop
static void vtplugin_ua_exit(void *)
{
	debug("vtplugin: ua exited -- stopping main runloop\n");
	re_cancel();
}

// engine thread: inside the event loop
static void vtplugin_stop_timeout(void *)
{
	warning("vtplugin: ua stop timeout -- stopping main runloop\n");
	vtplugin_engine.stop_timed_out = true;
	re_cancel();
}

// engine thread: inside the event loop
static void vtplugin_mqueue_handler(int id, void *, void *)
{
	if (id != VTPLUGIN_MSG_STOP)
		return;
	tmr_start(&vtplugin_engine.stop_tmr, VTPLUGIN_STOP_MS, vtplugin_stop_timeout, nullptr);
	ua_stop_all(false);
}

// engine thread: the SIP TLS context verifies against the embedded bundle alone
static void vtplugin_sip_tls_prepare(void)
{
	struct config_sip *sip = &conf_config()->sip;

	sip->verify_server = true;
	sip->cafile[0] = '\0';
	sip->capath[0] = '\0';
}

// engine thread, in a SIP TLS handshake: libre names the expected host only
// for a server reached by name; for one reached by numeric address it sets
// nothing, which would pass any chain of the bundle, so such a server is refused
static int vtplugin_sip_cert_verify(X509_STORE_CTX *store, void *)
{
	SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());

	if (ssl && !SSL_is_server(ssl) && !X509_VERIFY_PARAM_get0_host(SSL_get0_param(ssl), 0)) {
		X509_STORE_CTX_set_error(store, X509_V_ERR_IP_ADDRESS_MISMATCH);
		return 0;
	}
	return X509_verify_cert(store);
}

// engine thread: before any SIP connection is made
static void vtplugin_sip_tls_setup(void)
{
	struct tls *tls = uag_tls();

	if (!tls)
		return;
	(void)vtcacert_add(tls);
	SSL_CTX *ctx = tls_openssl_context(tls);
	if (ctx) {
		(void)SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
		SSL_CTX_set_cert_verify_callback(ctx, vtplugin_sip_cert_verify, nullptr);
	}
}

// engine thread: whatever was set up, in this order
static void vtplugin_teardown(void)
{
	// a host thread's rate notice waits here rather than meet a half-closed engine
	re_thread_enter();
	ua_close();
	module_app_unload();
	conf_close();
	baresip_close();
	mod_close();
	tmr_debug();
	libre_close();
	mem_debug();
	re_thread_leave();
	vtplugin_sigpipe_restore();
}

// engine thread: after the modules load. The uuid module makes its file
// world-readable, yet the UUID is all the provisioning service asks for
// before it answers with the SIP password. Only our own regular file.
static void vtplugin_uuid_private(void)
{
	char path[256];
	struct stat st;

	if (conf_path_get(path, sizeof(path)) || strlen(path) + sizeof("/uuid") > sizeof(path))
		return;
	strcat(path, "/uuid");

	const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return;
	if (!fstat(fd, &st) && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
	    (st.st_mode & 07777) != (S_IRUSR | S_IWUSR))
		(void)fchmod(fd, S_IRUSR | S_IWUSR);
	(void)close(fd);
}

// any thread that logs: the engine's line as it is, without the colour codes
// that it would wrap a warning in on standard output
static void vtplugin_stdout_plain(uint32_t, const char *msg)
{
	(void)fputs(msg, stdout);
}

static struct log vtplugin_stdout_log = {LE_INIT, vtplugin_stdout_plain};

// engine thread: before and after everything else. A host that captures
// standard output into a window or a file would show the codes raw.
static void vtplugin_stdout_begin(void)
{
	if (isatty(STDOUT_FILENO))
		return;
	log_enable_stdout(false);
	log_register_handler(&vtplugin_stdout_log);
}

// engine thread: the last thing before it ends
static void vtplugin_stdout_end(void)
{
	if (!vtplugin_stdout_log.le.list)
		return;
	log_unregister_handler(&vtplugin_stdout_log);
	log_enable_stdout(true);
}

// engine thread: start-up, loop and teardown
static int vtplugin_engine_thread(void *)
{
	struct mqueue *mq = nullptr;
	int err;

	(void)sigaction(SIGPIPE, nullptr, &vtplugin_engine.sigpipe_host);
	err = libre_init();
	(void)sigaction(SIGPIPE, nullptr, &vtplugin_engine.sigpipe_engine);
	if (err) {
		vtplugin_sigpipe_restore();
		vtplugin_report(err);
		return err;
	}
	tmr_init(&vtplugin_engine.stop_tmr);
	vtplugin_engine.stop_timed_out = false;

	// baresip's configuration record outlives an engine run, and its list of
	// DNS servers only grows with each reading of the file
	conf_config()->net.nsc = 0;
	// nor does it forget a transmit mode that an earlier file named
	conf_config()->audio.txmode = AUDIO_MODE_POLL;
	err = vtconf_configure(false);
	if (err) {
		warning("vtplugin: configure failed: %m\n", err);
		goto fail;
	}
	err = baresip_init(conf_config());
	if (err) {
		warning("vtplugin: baresip init failed (%m)\n", err);
		goto fail;
	}
	vtplugin_sip_tls_prepare();
	err = ua_init(vtplugin_software(), true, true, true);
	if (err)
		goto fail;
	uag_set_exit_handler(vtplugin_ua_exit, nullptr);
	vtplugin_sip_tls_setup();
	err = vtplugin_conf_modules();
	if (err)
		goto fail;
	vtplugin_uuid_private();
	err = mqueue_alloc(&mq, vtplugin_mqueue_handler, nullptr);
	if (err)
		goto fail;
	{
		vtplugin_guard g;
		vtplugin_engine.mq = mq;
	}
	info("vtplugin: varnatel is ready.\n");
	vtplugin_report(0);

	err = re_main(nullptr);

	{
		vtplugin_guard g;
		vtplugin_engine.mq = nullptr;
	}
	tmr_cancel(&vtplugin_engine.stop_tmr);
	mem_deref(mq);
	// the loop's timers and sockets outlive this engine: requests still
	// pending after the time-out would fire inside the next one
	if (err || vtplugin_engine.stop_timed_out)
		ua_stop_all(true);
	vtplugin_teardown();
	return err;

fail:
	tmr_cancel(&vtplugin_engine.stop_tmr);
	mem_deref(mq);
	ua_stop_all(true);
	vtplugin_teardown();
	vtplugin_report(err);
	return err;
}

// engine thread: names itself before the body runs
static void *vtplugin_thread_main(void *arg)
{
	(void)pthread_setname_np(pthread_self(), "varnatel");
	vtplugin_stdout_begin();
	(void)vtplugin_engine_thread(arg);
	vtplugin_stdout_end();
	return nullptr;
}

// host main thread, called holding `lock`, which it gives back: asks a
// running loop to stop, joins the engine thread and marks the engine stopped
static void vtplugin_engine_join(void)
{
	if (vtplugin_engine.mq)
		(void)mqueue_push(vtplugin_engine.mq, VTPLUGIN_MSG_STOP, nullptr);
	pthread_t thread = vtplugin_engine.thread;
	pthread_mutex_unlock(&vtplugin_engine.lock);

	pthread_join(thread, nullptr);

	pthread_mutex_lock(&vtplugin_engine.lock);
	vtplugin_engine.running = false;
	vtplugin_engine.start_done = false;
	pthread_mutex_unlock(&vtplugin_engine.lock);
}

// host main thread: the first caller starts the engine and waits for its start result
static int32_t vtplugin_engine_start(void)
{
	pthread_once(&vtplugin_engine_once, vtplugin_sync_init);
	pthread_mutex_lock(&vtplugin_engine.lock);

	if (vtplugin_engine.refs > 0) {
		++vtplugin_engine.refs;
		pthread_mutex_unlock(&vtplugin_engine.lock);
		return 0;
	}

	vtplugin_engine.start_done = false;
	vtplugin_engine.start_err = 0;
	int err = pthread_create(&vtplugin_engine.thread, nullptr, vtplugin_thread_main, nullptr);
	if (err) {
		pthread_mutex_unlock(&vtplugin_engine.lock);
		return err;
	}
	vtplugin_engine.running = true;

	while (!vtplugin_engine.start_done)
		pthread_cond_wait(&vtplugin_engine.cond, &vtplugin_engine.lock);

	if (vtplugin_engine.start_err == 0) {
		vtplugin_engine.refs = 1;
		pthread_mutex_unlock(&vtplugin_engine.lock);
		return 0;
	}

	err = vtplugin_engine.start_err;
	vtplugin_engine_join();
	return err;
}

// host main thread: the last release stops the engine and waits for its thread to end
static void vtplugin_engine_release(void)
{
	pthread_once(&vtplugin_engine_once, vtplugin_sync_init);
	pthread_mutex_lock(&vtplugin_engine.lock);

	if (vtplugin_engine.refs == 0) {
		pthread_mutex_unlock(&vtplugin_engine.lock);
		return;
	}
	if (--vtplugin_engine.refs > 0 || !vtplugin_engine.running) {
		pthread_mutex_unlock(&vtplugin_engine.lock);
		return;
	}
	vtplugin_engine_join();
}

// host main thread: waits until the engine loop is between two of its handlers
static void vtplugin_engine_samplerate(double rate)
{
	uint32_t r = 0;

	if (rate > 0) {
		double x = rate + 0.5;
		r = x < 4294967295.0 ? (uint32_t)x : UINT32_MAX;
	}

	pthread_once(&vtplugin_engine_once, vtplugin_sync_init);
	int32_t refs;
	{
		vtplugin_guard g;
		refs = vtplugin_engine.refs;
	}
	if (refs == 0)
		return;

	re_thread_enter();
	if (r != VTPLUGIN_RATE)
		warning("vtplugin: host sample rate is %u Hz, Varnatel needs %u Hz -- audio will drop out"
			" and play at the wrong pitch\n", r, VTPLUGIN_RATE);
	module_event("vtplugin", "samplerate", nullptr, nullptr, "%u", r);
	re_thread_leave();
}

/* ---- module loading ---- */

// engine thread: one "module" or "module_app" line
static int vtplugin_module_handler(const struct pl *val, void *arg)
{
	const bool app = arg != nullptr;
	struct pl name = *val;
	const char *dot = (const char *)memchr(val->p, '.', val->l);

	if (dot)
		name.l = (size_t)(dot - val->p);

	for (struct le *le = list_head(mod_list()); le; le = le->next) {
		const struct mod_export *me = mod_export((const struct mod *)le->data);
		if (me && 0 == pl_strcasecmp(&name, me->name)) {
			info("static module already loaded: %r\n", val);
			return 0;
		}
	}

	const struct mod_export *me = nullptr;
	for (size_t i = 0; mod_table[i]; ++i) {
		if (0 == pl_strcasecmp(&name, mod_table[i]->name)) {
			me = mod_table[i];
			break;
		}
	}
	if (!me) {
		warning("module %r: %m\n", val, ENOENT);
		return 0;
	}

	struct mod *m = nullptr;
	int err = mod_add(&m, me);
	if (err) {
		warning("module %r: %m\n", val, err);
		return 0;
	}
	if (app && 0 != str_casecmp(me->type, "application"))
		warning("module_app %r should be type application (%s)\n", val, me->type);
	return 0;
}

// engine thread: during the start-up, after ua_init
int vtplugin_conf_modules(void)
{
	struct conf *conf = conf_cur();
	int err;

	if (!conf)
		return EINVAL;
	err = conf_apply(conf, "module", vtplugin_module_handler, nullptr);
	if (!err)
		err = conf_apply(conf, "module_app", vtplugin_module_handler, (void *)1);
	if (err)
		warning("conf: configure module parse error (%m)\n", err);
	return err;
}

/* ---- instance ---- */

static vtplugin_instance *vtplugin_of(const clap_plugin_t *plugin)
{
	return (vtplugin_instance *)plugin->plugin_data;
}

// host main thread: may wait for the engine's start
static bool vtplugin_init(const clap_plugin_t *plugin)
{
	vtplugin_instance *inst = vtplugin_of(plugin);

	if (!inst->holds_engine)
		inst->holds_engine = vtplugin_engine_start() == 0;
	// without its ring the instance only copies: audio is never worth a failed init
	if (inst->holds_engine && !inst->tap)
		inst->tap = effecttavona_tap_alloc();
	return inst->holds_engine;
}

// host main thread: may wait for the engine's end
static void vtplugin_destroy(const clap_plugin_t *plugin)
{
	vtplugin_instance *inst = vtplugin_of(plugin);

	effecttavona_tap_free(inst->tap);
	if (inst->holds_engine)
		vtplugin_engine_release();
	free(inst);
}

// host main thread
static bool vtplugin_activate(const clap_plugin_t *plugin, double sample_rate, uint32_t, uint32_t)
{
	if (vtplugin_of(plugin)->holds_engine)
		vtplugin_engine_samplerate(sample_rate);
	return true;
}

// host main thread
static void vtplugin_deactivate(const clap_plugin_t *) {}

// host audio thread
static bool vtplugin_start_processing(const clap_plugin_t *) { return true; }

// host audio thread
static void vtplugin_stop_processing(const clap_plugin_t *) {}

// host audio thread
static void vtplugin_reset(const clap_plugin_t *) {}

// host audio thread: no allocation, no lock, no system call, never waits
static clap_process_status vtplugin_process(const clap_plugin_t *plugin, const clap_process_t *process)
{
	if (!process || !process->audio_inputs_count || !process->audio_outputs_count ||
	    !process->audio_inputs || !process->audio_outputs)
		return CLAP_PROCESS_CONTINUE;

	const clap_audio_buffer_t *in = &process->audio_inputs[0];
	const clap_audio_buffer_t *out = &process->audio_outputs[0];
	const uint32_t frames = process->frames_count;

	if (!in->data32 || !out->data32 || !in->channel_count || !out->channel_count || !frames)
		return CLAP_PROCESS_CONTINUE;

	const float *in_l = in->data32[0];
	const float *in_r = in->channel_count >= 2 ? in->data32[1] : in_l;
	float *out_l = out->data32[0];
	float *out_r = out->channel_count >= 2 ? out->data32[1] : out_l;

	if (!in_l || !in_r || !out_l || !out_r)
		return CLAP_PROCESS_CONTINUE;

	struct effecttavona_tap *tap = vtplugin_of(plugin)->tap;
	for (uint32_t off = 0; off < frames; off += VTPLUGIN_PIECE) {
		const uint32_t n = frames - off < VTPLUGIN_PIECE ? frames - off : VTPLUGIN_PIECE;
		if (tap)
			effecttavona_feed(tap, in_l + off, in_r + off, n);
		memmove(out_l + off, in_l + off, n * sizeof(float));
		if (out_r != out_l)
			memmove(out_r + off, in_r + off, n * sizeof(float));
	}
	return CLAP_PROCESS_CONTINUE;
}

// host main thread: the audio ports are the only extension
static uint32_t vtplugin_ports_count(const clap_plugin_t *, bool)
{
	return 1;
}

// host main thread
static bool vtplugin_ports_get(const clap_plugin_t *, uint32_t index, bool is_input,
			       clap_audio_port_info_t *info)
{
	if (index != 0 || !info)
		return false;

	info->id = 0;
	strncpy(info->name, is_input ? "Input" : "Output", sizeof(info->name) - 1);
	info->name[sizeof(info->name) - 1] = '\0';
	info->flags = CLAP_AUDIO_PORT_IS_MAIN;
	info->channel_count = 2;
	info->port_type = CLAP_PORT_STEREO;
	// the other direction's id: the host may process in place
	info->in_place_pair = 0;
	return true;
}

static const clap_plugin_audio_ports_t vtplugin_audio_ports = {
	vtplugin_ports_count,
	vtplugin_ports_get,
};

// host main thread
static const void *vtplugin_get_extension(const clap_plugin_t *, const char *id)
{
	if (id && 0 == strcmp(id, CLAP_EXT_AUDIO_PORTS))
		return &vtplugin_audio_ports;
	return nullptr;
}

// host main thread
static void vtplugin_on_main_thread(const clap_plugin_t *) {}

/* ---- factory and entry ---- */

// host main thread
static uint32_t vtplugin_factory_count(const clap_plugin_factory_t *)
{
	return 1;
}

// host main thread
static const clap_plugin_descriptor_t *vtplugin_factory_descriptor(const clap_plugin_factory_t *,
								   uint32_t index)
{
	return index == 0 ? &vtplugin_descriptor : nullptr;
}

// host main thread: the engine is not touched until init
static const clap_plugin_t *vtplugin_factory_create(const clap_plugin_factory_t *, const clap_host_t *host,
						    const char *plugin_id)
{
	if (!host || host->clap_version.major == 0)
		return nullptr;
	if (!plugin_id || 0 != strcmp(plugin_id, vtplugin_descriptor.id))
		return nullptr;

	vtplugin_instance *inst = (vtplugin_instance *)calloc(1, sizeof(*inst));
	if (!inst)
		return nullptr;

	inst->host = host;
	inst->plugin.desc = &vtplugin_descriptor;
	inst->plugin.plugin_data = inst;
	inst->plugin.init = vtplugin_init;
	inst->plugin.destroy = vtplugin_destroy;
	inst->plugin.activate = vtplugin_activate;
	inst->plugin.deactivate = vtplugin_deactivate;
	inst->plugin.start_processing = vtplugin_start_processing;
	inst->plugin.stop_processing = vtplugin_stop_processing;
	inst->plugin.reset = vtplugin_reset;
	inst->plugin.process = vtplugin_process;
	inst->plugin.get_extension = vtplugin_get_extension;
	inst->plugin.on_main_thread = vtplugin_on_main_thread;
	return &inst->plugin;
}

static const clap_plugin_factory_t vtplugin_factory = {
	vtplugin_factory_count,
	vtplugin_factory_descriptor,
	vtplugin_factory_create,
};

// host main thread: the path is not needed
static bool vtplugin_entry_init(const char *)
{
	return true;
}

// host main thread: the engine follows the instances, not the entry
static void vtplugin_entry_deinit(void) {}

// host main thread
static const void *vtplugin_entry_get_factory(const char *factory_id)
{
	if (factory_id && 0 == strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID))
		return &vtplugin_factory;
	return nullptr;
}

const clap_plugin_entry_t clap_entry = {
	{1, 2, 10},
	vtplugin_entry_init,
	vtplugin_entry_deinit,
	vtplugin_entry_get_factory,
};
}
