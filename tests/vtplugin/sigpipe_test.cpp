// After the host unloads the plug-in, SIGPIPE does what the host had set up.
// Each case runs in a child process that loads the built .clap, runs the
// engine, unloads the library and then raises SIGPIPE.
#include "host/vthost.h"
#include "vtbuild.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

enum class disposition { ignored, handler, standard };

volatile sig_atomic_t host_handler_ran;
void host_handler(int) { host_handler_ran = 1; }

struct home_dir {
	std::string path;
	home_dir()
	{
		char tmpl[] = "/tmp/vtsigpipe.XXXXXX";
		if (mkdtemp(tmpl))
			path = tmpl;
	}
	~home_dir()
	{
		if (!path.empty() && system(("rm -rf '" + path + "'").c_str()) != 0) {
		}
	}
};

// child: exit codes above 9 mean the case could not be set up
[[noreturn]] void child(const std::string &home, disposition d, int runs, bool start_fails)
{
	const std::string conf = home + "/.varnatel-tavona";
	if (start_fails) {
		// a file where the directory should be: the configuration cannot be written
		std::ofstream(conf) << "x";
	}
	else {
		mkdir(conf.c_str(), 0700);
		std::ofstream(conf + "/config") << "vt_version\t\tv26.11.1-stable\nnet_interface\t\t127.0.0.1\n";
	}
	if (vthost::isolate_home(home))
		_exit(10);

	struct sigaction sa {};
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = d == disposition::ignored ? SIG_IGN : d == disposition::handler ? host_handler : SIG_DFL;
	sigaction(SIGPIPE, &sa, nullptr);

	{
		vthost::library lib(VT_TEST_PLUGIN);
		if (!lib.ok())
			_exit(11);
		for (int i = 0; i < runs; ++i) {
			const clap_plugin_t *p = lib.create(VT_PLUGIN_ID);
			if (!p)
				_exit(12);
			if (p->init(p) == start_fails)
				_exit(13);
			p->destroy(p);
		}
		lib.unload();
	}
	// still mapped, the case would prove nothing
	if (dlopen(VT_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD))
		_exit(14);

	raise(SIGPIPE);
	if (d == disposition::handler && !host_handler_ran)
		_exit(15);
	_exit(0);
}

}

TEST(sigpipe, host_disposition_holds_after_unload)
{
	struct {
		const char *name;
		disposition d;
		int runs;
		bool start_fails;
	} cases[] = {
		{"ignored, one engine run", disposition::ignored, 1, false},
		{"ignored, two engine runs", disposition::ignored, 2, false},
		{"host handler, one engine run", disposition::handler, 1, false},
		{"default, one engine run", disposition::standard, 1, false},
		{"ignored, start failing in configuration", disposition::ignored, 1, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		home_dir home;
		ASSERT_FALSE(home.path.empty());
		fflush(stdout);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0)
			child(home.path, c.d, c.runs, c.start_fails);
		int status = 0;
		ASSERT_EQ(pid, waitpid(pid, &status, 0));
		if (c.d == disposition::standard) {
			EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
				<< "status " << status << (WIFSIGNALED(status) ? " signal " : " exit ")
				<< (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
		}
		else {
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
				<< "status " << status << (WIFSIGNALED(status) ? " signal " : " exit ")
				<< (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
		}
	}
}
