// Runs the registered benchmarks with the console reporter and keeps each
// run's real time per iteration, so ratios come from one and the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vtbench {

class recorder : public benchmark::ConsoleReporter {
public:
	std::map<std::string, double> real;  // name -> time per iteration, in its unit

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs)
			if (!r.error_occurred && r.run_type == Run::RT_Iteration)
				real[r.benchmark_name()] = r.GetAdjustedRealTime();
		ConsoleReporter::ReportRuns(runs);
	}
};

// Prints "what: sum of as / b = ratio (goal <= goal)" when all ran; a goal of
// 0 prints the ratio alone.
inline void print_ratio(const recorder &rec, const char *what, const std::vector<std::string> &as,
			const std::string &b, double goal)
{
	double sum = 0;
	for (const std::string &a : as) {
		auto x = rec.real.find(a);
		if (x == rec.real.end())
			return;
		sum += x->second;
	}
	auto y = rec.real.find(b);
	if (y == rec.real.end() || y->second <= 0)
		return;
	double ratio = sum / y->second;
	if (goal <= 0) {
		std::printf("ratio %-38s %.3f\n", what, ratio);
		return;
	}
	std::printf("ratio %-38s %.3f (goal <= %.1f)%s\n", what, ratio, goal,
		    ratio <= goal ? "" : "  ABOVE GOAL");
}

}
