// Real-time cost of the audio path: the plug-in's pass-through process and the
// feed into its ring against a plain memcpy, and the bridge thread's conversion
// against a plain scalar conversion.
#include "bench_report.h"

#include <re.h>
#include <rem.h>
#include <baresip.h>

#include <chrono>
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

// The bridge's share of process for an instance that holds the engine: the
// feed copies the block into the instance's ring, call or no call. Timed by
// hand over the feeds that fill a fresh ring, without making the ring.
void bm_feed(benchmark::State &state)
{
	const uint32_t n = (uint32_t)state.range(0);
	const uint32_t per_ring = 16384 / n;
	stereo in(n, 0.25f);
	bool dropped = false;
	for (auto _ : state) {
		struct effecttavona_tap *tap = effecttavona_tap_alloc();
		const auto t = std::chrono::steady_clock::now();
		for (uint32_t i = 0; i < per_ring; i++) {
			effecttavona_feed(tap, in.ch[0], in.ch[1], n);
			benchmark::ClobberMemory();
		}
		const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t;
		state.SetIterationTime(d.count() / per_ring);
		dropped = dropped || effecttavona_tap_dropped(tap);
		effecttavona_tap_free(tap);
	}
	if (dropped)
		state.SkipWithError("the ring filled up");
}

// Samples over the whole range, a few beyond full scale.
std::vector<float> test_signal(size_t n, float phase)
{
	std::vector<float> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = 1.1f * std::sin(phase + 0.01f * (float)i);
	return v;
}

// The bridge thread's conversion of a mixed piece.
void bm_convert(benchmark::State &state)
{
	const size_t n = 4096;
	std::vector<float> mix = test_signal(2 * n, 0.0f);
	std::vector<int16_t> out(2 * n);
	for (auto _ : state) {
		effecttavona_convert(out.data(), mix.data(), 2 * n);
		benchmark::DoNotOptimize(out.data());
		benchmark::ClobberMemory();
	}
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
BENCHMARK(bm_feed)->Arg(512)->Arg(4096)->UseManualTime();
BENCHMARK(bm_convert);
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

	vtbench::recorder rec;
	benchmark::RunSpecifiedBenchmarks(&rec);

	vtbench::print_ratio(rec, "process/memcpy, 512 frames", {"bm_process/512"}, "bm_memcpy/512", 1.3);
	vtbench::print_ratio(rec, "process/memcpy, 4096 frames", {"bm_process/4096"}, "bm_memcpy/4096", 1.3);
	// The instance above holds no engine, so its process never feeds.
	vtbench::print_ratio(rec, "(process+feed)/memcpy, 512", {"bm_process/512", "bm_feed/512"},
			     "bm_memcpy/512", 1.3);
	vtbench::print_ratio(rec, "(process+feed)/memcpy, 4096", {"bm_process/4096", "bm_feed/4096"},
			     "bm_memcpy/4096", 1.3);
	// The feed is a second copy of the block, into the instance's ring.
	vtbench::print_ratio(rec, "(process+feed)/memcpy, 512", {"bm_process/512", "bm_feed/512/manual_time"},
			     "bm_memcpy/512", 0);
	vtbench::print_ratio(rec, "(process+feed)/memcpy, 4096", {"bm_process/4096", "bm_feed/4096/manual_time"},
			     "bm_memcpy/4096", 0);
	vtbench::print_ratio(rec, "bridge conversion/scalar conversion, 4096 frames", {"bm_convert"},
			     "bm_scalar_convert", 1.0);

	if (plugin)
		plugin->destroy(plugin);
	clap_entry.deinit();
	benchmark::Shutdown();
	return 0;
}
