// Real-time cost of the audio path: the plug-in's pass-through process against
// a plain memcpy, and the bridge's feed against a plain scalar conversion.
#include "bench_report.h"

#include <re.h>
#include <rem.h>
#include <baresip.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/vtclap.h"
#include "modules/effecttavona/effecttavona.h"
#include "vtbuild.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

struct stereo {
	std::vector<float> l, r;
	float *ch[2];
	explicit stereo(size_t n, float v) : l(n, v), r(n, -v) { ch[0] = l.data(), ch[1] = r.data(); }
};

const clap_plugin_t *plugin;

void bm_process(benchmark::State &state)
{
	if (!plugin) {
		state.SkipWithError("no plug-in instance");
		return;
	}
	const uint32_t n = (uint32_t)state.range(0);
	stereo in(n, 0.25f), out(n, 0.0f);
	clap_audio_buffer_t ib{in.ch, nullptr, 2, 0, 0}, ob{out.ch, nullptr, 2, 0, 0};
	clap_process_t p{};
	p.frames_count = n;
	p.audio_inputs = &ib;
	p.audio_outputs = &ob;
	p.audio_inputs_count = 1;
	p.audio_outputs_count = 1;
	for (auto _ : state) {
		plugin->process(plugin, &p);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * n * 2 * sizeof(float));
}

void bm_memcpy(benchmark::State &state)
{
	const size_t n = (size_t)state.range(0);
	stereo in(n, 0.25f), out(n, 0.0f);
	for (auto _ : state) {
		std::memcpy(out.ch[0], in.ch[0], n * sizeof(float));
		std::memcpy(out.ch[1], in.ch[1], n * sizeof(float));
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(state.iterations() * n * 2 * sizeof(float));
}

// The bridge's share of process for an instance that holds the engine while
// no call is up: the feed takes the lock and finds no source.
void bm_feed_idle(benchmark::State &state)
{
	const uint32_t n = (uint32_t)state.range(0);
	stereo in(n, 0.25f);
	for (auto _ : state) {
		effecttavona_feed(in.ch[0], in.ch[1], n);
		benchmark::ClobberMemory();
	}
}

uint64_t pieces;

void count_handler(struct auframe *af, void *)
{
	benchmark::DoNotOptimize(af->sampv);
	pieces++;
}

// Samples over the whole range, a few beyond full scale.
std::vector<float> test_signal(size_t n, float phase)
{
	std::vector<float> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = 1.1f * std::sin(phase + 0.01f * (float)i);
	return v;
}

void bm_feed(benchmark::State &state)
{
	const uint32_t n = 4096;
	std::vector<float> l = test_signal(n, 0.0f), r = test_signal(n, 1.0f);
	struct ausrc_prm prm{};
	prm.srate = 48000;
	prm.ch = 2;
	prm.ptime = 20;
	prm.fmt = AUFMT_S16LE;
	struct ausrc_st *st = nullptr;
	int err = ausrc_alloc(&st, baresip_ausrcl(), nullptr, "effecttavona", &prm, nullptr,
			      count_handler, nullptr, nullptr);
	if (err) {
		state.SkipWithError("effecttavona source did not open");
		return;
	}
	for (auto _ : state)
		effecttavona_feed(l.data(), r.data(), n);
	mem_deref(st);
	state.SetItemsProcessed(state.iterations() * n);
}

void bm_scalar_convert(benchmark::State &state)
{
	const size_t n = 4096;
	std::vector<float> l = test_signal(n, 0.0f), r = test_signal(n, 1.0f);
	std::vector<int16_t> out(2 * n);
	for (auto _ : state) {
		for (size_t i = 0; i < n; i++) {
			const float x[2] = {l[i], r[i]};
			for (int c = 0; c < 2; c++) {
				int16_t s;
				if (x[c] <= -1.0f)
					s = -32767;
				else if (x[c] >= 1.0f)
					s = 32767;
				else
					s = (int16_t)lrintf(x[c] * 32767.0f);
				out[2 * i + c] = s;
			}
		}
		benchmark::DoNotOptimize(out.data());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(bm_process)->Arg(512)->Arg(4096);
BENCHMARK(bm_memcpy)->Arg(512)->Arg(4096);
BENCHMARK(bm_feed_idle)->Arg(512)->Arg(4096);
BENCHMARK(bm_feed);
BENCHMARK(bm_scalar_convert);

}

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	// An instance that never ran init holds no engine and only copies.
	static const clap_host_t host = {{1, 2, 0}, nullptr, "vtbench", "Quendal", "", "1",
					 nullptr, nullptr, nullptr, nullptr};
	const clap_plugin_factory_t *factory = nullptr;
	if (clap_entry.init("vtbench"))
		factory = (const clap_plugin_factory_t *)clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID);
	if (factory)
		plugin = factory->create_plugin(factory, &host, VT_PLUGIN_ID);

	// The bridge module alone, added as the engine's loader adds it; no
	// engine thread is needed to open a source and feed it.
	struct mod *mod = nullptr;
	int err = libre_init();
	if (!err)
		err = mod_add(&mod, &exports_effecttavona);
	if (err)
		std::fprintf(stderr, "effecttavona did not load: %d\n", err);

	vtbench::recorder rec;
	benchmark::RunSpecifiedBenchmarks(&rec);

	vtbench::print_ratio(rec, "process/memcpy, 512 frames", {"bm_process/512"}, "bm_memcpy/512", 1.3);
	vtbench::print_ratio(rec, "process/memcpy, 4096 frames", {"bm_process/4096"}, "bm_memcpy/4096", 1.3);
	// The instance above holds no engine, so its process never feeds.
	vtbench::print_ratio(rec, "(process+idle feed)/memcpy, 512", {"bm_process/512", "bm_feed_idle/512"},
			     "bm_memcpy/512", 1.3);
	vtbench::print_ratio(rec, "(process+idle feed)/memcpy, 4096", {"bm_process/4096", "bm_feed_idle/4096"},
			     "bm_memcpy/4096", 1.3);
	vtbench::print_ratio(rec, "feed/scalar conversion, 4096 frames", {"bm_feed"}, "bm_scalar_convert", 1.0);

	if (plugin)
		plugin->destroy(plugin);
	clap_entry.deinit();
	mem_deref(mod);
	mod_close();
	libre_close();
	benchmark::Shutdown();
	return 0;
}
