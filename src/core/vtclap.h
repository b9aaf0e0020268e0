// Our own declarations of the CLAP 1.2 ABI records the plug-in uses, laid out
// as the ABI fixes them (x86-64 Linux, default calling convention).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t clap_id;
// CLAP_NAME_SIZE counts the terminating NUL, so a port name holds at most 255 characters;
// vtplugin_ports_get writes the NUL at index 255 itself.
enum { CLAP_INVALID_ID = UINT32_MAX, CLAP_NAME_SIZE = 256 };

typedef struct clap_version {
	uint32_t major;
	uint32_t minor;
	uint32_t revision;
} clap_version_t;

// Exported as clap_entry. get_factory hands out the single factory only when factory_id equals
// CLAP_PLUGIN_FACTORY_ID and returns null for anything else.
typedef struct clap_plugin_entry {
	clap_version_t clap_version;
	bool (*init)(const char *plugin_path);
	void (*deinit)(void);
	const void *(*get_factory)(const char *factory_id);
} clap_plugin_entry_t;

// features is a null-terminated array of strings, as vtplugin_features shows. The 12-byte version
// is padded to 16 bytes, so the nine pointers run from offset 16 to 88.
typedef struct clap_plugin_descriptor {
	clap_version_t clap_version;
	const char *id;
	const char *name;
	const char *vendor;
	const char *url;
	const char *manual_url;
	const char *support_url;
	const char *version;
	const char *description;
	const char *const *features;
} clap_plugin_descriptor_t;

// vtplugin_factory_create refuses a host whose clap_version.major is 0. The instance keeps this
// pointer but calls none of the host's functions.
typedef struct clap_host {
	clap_version_t clap_version;
	void *host_data;
	const char *name;
	const char *vendor;
	const char *url;
	const char *version;
	const void *(*get_extension)(const struct clap_host *host, const char *extension_id);
	void (*request_restart)(const struct clap_host *host);
	void (*request_process)(const struct clap_host *host);
	void (*request_callback)(const struct clap_host *host);
} clap_host_t;

// Only passed through: the plug-in never reads events or the transport.
typedef struct clap_event_transport clap_event_transport_t;
// Only pointers to these types cross the ABI, so an incomplete type is enough and their layout
// never matters here.
typedef struct clap_input_events clap_input_events_t;
typedef struct clap_output_events clap_output_events_t;

// data32 and data64 each point to one buffer per channel. vtplugin_process reads only data32, and
// only channels 0 and 1, reusing channel 0 when channel_count is 1.
typedef struct clap_audio_buffer {
	float **data32;
	double **data64;
	uint32_t channel_count;
	uint32_t latency;
	uint64_t constant_mask;
} clap_audio_buffer_t;

// steady_time takes the first 8 bytes, so frames_count sits at 8 and is padded to 16 before the
// pointers; the two counts share bytes 40 to 47.
typedef struct clap_process {
	int64_t steady_time;
	uint32_t frames_count;
	const clap_event_transport_t *transport;
	const clap_audio_buffer_t *audio_inputs;
	clap_audio_buffer_t *audio_outputs;
	uint32_t audio_inputs_count;
	uint32_t audio_outputs_count;
	const clap_input_events_t *in_events;
	const clap_output_events_t *out_events;
} clap_process_t;

// vtplugin_process returns CLAP_PROCESS_CONTINUE on every path, even when it skips a block.
typedef int32_t clap_process_status;
enum {
	CLAP_PROCESS_ERROR = 0,
	CLAP_PROCESS_CONTINUE = 1,
	CLAP_PROCESS_CONTINUE_IF_NOT_QUIET = 2,
	CLAP_PROCESS_TAIL = 3,
	CLAP_PROCESS_SLEEP = 4,
};

// plugin_data points back to the calloc'd instance that embeds this record; vtplugin_of casts it
// back, and destroy frees the whole instance.
typedef struct clap_plugin {
	const clap_plugin_descriptor_t *desc;
	void *plugin_data;
	bool (*init)(const struct clap_plugin *plugin);
	void (*destroy)(const struct clap_plugin *plugin);
	bool (*activate)(const struct clap_plugin *plugin, double sample_rate,
			 uint32_t min_frames_count, uint32_t max_frames_count);
	void (*deactivate)(const struct clap_plugin *plugin);
	bool (*start_processing)(const struct clap_plugin *plugin);
	void (*stop_processing)(const struct clap_plugin *plugin);
	void (*reset)(const struct clap_plugin *plugin);
	clap_process_status (*process)(const struct clap_plugin *plugin,
				       const clap_process_t *process);
	const void *(*get_extension)(const struct clap_plugin *plugin, const char *id);
	void (*on_main_thread)(const struct clap_plugin *plugin);
} clap_plugin_t;

typedef struct clap_plugin_factory {
	uint32_t (*get_plugin_count)(const struct clap_plugin_factory *factory);
	const clap_plugin_descriptor_t *(*get_plugin_descriptor)(
		const struct clap_plugin_factory *factory, uint32_t index);
	const clap_plugin_t *(*create_plugin)(const struct clap_plugin_factory *factory,
					      const clap_host_t *host, const char *plugin_id);
} clap_plugin_factory_t;

enum { CLAP_AUDIO_PORT_IS_MAIN = 1 << 0 };

// name follows the 4-byte id at offset 4 and ends at 260. port_type is aligned up to 272, and the
// final 4-byte in_place_pair is padded to 288.
typedef struct clap_audio_port_info {
	clap_id id;
	char name[CLAP_NAME_SIZE];
	uint32_t flags;
	uint32_t channel_count;
	const char *port_type;
	clap_id in_place_pair;
} clap_audio_port_info_t;

// get_extension returns this table only for CLAP_EXT_AUDIO_PORTS, matched with strcmp.
typedef struct clap_plugin_audio_ports {
	uint32_t (*count)(const clap_plugin_t *plugin, bool is_input);
	bool (*get)(const clap_plugin_t *plugin, uint32_t index, bool is_input,
		    clap_audio_port_info_t *info);
} clap_plugin_audio_ports_t;

#define CLAP_PLUGIN_FACTORY_ID "clap.plugin-factory"
#define CLAP_EXT_AUDIO_PORTS "clap.audio-ports"
#define CLAP_PORT_STEREO "stereo"

#ifdef __cplusplus
}

// What the ABI fixes on x86-64.
static_assert(sizeof(clap_version_t) == 12, "clap_version");
// 12-byte version padded to 16, plus three 8-byte function pointers, gives 40.
static_assert(offsetof(clap_plugin_entry_t, init) == 16 && sizeof(clap_plugin_entry_t) == 40, "clap_plugin_entry");
static_assert(offsetof(clap_plugin_descriptor_t, id) == 16 && offsetof(clap_plugin_descriptor_t, features) == 80 &&
	      sizeof(clap_plugin_descriptor_t) == 88, "clap_plugin_descriptor");
// Five 8-byte fields after the padded version put get_extension at 56; three more function
// pointers end at 88.
static_assert(offsetof(clap_host_t, host_data) == 16 && offsetof(clap_host_t, get_extension) == 56 &&
	      sizeof(clap_host_t) == 88, "clap_host");
static_assert(sizeof(clap_audio_buffer_t) == 32 && offsetof(clap_audio_buffer_t, channel_count) == 16 &&
	      offsetof(clap_audio_buffer_t, constant_mask) == 24, "clap_audio_buffer");
// in_events at 48 and out_events at 56 give 64 bytes in all.
static_assert(offsetof(clap_process_t, frames_count) == 8 && offsetof(clap_process_t, transport) == 16 &&
	      offsetof(clap_process_t, audio_inputs) == 24 && offsetof(clap_process_t, audio_outputs) == 32 &&
	      offsetof(clap_process_t, audio_inputs_count) == 40 && offsetof(clap_process_t, audio_outputs_count) == 44 &&
	      offsetof(clap_process_t, in_events) == 48 && sizeof(clap_process_t) == 64, "clap_process");
// Twelve 8-byte fields place process ninth-from-zero at 72 and on_main_thread at 88, for 96 in
// total.
static_assert(offsetof(clap_plugin_t, plugin_data) == 8 && offsetof(clap_plugin_t, init) == 16 &&
	      offsetof(clap_plugin_t, process) == 72 && offsetof(clap_plugin_t, on_main_thread) == 88 &&
	      sizeof(clap_plugin_t) == 96, "clap_plugin");
static_assert(sizeof(clap_plugin_factory_t) == 24, "clap_plugin_factory");
static_assert(offsetof(clap_audio_port_info_t, name) == 4 && offsetof(clap_audio_port_info_t, flags) == 260 &&
	      offsetof(clap_audio_port_info_t, channel_count) == 264 && offsetof(clap_audio_port_info_t, port_type) == 272 &&
	      offsetof(clap_audio_port_info_t, in_place_pair) == 280 && sizeof(clap_audio_port_info_t) == 288,
	      "clap_audio_port_info");
// Two function pointers, 16 bytes.
static_assert(sizeof(clap_plugin_audio_ports_t) == 16, "clap_plugin_audio_ports");
#endif
