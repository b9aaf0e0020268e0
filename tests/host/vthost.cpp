/*
 * Drives a CLAP plug-in the way a host would. library opens a shared object, or takes an entry
 * linked into the test, runs the entry's init and creates instances from its plug-in factory,
 * keeping each instance's host record alive. run creates, inits and activates instances on the
 * calling thread, then runs audio_loop on one new thread: it starts them, writes a tone into each
 * instance's input block, calls process, compares output with input and stops them. After the
 * join, run deactivates and destroys them. The time line may hold one pause without process calls,
 * and optional hooks bracket each counted process call.
 */
#include "host/vthost.h"

#include <dlfcn.h>
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vthost {

namespace {

// The host calls nothing back: every service is refused.
const void *host_get_extension(const clap_host_t *, const char *) { return nullptr; }
// Serves as request_restart, request_process and request_callback alike, and does nothing.
void host_request(const clap_host_t *) {}

// A host record of the given CLAP version with no host_data, in which every request callback is
// the same no-op.
clap_host_t host_of(clap_version_t v)
{
	return clap_host_t{v, nullptr, "vthost", "Varnatel tests", "https://vt.test", "1.0",
			   host_get_extension, host_request, host_request, host_request};
}

// Wall-clock seconds since the epoch, for timestamps compared with clocks outside the process;
// durations use steady_clock instead.
double wall_now()
{
	return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double ms_since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}

// On any failure entry_ stays null, so ok() is false and error_ says why; an opened handle_ is
// still closed later by unload.
library::library(const std::string &path)
{
	// RTLD_NOW resolves every import at load, so a missing symbol fails here rather than during a
	// later call.
	handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle_) {
		// dlerror may return null, hence the fixed fallback text.
		const char *e = dlerror();
		error_ = e ? e : "dlopen failed";
		return;
	}
	auto *entry = static_cast<const clap_plugin_entry_t *>(dlsym(handle_, "clap_entry"));
	if (!entry) {
		error_ = "no clap_entry";
		return;
	}
	// entry_ is set only after init succeeds, so unload calls deinit only for an entry whose init
	// returned true.
	if (!entry->init(path.c_str())) {
		error_ = "entry init failed";
		return;
	}
	entry_ = entry;
}

// A linked entry gets an empty path for init; handle_ stays null, so unload calls no dlclose.
library::library(const clap_plugin_entry_t *entry)
{
	if (!entry || !entry->init("")) {
		error_ = "entry init failed";
		return;
	}
	entry_ = entry;
}

library::~library()
{
	unload();
}

// A second call, such as the destructor's after an explicit unload, finds both pointers null and
// returns 0.
int library::unload()
{
	if (entry_)
		entry_->deinit();
	entry_ = nullptr;
	int r = 0;
	if (handle_)
		r = dlclose(handle_);
	handle_ = nullptr;
	return r;
}

const clap_plugin_factory_t *library::factory() const
{
	if (!entry_)
		return nullptr;
	return static_cast<const clap_plugin_factory_t *>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
}

const clap_plugin_t *library::create(const char *id, clap_version_t version) const
{
	const clap_plugin_factory_t *f = factory();
	if (!f)
		return nullptr;
	// the plug-in may keep the pointer for the instance's life
	hosts_.push_back(host_of(version));
	// hosts_ is a deque, so push_back never moves the earlier records whose addresses live
	// instances hold.
	return f->create_plugin(f, &hosts_.back(), id);
}

std::string library::first_id() const
{
	const clap_plugin_factory_t *f = factory();
	// Descriptor 0 is fetched only when a factory exists and reports at least one plug-in; a
	// descriptor with a null id also yields an empty string.
	const clap_plugin_descriptor_t *d = f && f->get_plugin_count(f) ? f->get_plugin_descriptor(f, 0) : nullptr;
	return d && d->id ? d->id : "";
}

audio::audio(uint32_t channels, uint32_t frames, float fill)
	: ch(channels, std::vector<float>(frames, fill))
{
	for (auto &c : ch)
		ptr.push_back(c.data());
}

clap_audio_buffer_t audio::buffer()
{
	// 32-bit data only, zero latency and constant mask 0; a buffer with no channels passes a null
	// pointer array.
	return clap_audio_buffer_t{ptr.empty() ? nullptr : ptr.data(), nullptr, (uint32_t)ptr.size(), 0, 0};
}

clap_process_status process(const clap_plugin_t *plugin, const clap_audio_buffer_t *in, uint32_t in_count,
			    clap_audio_buffer_t *out, uint32_t out_count, uint32_t frames)
{
	clap_process_t p{};
	// -1 tells the plug-in that no steady sample counter is available; the transport and event
	// lists stay null.
	p.steady_time = -1;
	p.frames_count = frames;
	p.audio_inputs = in;
	p.audio_outputs = out;
	p.audio_inputs_count = in_count;
	p.audio_outputs_count = out_count;
	return plugin->process(plugin, &p);
}

clap_process_status process(const clap_plugin_t *plugin, audio &in, audio &out, uint32_t frames)
{
	clap_audio_buffer_t i = in.buffer(), o = out.buffer();
	return process(plugin, &i, 1, &o, 1, frames);
}

void tone(audio &a, uint64_t first, double rate)
{
	const double freq[2] = {440.0, 660.0};
	tone(a, first, rate, freq, 0, 0.5);
}

// Channel c uses hz[c % 2]. Phase counts from onset, so the sine starts at zero at frame onset in
// whatever block it falls: with onset 24000 and first 23808, indices 0 to 191 are silent and index
// 192 is the sine's sample 0.
void tone(audio &a, uint64_t first, double rate, const double hz[2], uint64_t onset, double amplitude)
{
	for (size_t c = 0; c < a.ch.size(); ++c)
		for (size_t i = 0; i < a.ch[c].size(); ++i) {
			const uint64_t f = first + i;
			a.ch[c][i] = f < onset ? 0.0f
					       : (float)(amplitude * sin(2.0 * M_PI * hz[c % 2] * (double)(f - onset) / rate));
		}
}

namespace {

// the host's audio thread: starts the instances, feeds them block by block
// along the time line and stops them
void audio_loop(const std::vector<const clap_plugin_t *> &inst, const run_options &opt, run_result &res)
{
	if (opt.fifo) {
		sched_param sp{};
		sp.sched_priority = 70;
		// Only the result is kept (0 on success); on failure the loop runs at the thread's normal
		// priority.
		res.fifo_error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
	}
	for (auto *p : inst)
		p->start_processing(p);

	// A zero block is taken as 1 so the loop always advances.
	const uint32_t block = opt.block ? opt.block : 1;
	// Every position is in frames: at 48000 Hz, seconds 1.5 gives total 72000 and pause_at 0.5
	// gives 24000.
	const uint64_t total = (uint64_t)llround(opt.seconds * opt.rate);
	const uint64_t onset = (uint64_t)llround(opt.tone_from * opt.rate);
	const uint64_t count_from = (uint64_t)llround(opt.count_from * opt.rate);
	// Without both a non-negative start and a positive length, pause_at equals total and the pause
	// branch never fires.
	const bool pauses = opt.pause_at >= 0 && opt.pause_for > 0;
	const uint64_t pause_at = pauses ? (uint64_t)llround(opt.pause_at * opt.rate) : total;
	const uint64_t pause_len = pauses ? (uint64_t)llround(opt.pause_for * opt.rate) : 0;
	res.tone_frame = onset;
	std::deque<audio> ins;
	for (size_t k = 0; k < inst.size(); ++k)
		ins.emplace_back(2, block);
	audio out(2, block);
	bool exact = true, paused = false, resumed = false;
	auto start = std::chrono::steady_clock::now();
	for (uint64_t done = 0; done < total;) {
		if (!paused && done >= pause_at) {
			// the time line goes on without process calls
			paused = true;
			res.pause_wall = wall_now();
			// The pause happens once; done jumps by pause_len, capped at total.
			done = std::min(total, done + pause_len);
			if (opt.realtime)
				std::this_thread::sleep_until(start + std::chrono::duration<double>((double)done / opt.rate));
			else
				std::this_thread::sleep_for(std::chrono::duration<double>(opt.pause_for));
			continue;
		}
		// The smallest of block, the frames left and the frames before the pause, so no block
		// straddles pause_at: block 512, pause_at 1000 and done 512 give n 488.
		const uint32_t n = (uint32_t)std::min<uint64_t>({block, total - done, paused ? total : pause_at - done});
		for (size_t k = 0; k < inst.size(); ++k)
			tone(ins[k], done, opt.rate, opt.tones[std::min(k, opt.tones.size() - 1)].data(), onset,
			     opt.amplitude);
		// the moment the block goes in, as a DAW's clock would see it
		if (onset >= done && onset < done + n)
			res.tone_wall = wall_now();
		if (paused && !resumed) {
			resumed = true;
			res.resume_wall = wall_now();
		}
		// Counting needs a count_enter hook and begins with the first block at or after
		// count_from; count_wall is written once, 0 meaning unset.
		const bool counted = opt.count_enter && done >= count_from;
		if (counted && res.count_wall == 0)
			res.count_wall = wall_now();
		// Output is zeroed before each instance so it holds only what that call wrote.
		for (size_t k = 0; k < inst.size(); ++k) {
			for (auto &c : out.ch)
				std::fill(c.begin(), c.end(), 0.0f);
			if (counted)
				opt.count_enter();
			process(inst[k], ins[k], out, n);
			if (counted)
				opt.count_leave();
			// Compares bytes over this call's n frames only, so any difference, even 0.0 against
			// -0.0, clears exact for good.
			for (int c = 0; c < 2; ++c)
				exact = exact && 0 == memcmp(ins[k].ch[c].data(), out.ch[c].data(), n * sizeof(float));
		}
		res.frames += n;
		done += n;
		// Sleeping until absolute times measured from start keeps pacing errors from piling up.
		if (opt.realtime)
			std::this_thread::sleep_until(start + std::chrono::duration<double>((double)done / opt.rate));
	}
	res.bit_exact = exact;
	for (auto *p : inst)
		p->stop_processing(p);
}

}

int run(const library &lib, const run_options &opt, run_result &res)
{
	res = run_result{};
	const std::string id = lib.first_id();
	std::vector<const clap_plugin_t *> inst;
	// Failed creations are skipped, so fewer instances than asked may run.
	for (uint32_t i = 0; i < opt.instances; ++i)
		if (const clap_plugin_t *p = lib.create(id.c_str()))
			inst.push_back(p);
	if (inst.empty() || opt.tones.empty())
		return EINVAL;

	auto t = std::chrono::steady_clock::now();
	res.init_wall = wall_now();
	for (size_t i = 0; i < inst.size(); ++i) {
		if (inst[i]->init(inst[i]))
			++res.inited;
		// init_ms covers only the first instance's init.
		if (i == 0)
			res.init_ms = ms_since(t);
	}
	for (auto *p : inst)
		p->activate(p, opt.rate, 1, opt.block);

	// inst, opt and res go by reference; the join comes before anything else touches res.
	std::thread audio_thread(audio_loop, std::cref(inst), std::cref(opt), std::ref(res));
	audio_thread.join();

	for (auto *p : inst)
		p->deactivate(p);
	for (size_t i = 0; i < inst.size(); ++i) {
		t = std::chrono::steady_clock::now();
		inst[i]->destroy(inst[i]);
		// Overwritten on each pass, so it ends as the last destroy's duration.
		res.destroy_ms = ms_since(t);
	}
	return 0;
}

int isolate_home(const std::string &dir)
{
	struct passwd *pw = getpwuid(getuid());
	if (!pw || !pw->pw_dir || !pw->pw_name)
		return ENOENT;
	const std::string home = pw->pw_dir, name = pw->pw_name;
	// the plug-in asks the password database by the login name first
	if (setenv("LOGNAME", name.c_str(), 1))
		return errno;
	// Gives the process its own mount table, which needs CAP_SYS_ADMIN.
	if (unshare(CLONE_NEWNS))
		return errno;
	// Making every mount private, recursively, keeps the following bind mount from propagating
	// outside this namespace.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
		return errno;
	// dir now shows at the home path for this process and its children; HOME itself is unchanged.
	if (mount(dir.c_str(), home.c_str(), nullptr, MS_BIND, nullptr))
		return errno;
	return 0;
}

}
