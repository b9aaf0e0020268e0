// Engine start (the first instance's init returning) and stop (the last
// instance's destroy returning), with no account, through clap_entry.
// Run inside scripts/netns-run --local-address: the engine resolves, listens
// and, having a local address, builds its SIP TLS context.
#include "bench_report.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <re.h>

#include "core/vtclap.h"
#include "core/vtconf.h"
#include "vtbuild.h"

extern "C" const clap_plugin_entry_t clap_entry;

namespace {

const clap_host_t host = {{1, 2, 0}, nullptr, "vtbench", "Quendal", "", "1",
			  nullptr, nullptr, nullptr, nullptr};
const clap_plugin_factory_t *factory;

using clock_type = std::chrono::steady_clock;

// Only this program is linked with the DTLS key call wrapped, so it can
// compare the engine's starts against the RSA-2048 key it used to make.
bool dtls_rsa;
unsigned dtls_keys;

double seconds_since(clock_type::time_point t0)
{
	return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct start_figures {
	const char *key;
	std::vector<double> ms;
};

// Each start gets a home of its own that no start used before; the engine
// reads the path only until the instance is destroyed.
bool fresh_start(const std::string &base, unsigned n, start_figures &fig)
{
	static std::string home;
	home = base + "/home-" + std::to_string(n);
	std::filesystem::create_directory(home);
	vtconf_path_set(home.c_str());

	const clap_plugin_t *p = factory->create_plugin(factory, &host, VT_PLUGIN_ID);
	const unsigned keys = dtls_keys;
	auto t0 = clock_type::now();
	bool ok = p->init(p);
	double ms = seconds_since(t0) * 1000;
	p->destroy(p);
	if (!ok) {
		std::fprintf(stderr, "engine start failed\n");
		return false;
	}
	if (dtls_keys != keys + 1) {
		std::fprintf(stderr, "the engine made %u DTLS keys, not one\n", dtls_keys - keys);
		return false;
	}
	fig.ms.push_back(ms);
	return true;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	const size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_starts(const start_figures &f)
{
	std::printf("first init, %zu fresh starts, DTLS key %-9s min %6.1f  median %6.1f  max %6.1f ms\n",
		    f.ms.size(), f.key, *std::min_element(f.ms.begin(), f.ms.end()), median(f.ms),
		    *std::max_element(f.ms.begin(), f.ms.end()));
}

// The two keys take turns, so both see the same machine.
bool fresh_starts(const std::string &base, unsigned count)
{
	start_figures ec{"P-256:", {}}, rsa{"RSA-2048:", {}};
	unsigned n = 0;

	for (unsigned i = 0; i < count; i++) {
		dtls_rsa = false;
		if (!fresh_start(base, n++, ec))
			return false;
		dtls_rsa = true;
		if (!fresh_start(base, n++, rsa))
			return false;
	}
	dtls_rsa = false;
	print_starts(ec);
	print_starts(rsa);
	std::printf("ratio first init median P-256 / RSA-2048          %.3f\n", median(ec.ms) / median(rsa.ms));
	return true;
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

BENCHMARK(bm_engine_stop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}

extern "C" int __real_tls_set_selfsigned_ec(struct tls *tls, const char *cn, const char *curve);

// engine thread, in dtls_srtp's init
extern "C" int __wrap_tls_set_selfsigned_ec(struct tls *tls, const char *cn, const char *curve)
{
	++dtls_keys;
	if (dtls_rsa)
		return tls_set_selfsigned_rsa(tls, cn, 2048);
	return __real_tls_set_selfsigned_ec(tls, cn, curve);
}

int main(int argc, char **argv)
{
	unsigned starts = 15;
	// --starts N: fresh starts per key (before the benchmark's own flags)
	if (argc > 2 && !std::strcmp(argv[1], "--starts")) {
		starts = (unsigned)std::max(1, std::atoi(argv[2]));
		argv[2] = argv[0];
		argv += 2;
		argc -= 2;
	}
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

	if (clap_entry.init("vtbench"))
		factory = (const clap_plugin_factory_t *)clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID);
	if (!factory) {
		std::fprintf(stderr, "no plug-in factory\n");
		return 1;
	}

	int rc = fresh_starts(dir, starts) ? 0 : 1;

	static std::string stop_home = dir + "/stop";
	std::filesystem::create_directory(stop_home);
	vtconf_path_set(stop_home.c_str());
	vtbench::recorder rec;
	benchmark::RunSpecifiedBenchmarks(&rec);
	for (const auto &r : rec.real)
		std::printf("%-44s %.1f ms\n", r.first.c_str(), r.second);

	clap_entry.deinit();
	benchmark::Shutdown();
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
	return rc;
}
