/*
 * Runs a baresip engine on a thread of its own and lets tests execute code there. engine_start
 * spawns body, which initialises libre, the configuration from dir, baresip and optionally the
 * user agent and modules, then allocates a message queue and blocks in re_main. The starter waits
 * on a condition variable until body reports success or its first error. engine_run posts a job
 * with id 1 and waits on its promise; id 0 stops every agent and ends the loop. eng is shared
 * state guarded by its mutex, and mq is non-null only while the loop runs.
 */
#include "engine.h"

#include <re.h>
#include <baresip.h>

#include "core/vtplugin.h"

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vttest {

namespace {

struct job {
	std::function<void()> fn;
	std::promise<void> done;
};

struct state {
	std::thread thread;
	std::mutex lock;
	std::condition_variable cond;
	bool reported = false;
	int err = 0;
	struct mqueue *mq = nullptr;
	std::string dir;
} eng;

void mq_handler(int id, void *data, void *)
{
	if (id == 0) {
		ua_stop_all(true);
		re_cancel();
		return;
	}
	// The job lives on engine_run's stack and stays valid because that caller waits on its future.
	auto *j = static_cast<job *>(data);
	j->fn();
	j->done.set_value();
}

void report(int err)
{
	std::lock_guard<std::mutex> g(eng.lock);
	eng.err = err;
	eng.reported = true;
	eng.cond.notify_all();
}

void body(bool sip, bool modules)
{
	int err = libre_init();
	if (err) {
		report(err);
		return;
	}
	conf_path_set(eng.dir.c_str());
	struct mqueue *mq = nullptr;
	err = conf_configure();
	if (!err)
		err = baresip_init(conf_config());
	if (!err && sip)
		err = ua_init("Varnatel test", true, true, true);
	if (!err && modules)
		err = vtplugin_conf_modules();
	if (!err)
		err = mqueue_alloc(&mq, mq_handler, nullptr);
	if (!err) {
		{
			std::lock_guard<std::mutex> g(eng.lock);
			eng.mq = mq;
		}
		report(0);
		// Blocks until id 0 arrives; mq is cleared under the lock before teardown, so engine_run
		// refuses jobs from then on.
		re_main(nullptr);
		std::lock_guard<std::mutex> g(eng.lock);
		eng.mq = nullptr;
	}
	mem_deref(mq);
	ua_stop_all(true);
	ua_close();
	module_app_unload();
	conf_close();
	baresip_close();
	mod_close();
	libre_close();
	// A failure is reported only after teardown, so engine_start's join ends promptly.
	if (err)
		report(err);
}

}

int engine_start(const std::string &dir, const std::string &config, bool sip, bool modules)
{
	if (!config.empty())
		write_file(dir + "/config", config);
	eng.dir = dir;
	eng.reported = false;
	eng.err = 0;
	eng.thread = std::thread(body, sip, modules);
	std::unique_lock<std::mutex> g(eng.lock);
	eng.cond.wait(g, [] { return eng.reported; });
	int err = eng.err;
	g.unlock();
	// Joined on failure, so a later engine_stop finds the thread not joinable.
	if (err)
		eng.thread.join();
	return err;
}

void engine_stop()
{
	{
		std::lock_guard<std::mutex> g(eng.lock);
		// Pushed under the lock, so body cannot clear mq in between.
		if (eng.mq)
			mqueue_push(eng.mq, 0, nullptr);
	}
	if (eng.thread.joinable())
		eng.thread.join();
}

void engine_run(const std::function<void()> &fn)
{
	job j{fn, {}};
	auto f = j.done.get_future();
	{
		std::lock_guard<std::mutex> g(eng.lock);
		if (!eng.mq)
			throw std::runtime_error("engine not running");
		mqueue_push(eng.mq, 1, &j);
	}
	f.wait();
}

// Evaluates pred on the engine thread every 20 ms, at least once even with a zero timeout.
bool engine_wait(const std::function<bool()> &pred, int timeout_ms)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		bool ok = false;
		engine_run([&] { ok = pred(); });
		if (ok)
			return true;
		if (std::chrono::steady_clock::now() >= end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

// Counts this process's threads whose comm name equals want exactly; -1 when /proc cannot be read.
int threads_named(const std::string &want)
{
	int n = 0;
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return -1;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
		std::string name;
		std::getline(f, name);
		n += name == want;
	}
	closedir(d);
	return n;
}

temp_dir::temp_dir()
{
	char tmpl[] = "/tmp/vttest.XXXXXX";
	if (!mkdtemp(tmpl))
		throw std::runtime_error("mkdtemp failed");
	path = tmpl;
}

temp_dir::~temp_dir()
{
	// chmod first so read-only subdirectories can still be removed; the command's result is
	// ignored.
	std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
	if (std::system(cmd.c_str()) != 0) {
	}
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << text;
}

}
