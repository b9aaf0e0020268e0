// Engine start (the first instance's init returning) and stop (the last
// instance's destroy returning), with no account, through clap_entry.
// Run inside scripts/netns-run: the engine resolves and listens.
#include "bench_report.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/vtclap.h"
#include "core/vtconf.h"
#include "vtbuild.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

const clap_host_t host = {{1, 2, 0}, nullptr, "vtbench", "Quendal", "", "1",
			  nullptr, nullptr, nullptr, nullptr};
const clap_plugin_factory_t *factory;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
	return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void bm_engine_start(benchmark::State &state)
{
	for (auto _ : state) {
		const clap_plugin_t *p = factory->create_plugin(factory, &host, VT_PLUGIN_ID);
		auto t0 = clock_type::now();
		bool ok = p->init(p);
		state.SetIterationTime(seconds_since(t0));
		p->destroy(p);
		if (!ok) {
			state.SkipWithError("engine start failed");
			break;
		}
	}
}

void bm_engine_stop(benchmark::State &state)
{
	for (auto _ : state) {
		const clap_plugin_t *p = factory->create_plugin(factory, &host, VT_PLUGIN_ID);
		if (!p->init(p)) {
			p->destroy(p);
			state.SkipWithError("engine start failed");
			break;
		}
		auto t0 = clock_type::now();
		p->destroy(p);
		state.SetIterationTime(seconds_since(t0));
	}
}

BENCHMARK(bm_engine_start)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(bm_engine_stop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	// The engine's files go to a scratch directory, not the user's home.
	char tmpl[] = "/tmp/vtbench.XXXXXX";
	if (!mkdtemp(tmpl)) {
		std::perror("mkdtemp");
		return 1;
	}
	static std::string dir = tmpl;
	vtconf_path_set(dir.c_str());

	if (clap_entry.init("vtbench"))
		factory = (const clap_plugin_factory_t *)clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID);
	if (!factory) {
		std::fprintf(stderr, "no plug-in factory\n");
		return 1;
	}

	vtbench::recorder rec;
	benchmark::RunSpecifiedBenchmarks(&rec);
	for (const auto &r : rec.real)
		std::printf("%-44s %.1f ms\n", r.first.c_str(), r.second);

	clap_entry.deinit();
	benchmark::Shutdown();
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
	return 0;
}
