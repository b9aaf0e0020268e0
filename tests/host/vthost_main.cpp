// vthost: loads a CLAP plug-in and plays a stereo tone through it, as a DAW would.
#include "host/vthost.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

static int usage(void)
{
	fprintf(stderr,
		"usage: vthost [--rate HZ] [--block FRAMES] [--seconds S] [--realtime]\n"
		"              [--instances N] [--home DIR] [--tone LEFT_HZ,RIGHT_HZ] [--tone-from S]\n"
		"              PLUGIN.clap\n"
		"  --home DIR     run with DIR over the user's home directory (private mount namespace, root)\n"
		"  --tone L,R     the tone's frequencies (default 440,660)\n"
		"  --tone-from S  silence for the first S seconds, then the tone; the wall clock of the\n"
		"                 tone's first block is printed\n");
	return 2;
}

int main(int argc, char **argv)
{
	vthost::run_options opt;
	std::string path, home;

	for (int i = 1; i < argc; ++i) {
		const std::string a = argv[i];
		const bool has = i + 1 < argc;
		if (a == "--rate" && has)
			opt.rate = atof(argv[++i]);
		else if (a == "--block" && has)
			opt.block = (uint32_t)strtoul(argv[++i], nullptr, 10);
		else if (a == "--seconds" && has)
			opt.seconds = atof(argv[++i]);
		else if (a == "--instances" && has)
			opt.instances = (uint32_t)strtoul(argv[++i], nullptr, 10);
		else if (a == "--home" && has)
			home = argv[++i];
		else if (a == "--tone" && has) {
			char *end = nullptr;
			opt.tone_hz[0] = strtod(argv[++i], &end);
			if (*end != ',')
				return usage();
			opt.tone_hz[1] = strtod(end + 1, &end);
			if (*end || !(opt.tone_hz[0] > 0) || !(opt.tone_hz[1] > 0))
				return usage();
		} else if (a == "--tone-from" && has)
			opt.tone_from = atof(argv[++i]);
		else if (a == "--realtime")
			opt.realtime = true;
		else if (a.rfind("--", 0) == 0 || !path.empty())
			return usage();
		else
			path = a;
	}
	if (path.empty() || opt.block == 0 || opt.instances == 0 || !(opt.rate > 0) || opt.seconds < 0 ||
	    opt.tone_from < 0)
		return usage();

	if (!home.empty()) {
		if (int err = vthost::isolate_home(home)) {
			fprintf(stderr, "vthost: cannot put %s over the home directory: %s\n", home.c_str(),
				strerror(err));
			return 1;
		}
	}

	vthost::library lib(path);
	if (!lib.ok()) {
		fprintf(stderr, "vthost: cannot load %s: %s\n", path.c_str(), lib.error().c_str());
		return 1;
	}
	printf("vthost: loaded %s (%s)\n", path.c_str(), lib.first_id().c_str());
	fflush(stdout);

	vthost::run_result res;
	if (vthost::run(lib, opt, res)) {
		fprintf(stderr, "vthost: no instance could be created\n");
		return 1;
	}
	printf("vthost: %u of %u instances initialised, first init %.1f ms\n", res.inited, opt.instances,
	       res.init_ms);
	printf("vthost: first init at wall clock %.6f\n", res.init_wall);
	if (res.tone_wall > 0)
		printf("vthost: tone %g Hz left, %g Hz right from frame %llu, its block in at wall clock %.6f\n",
		       opt.tone_hz[0], opt.tone_hz[1], (unsigned long long)res.tone_frame, res.tone_wall);
	printf("vthost: %llu frames at %.1f Hz in blocks of %u, output %s\n", (unsigned long long)res.frames,
	       opt.rate, opt.block, res.bit_exact ? "bit-exact" : "DIFFERS");
	printf("vthost: last destroy %.1f ms\n", res.destroy_ms);
	fflush(stdout);
	lib.unload();
	return res.inited == opt.instances && res.bit_exact ? 0 : 1;
}
