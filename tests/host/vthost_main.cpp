// vthost: loads a CLAP plug-in and plays a stereo tone through it, as a DAW would.
#include "host/vthost.h"
#include "host/vthost_rtcount.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// The returned 2 becomes main's exit status for any bad command line.
static int usage(void)
{
	fprintf(stderr,
		"usage: vthost [--rate HZ] [--block FRAMES] [--seconds S] [--realtime] [--fifo]\n"
		"              [--instances N] [--home DIR] [--tone LEFT_HZ,RIGHT_HZ]... [--amplitude A]\n"
		"              [--tone-from S] [--pause-at S --pause-for S] [--count-rt [--count-from S]]\n"
		"              PLUGIN.clap\n"
		"  --seconds S    length of the host's time line, pauses included (default 1)\n"
		"  --fifo         run the audio thread under SCHED_FIFO (priority 70), if allowed\n"
		"  --home DIR     run with DIR over the user's home directory (private mount namespace, root)\n"
		"  --tone L,R     the tone's frequencies (default 440,660); repeated, instance k plays the\n"
		"                 k-th and the rest the last\n"
		"  --amplitude A  each instance's tone amplitude (default 0.5)\n"
		"  --tone-from S  silence for the first S seconds, then the tone; the wall clock of the\n"
		"                 tone's first block is printed\n"
		"  --pause-at S --pause-for S\n"
		"                 no process calls for S seconds from second S of the time line on; the\n"
		"                 wall clock of the first block after the pause is printed\n"
		"  --count-rt     count the heap calls and lock operations made on the audio thread\n"
		"                 inside process calls (from second S with --count-from S)\n");
	return 2;
}

// Takes exactly two positive numbers around one comma with nothing after, as in "440,660": "440"
// fails the comma check, "440,660x" fails the end check and "0,660" the range check.
static bool parse_tone(const char *text, std::array<double, 2> &hz)
{
	char *end = nullptr;
	hz[0] = strtod(text, &end);
	if (*end != ',')
		return false;
	hz[1] = strtod(end + 1, &end);
	return !*end && hz[0] > 0 && hz[1] > 0;
}

// main thread, after the run: the line the tests read, and which calls they were
static void print_counts()
{
	// Sums calls before VTHOST_RT_FIRST_LOCK as heap calls and the rest as lock operations, using
	// the enum's order; only non-zero calls are listed, comma separated, as in "malloc 3,
	// pthread_mutex_lock 1".
	uint64_t heap = 0, locks = 0;
	std::string which;
	for (int c = 0; c < VTHOST_RT_CALLS; ++c) {
		const uint64_t n = vthost_rt_count((vthost_rt_call)c);
		(c < VTHOST_RT_FIRST_LOCK ? heap : locks) += n;
		if (n)
			which += std::string(which.empty() ? "" : ", ") + vthost_rt_name((vthost_rt_call)c) + " " +
				 std::to_string(n);
	}
	printf("vthost: audio thread inside process: %llu heap calls, %llu lock operations in %llu process calls\n",
	       (unsigned long long)heap, (unsigned long long)locks, (unsigned long long)vthost_rt_process_calls());
	if (!which.empty())
		printf("vthost: audio thread inside process, by call: %s\n", which.c_str());
}

int main(int argc, char **argv)
{
	vthost::run_options opt;
	std::string path, home;
	bool count = false, tones_given = false;

	for (int i = 1; i < argc; ++i) {
		const std::string a = argv[i];
		// An option that needs a value but comes last fails its test and falls to the final
		// branches, where its leading "--" makes it a usage error.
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
			std::array<double, 2> hz;
			if (!parse_tone(argv[++i], hz))
				return usage();
			// The first --tone replaces the default tone; later ones append, in the order
			// instances use them.
			if (!tones_given)
				opt.tones.clear();
			tones_given = true;
			opt.tones.push_back(hz);
		} else if (a == "--amplitude" && has)
			opt.amplitude = atof(argv[++i]);
		else if (a == "--tone-from" && has)
			opt.tone_from = atof(argv[++i]);
		else if (a == "--pause-at" && has)
			opt.pause_at = atof(argv[++i]);
		else if (a == "--pause-for" && has)
			opt.pause_for = atof(argv[++i]);
		else if (a == "--count-from" && has)
			opt.count_from = atof(argv[++i]);
		else if (a == "--count-rt")
			count = true;
		else if (a == "--realtime")
			opt.realtime = true;
		else if (a == "--fifo")
			opt.fifo = true;
		else if (a.rfind("--", 0) == 0 || !path.empty())
			return usage();
		else
			path = a;
	}
	// Refuses a pause with only one of its two options: pause_for must be non-zero exactly when
	// pause_at is non-negative. !(rate > 0) also rejects NaN.
	if (path.empty() || opt.block == 0 || opt.instances == 0 || !(opt.rate > 0) || opt.seconds < 0 ||
	    opt.tone_from < 0 || !(opt.amplitude >= 0 && opt.amplitude <= 1) || opt.count_from < 0 ||
	    (opt.pause_for != 0) != (opt.pause_at >= 0) || opt.pause_for < 0)
		return usage();
	// The hooks are set only with --count-rt; --count-from alone changes nothing.
	if (count) {
		opt.count_enter = vthost_rt_enter;
		opt.count_leave = vthost_rt_leave;
	}

	// Isolation comes before loading, so the entry's init already sees the bound directory.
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
	// Flushed so the loaded line is out before the run starts.
	fflush(stdout);

	vthost::run_result res;
	// run fails only when no instance was created or no tone was set.
	if (vthost::run(lib, opt, res)) {
		fprintf(stderr, "vthost: no instance could be created\n");
		return 1;
	}
	printf("vthost: %u of %u instances initialised, first init %.1f ms\n", res.inited, opt.instances,
	       res.init_ms);
	printf("vthost: first init at wall clock %.6f\n", res.init_wall);
	if (opt.fifo)
		printf(res.fifo_error ? "vthost: SCHED_FIFO refused (%s): the audio thread ran at normal priority\n"
				      : "vthost: the audio thread ran under SCHED_FIFO%s\n",
		       res.fifo_error ? strerror(res.fifo_error) : "");
	// tone_wall stays 0 when the onset never falls in a processed block, for example past the time
	// line's end or inside the pause; only the first tone is printed.
	if (res.tone_wall > 0)
		printf("vthost: tone %g Hz left, %g Hz right from frame %llu, its block in at wall clock %.6f\n",
		       opt.tones[0][0], opt.tones[0][1], (unsigned long long)res.tone_frame, res.tone_wall);
	if (res.pause_wall > 0)
		printf("vthost: paused %g s from wall clock %.6f, the first block after in at wall clock %.6f\n",
		       opt.pause_for, res.pause_wall, res.resume_wall);
	printf("vthost: %llu frames at %.1f Hz in blocks of %u, output %s\n", (unsigned long long)res.frames,
	       opt.rate, opt.block, res.bit_exact ? "bit-exact" : "DIFFERS");
	if (count) {
		// The counts are read after run has joined the audio thread, so no counted call is still
		// in progress.
		printf("vthost: counting from wall clock %.6f\n", res.count_wall);
		print_counts();
	}
	printf("vthost: last destroy %.1f ms\n", res.destroy_ms);
	fflush(stdout);
	// deinit and dlclose run here, before main returns; the destructor then has nothing left to
	// do.
	lib.unload();
	// Exit status 0 needs every requested instance initialised and every output bit-exact.
	return res.inited == opt.instances && res.bit_exact ? 0 : 1;
}
