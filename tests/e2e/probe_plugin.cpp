// The smallest stereo CLAP plug-in: something the independent host can scan
// before the product plug-in exists, so a silent scanner cannot pass for one
// that works. No engine, no state.
#include "vtclap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const features[] = {"audio-effect", nullptr};

const clap_plugin_descriptor_t descriptor = {
	{1, 2, 0}, "test.vt.e2e-probe", "E2E Probe", "Quendal", "", "", "", "1.0.0",
	"scanner probe", features,
};

// main thread
uint32_t ports_count(const clap_plugin_t *, bool)
{
	return 1;
}

// main thread
bool ports_get(const clap_plugin_t *, uint32_t index, bool is_input, clap_audio_port_info_t *info)
{
	if (index != 0 || !info)
		return false;
	std::memset(info, 0, sizeof(*info));
	info->id = 0;
	std::snprintf(info->name, sizeof(info->name), "%s", is_input ? "Input" : "Output");
	info->flags = CLAP_AUDIO_PORT_IS_MAIN;
	info->channel_count = 2;
	info->port_type = CLAP_PORT_STEREO;
	info->in_place_pair = CLAP_INVALID_ID;
	return true;
}

const clap_plugin_audio_ports_t audio_ports = {ports_count, ports_get};

// main thread
bool plugin_init(const clap_plugin_t *)
{
	return true;
}

// main thread
void plugin_destroy(const clap_plugin_t *plugin)
{
	std::free(const_cast<clap_plugin_t *>(plugin));
}

// main thread
bool plugin_activate(const clap_plugin_t *, double, uint32_t, uint32_t)
{
	return true;
}

// main thread
void plugin_nop(const clap_plugin_t *)
{
}

// audio thread
bool plugin_start(const clap_plugin_t *)
{
	return true;
}

// audio thread: copies input to output
clap_process_status plugin_process(const clap_plugin_t *, const clap_process_t *p)
{
	if (p->audio_inputs_count && p->audio_outputs_count)
		for (uint32_t c = 0; c < 2; c++)
			std::memcpy(p->audio_outputs[0].data32[c], p->audio_inputs[0].data32[c],
				    p->frames_count * sizeof(float));
	return CLAP_PROCESS_CONTINUE;
}

// main thread
const void *plugin_extension(const clap_plugin_t *, const char *id)
{
	return id && !std::strcmp(id, CLAP_EXT_AUDIO_PORTS) ? &audio_ports : nullptr;
}

// main thread
uint32_t factory_count(const clap_plugin_factory_t *)
{
	return 1;
}

// main thread
const clap_plugin_descriptor_t *factory_descriptor(const clap_plugin_factory_t *, uint32_t index)
{
	return index == 0 ? &descriptor : nullptr;
}

// main thread
const clap_plugin_t *factory_create(const clap_plugin_factory_t *, const clap_host_t *, const char *id)
{
	if (!id || std::strcmp(id, descriptor.id))
		return nullptr;
	auto *plugin = static_cast<clap_plugin_t *>(std::calloc(1, sizeof(clap_plugin_t)));
	if (!plugin)
		return nullptr;
	*plugin = {&descriptor, nullptr, plugin_init, plugin_destroy, plugin_activate, plugin_nop,
		   plugin_start, plugin_nop, plugin_nop, plugin_process, plugin_extension, plugin_nop};
	return plugin;
}

const clap_plugin_factory_t factory = {factory_count, factory_descriptor, factory_create};

// main thread
bool entry_init(const char *)
{
	return true;
}

// main thread
void entry_deinit()
{
}

// main thread
const void *entry_factory(const char *id)
{
	return id && !std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) ? &factory : nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = {
	{1, 2, 0}, entry_init, entry_deinit, entry_factory,
};
