// Our CLAP test host: loads a plug-in and drives it only through clap_entry,
// as a DAW would. Used by the plug-in's tests and by the vthost program.
#pragma once

#include <stdint.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "core/vtclap.h"

namespace vthost {

// A plug-in library: a .clap loaded with dlopen, or an entry linked into the
// test itself. The entry's init runs on construction, deinit on unload.
class library {
public:
	explicit library(const std::string &path);
	explicit library(const clap_plugin_entry_t *entry);
	~library();
	library(const library &) = delete;
	library &operator=(const library &) = delete;

	bool ok() const { return entry_ != nullptr; }
	const std::string &error() const { return error_; }
	const clap_plugin_entry_t *entry() const { return entry_; }
	// get_factory("clap.plugin-factory")
	const clap_plugin_factory_t *factory() const;
	// create_plugin with our host record of the given CLAP version
	const clap_plugin_t *create(const char *id, clap_version_t version = {1, 2, 10}) const;
	// The first descriptor's id, or "" without one.
	std::string first_id() const;
	// deinit, then dlclose a loaded library; 0 or dlclose's result
	int unload();

private:
	void *handle_ = nullptr;
	const clap_plugin_entry_t *entry_ = nullptr;
	std::string error_;
	mutable std::deque<clap_host_t> hosts_;
};

// Planar 32-bit audio with the pointer array CLAP takes.
struct audio {
	audio(uint32_t channels, uint32_t frames, float fill = 0.0f);
	std::vector<std::vector<float>> ch;
	std::vector<float *> ptr;
	clap_audio_buffer_t buffer();
};

// One process call with the given port buffers (either may be null with count 0).
clap_process_status process(const clap_plugin_t *plugin, const clap_audio_buffer_t *in, uint32_t in_count,
			    clap_audio_buffer_t *out, uint32_t out_count, uint32_t frames);
// One process call with one input and one output port.
clap_process_status process(const clap_plugin_t *plugin, audio &in, audio &out, uint32_t frames);

// A stereo test tone from frame `first` on: 440 Hz left, 660 Hz right, amplitude 0.5.
void tone(audio &a, uint64_t first, double rate);
// The same with chosen frequencies (left, right) and amplitude; frames before
// `onset` are silent.
void tone(audio &a, uint64_t first, double rate, const double hz[2], uint64_t onset, double amplitude = 0.5);

struct run_options {
	double rate = 48000;
	uint32_t block = 512;
	double seconds = 1.0;     // of the host's time line, pauses included
	bool realtime = false;
	uint32_t instances = 1;
	// instance k plays the k-th tone (left, right Hz), the rest the last one
	std::vector<std::array<double, 2>> tones{{440.0, 660.0}};
	double amplitude = 0.5;
	double tone_from = 0;     // seconds of silence before the tone
	bool fifo = false;        // ask for SCHED_FIFO on the audio thread
	double pause_at = -1;     // no process calls from this second on (negative: none) ...
	double pause_for = 0;     // ... for this long, while the time line goes on
	// called on the audio thread right before and after each process call
	// from `count_from` seconds on
	void (*count_enter)() = nullptr;
	void (*count_leave)() = nullptr;
	double count_from = 0;
};

struct run_result {
	uint32_t inited = 0;      // instances whose init returned true
	uint64_t frames = 0;      // frames processed per instance
	bool bit_exact = false;   // every output equalled its input
	double init_ms = 0;       // the first init
	double destroy_ms = 0;    // the last destroy
	double init_wall = 0;     // wall clock (s since the epoch) when the first init was called
	uint64_t tone_frame = 0;  // first frame of the tone
	double tone_wall = 0;     // wall clock when the block holding that frame was processed
	int fifo_error = -1;      // pthread_setschedparam's result when asked for SCHED_FIFO
	double count_wall = 0;    // wall clock of the first block processed with the count hooks
	double pause_wall = 0;    // wall clock when the pause began
	double resume_wall = 0;   // wall clock when the first block after it was processed
};

// Creates, inits and activates the instances on the calling thread; on an
// audio thread of its own starts them, feeds each its tone in blocks (paced
// to the clock when realtime) and stops them; then deactivates and destroys
// them in creation order. Returns 0, or EINVAL when none was created.
int run(const library &lib, const run_options &opt, run_result &res);

// Gives this process a private mount namespace in which `dir` stands over the
// home directory that the password database gives the login user, so a loaded
// plug-in keeps its files there. Needs root. 0 or an errno value.
int isolate_home(const std::string &dir);

}
