// A real engine for tests: libre, baresip and (optionally) the SIP stack on a
// thread of their own, configured from a "config" text in a temp directory.
#pragma once

#include <functional>
#include <string>

namespace vttest {

// Writes `config` as dir/config (unless empty: then the file is left as it is),
// makes dir baresip's configuration path and starts the engine thread.
// With `modules`, the configuration's module lines are loaded from the table of
// built-in modules, as the plug-in loads them.
int engine_start(const std::string &dir, const std::string &config, bool sip = true,
		 bool modules = false);
// Stops all user agents at once and tears the engine down.
void engine_stop();
// Runs fn on the engine thread, inside its loop, and waits for it.
void engine_run(const std::function<void()> &fn);
// Polls pred on the engine thread every 20 ms until it holds or timeout_ms passes.
bool engine_wait(const std::function<bool()> &pred, int timeout_ms);

// How many of this process's threads carry this name.
int threads_named(const std::string &name);

// A fresh temp directory, removed with everything in it by the destructor.
struct temp_dir {
	std::string path;
	temp_dir();
	~temp_dir();
	std::string file(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

}
