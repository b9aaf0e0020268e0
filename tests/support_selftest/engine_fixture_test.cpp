#include "support/engine.h"

#include <gtest/gtest.h>
#include <re.h>
#include <baresip.h>

// The fixture brings up a real engine with SIP in a temp directory and stops it.
TEST(engine_fixture, starts_runs_on_loop_and_stops)
{
	vttest::temp_dir d;
	ASSERT_EQ(0, vttest::engine_start(d.path, "sip_listen\t127.0.0.1:0\n"));
	bool have_sip = false;
	vttest::engine_run([&] { have_sip = uag_sip() != nullptr; });
	EXPECT_TRUE(have_sip);
	vttest::engine_stop();
}
