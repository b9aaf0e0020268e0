// The plug-in as a host sees it: the built .clap, reached only through clap_entry.
// No instance here is initialised, so no engine starts: audio is only copied.
#include "host/vthost.h"
#include "vtbuild.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>

namespace {

// Each test gets the loaded library and one instance that is created but never initialised; if
// loading or creation fails, the assertion ends SetUp with plugin still null, so TearDown only
// destroys an instance that exists.
struct surface : ::testing::Test {
	vthost::library lib{VT_TEST_PLUGIN};
	const clap_plugin_t *plugin = nullptr;

	void SetUp() override
	{
		ASSERT_TRUE(lib.ok()) << lib.error();
		plugin = lib.create(VT_PLUGIN_ID);
		ASSERT_NE(nullptr, plugin);
	}
	void TearDown() override
	{
		if (plugin)
			plugin->destroy(plugin);
	}
};

// Every sample gets a raw 32-bit pattern from a seeded generator, copied bit for bit, so samples
// can be NaN, infinities or denormals; a fixed seed per test keeps the data reproducible while
// each test uses its own data.
void fill_random(vthost::audio &a, unsigned seed)
{
	std::mt19937 rng(seed);
	for (auto &c : a.ch)
		for (auto &s : c) {
			uint32_t bits = rng();
			memcpy(&s, &bits, sizeof(s));
		}
}

// Compares the first n floats as bytes rather than with ==, because NaN never equals itself and -0
// equals +0; a vector shorter than n gives false instead of reading past its end.
bool same_bits(const std::vector<float> &a, const std::vector<float> &b, size_t n)
{
	return a.size() >= n && b.size() >= n && 0 == memcmp(a.data(), b.data(), n * sizeof(float));
}

}

// Factory lookup must match the id exactly: a longer id, a shorter one, different case, another
// factory's id, the empty string and a null pointer must all return null.
TEST(entry, version_and_factory_lookup)
{
	vthost::library lib(VT_TEST_PLUGIN);
	ASSERT_TRUE(lib.ok()) << lib.error();
	const clap_plugin_entry_t *e = lib.entry();
	EXPECT_EQ(1u, e->clap_version.major);
	EXPECT_EQ(2u, e->clap_version.minor);
	EXPECT_EQ(10u, e->clap_version.revision);
	EXPECT_NE(nullptr, e->get_factory("clap.plugin-factory"));
	for (const char *id : {"", "clap.plugin-factory.x", "clap.plugin-factor", "CLAP.PLUGIN-FACTORY",
			       "clap.preset-discovery-factory/2"})
		EXPECT_EQ(nullptr, e->get_factory(id)) << id;
	EXPECT_EQ(nullptr, e->get_factory(nullptr));
}

// Exactly one descriptor is offered, so index 1 is out of range and must return null.
TEST(entry, descriptor_fields)
{
	vthost::library lib(VT_TEST_PLUGIN);
	ASSERT_TRUE(lib.ok()) << lib.error();
	const clap_plugin_factory_t *f = lib.factory();
	ASSERT_NE(nullptr, f);
	EXPECT_EQ(1u, f->get_plugin_count(f));
	EXPECT_EQ(nullptr, f->get_plugin_descriptor(f, 1));
	const clap_plugin_descriptor_t *d = f->get_plugin_descriptor(f, 0);
	ASSERT_NE(nullptr, d);
	EXPECT_EQ(1u, d->clap_version.major);
	EXPECT_EQ(2u, d->clap_version.minor);
	EXPECT_EQ(10u, d->clap_version.revision);
	EXPECT_STREQ(VT_PLUGIN_ID, d->id);
	EXPECT_STREQ("Varnatel Tavona", d->name);
	EXPECT_STREQ("Quendal", d->vendor);
	EXPECT_STREQ(VT_URL, d->url);
	EXPECT_STREQ(VT_MANUAL_URL, d->manual_url);
	EXPECT_STREQ(VT_URL, d->support_url);
	EXPECT_EQ(0, strncmp(d->url, "https://", 8)) << d->url;
	EXPECT_EQ(0, strncmp(d->manual_url, "https://", 8)) << d->manual_url;
	EXPECT_STREQ("26.11.0", d->version);
	EXPECT_STREQ("Varnatel Tavona DAW plugin", d->description);
	ASSERT_NE(nullptr, d->features);
	// The feature list must end with a null pointer after these three entries.
	EXPECT_STREQ("audio-effect", d->features[0]);
	EXPECT_STREQ("utility", d->features[1]);
	EXPECT_STREQ("stereo", d->features[2]);
	EXPECT_EQ(nullptr, d->features[3]);
}

// Each row pairs a requested version with the expected outcome: major 0 is refused whatever the
// minor and revision, while any major from 1 up is accepted.
TEST(entry, create_refuses_version_0_and_other_ids)
{
	vthost::library lib(VT_TEST_PLUGIN);
	ASSERT_TRUE(lib.ok()) << lib.error();

	struct {
		clap_version_t v;
		bool created;
	} versions[] = {
		{{0, 2, 10}, false}, {{0, 99, 99}, false}, {{1, 0, 0}, true},
		{{1, 2, 10}, true},  {{1, 9, 0}, true},    {{2, 0, 0}, true},
	};
	for (const auto &c : versions) {
		const clap_plugin_t *p = lib.create(VT_PLUGIN_ID, c.v);
		EXPECT_EQ(c.created, p != nullptr) << c.v.major << "." << c.v.minor << "." << c.v.revision;
		if (p) {
			// the record is the instance's first member
			EXPECT_EQ((const void *)p, p->plugin_data);
			EXPECT_STREQ(VT_PLUGIN_ID, p->desc->id);
			p->destroy(p);
		}
	}

	// Near misses of the id (empty, one extra character, one character short, uppercased, leading
	// space) must all be refused, so matching is exact and case-sensitive; a null id is refused
	// too.
	const std::string id = VT_PLUGIN_ID;
	std::string upper = id;
	for (auto &ch : upper)
		ch = (char)toupper((unsigned char)ch);
	for (const std::string &bad : {std::string(), id + "x", id.substr(0, id.size() - 1), upper, " " + id})
		EXPECT_EQ(nullptr, lib.create(bad.c_str())) << "'" << bad << "'";
	EXPECT_EQ(nullptr, lib.create(nullptr));
}

// Only the audio-ports extension is answered; other common extensions and near misses of its id
// return null.
TEST_F(surface, only_the_audio_ports_extension)
{
	EXPECT_NE(nullptr, plugin->get_extension(plugin, "clap.audio-ports"));
	for (const char *id : {"clap.params", "clap.state", "clap.latency", "clap.audio-ports.x", "clap.audio-port", ""})
		EXPECT_EQ(nullptr, plugin->get_extension(plugin, id)) << id;
}

TEST_F(surface, one_stereo_port_each_way)
{
	auto *ports = static_cast<const clap_plugin_audio_ports_t *>(plugin->get_extension(plugin, "clap.audio-ports"));
	ASSERT_NE(nullptr, ports);
	for (bool input : {true, false}) {
		SCOPED_TRACE(input ? "input" : "output");
		EXPECT_EQ(1u, ports->count(plugin, input));

		// The struct is pre-filled with a non-zero byte pattern, so a field the plug-in forgets to
		// write fails the checks below instead of passing by chance on zeroed memory.
		clap_audio_port_info_t info;
		memset(&info, 0xab, sizeof(info));
		EXPECT_TRUE(ports->get(plugin, 0, input, &info));
		EXPECT_EQ(0u, info.id);
		EXPECT_STREQ(input ? "Input" : "Output", info.name);
		EXPECT_EQ('\0', info.name[sizeof(info.name) - 1]);
		EXPECT_EQ((uint32_t)CLAP_AUDIO_PORT_IS_MAIN, info.flags);
		EXPECT_EQ(2u, info.channel_count);
		EXPECT_STREQ("stereo", info.port_type);
		EXPECT_EQ(0u, info.in_place_pair);

		// Index 1 is past the single port: get must return false and leave the struct byte for
		// byte as it was.
		clap_audio_port_info_t untouched, before;
		memset(&untouched, 0x5c, sizeof(untouched));
		before = untouched;
		EXPECT_FALSE(ports->get(plugin, 1, input, &untouched));
		EXPECT_EQ(0, memcmp(&before, &untouched, sizeof(before)));
	}
}

TEST_F(surface, long_block_is_copied_bit_exact)
{
	// The output starts at 7.0, so any sample the plug-in fails to write shows up as a mismatch
	// against the random input.
	vthost::audio in(2, 10000), out(2, 10000, 7.0f);
	fill_random(in, 1);
	EXPECT_EQ(CLAP_PROCESS_CONTINUE, vthost::process(plugin, in, out, 10000));
	EXPECT_TRUE(same_bits(in.ch[0], out.ch[0], 10000));
	EXPECT_TRUE(same_bits(in.ch[1], out.ch[1], 10000));
}

// The same buffer is given as both input and output; copying it onto itself must leave every
// sample unchanged.
TEST_F(surface, in_place_buffers_stay_as_they_were)
{
	vthost::audio io(2, 5000);
	fill_random(io, 2);
	const auto before = io.ch;
	clap_audio_buffer_t b = io.buffer();
	EXPECT_EQ(CLAP_PROCESS_CONTINUE, vthost::process(plugin, &b, 1, &b, 1, 5000));
	EXPECT_TRUE(same_bits(before[0], io.ch[0], 5000));
	EXPECT_TRUE(same_bits(before[1], io.ch[1], 5000));
}

// One input channel is written to both outputs; with one output channel, only the left input is
// copied.
TEST_F(surface, mono_input_goes_to_both_outputs_and_mono_output_gets_left)
{
	vthost::audio mono_in(1, 300), stereo_out(2, 300, 7.0f);
	fill_random(mono_in, 3);
	vthost::process(plugin, mono_in, stereo_out, 300);
	EXPECT_TRUE(same_bits(mono_in.ch[0], stereo_out.ch[0], 300));
	EXPECT_TRUE(same_bits(mono_in.ch[0], stereo_out.ch[1], 300));

	vthost::audio stereo_in(2, 300), mono_out(1, 300, 7.0f);
	fill_random(stereo_in, 4);
	vthost::process(plugin, stereo_in, mono_out, 300);
	EXPECT_TRUE(same_bits(stereo_in.ch[0], mono_out.ch[0], 300));
}

TEST_F(surface, channels_beyond_two_are_left_alone)
{
	// Six channels each way: only the first two are copied, and channels 3 to 6 must keep their
	// 7.0 fill.
	vthost::audio in(6, 256), out(6, 256, 7.0f);
	fill_random(in, 5);
	vthost::process(plugin, in, out, 256);
	EXPECT_TRUE(same_bits(in.ch[0], out.ch[0], 256));
	EXPECT_TRUE(same_bits(in.ch[1], out.ch[1], 256));
	for (int c = 2; c < 6; ++c)
		EXPECT_EQ(std::vector<float>(256, 7.0f), out.ch[c]) << "channel " << c + 1;
}

// Every case below lacks usable 32-bit audio; each must still return CONTINUE and write nothing.
TEST_F(surface, blocks_without_usable_audio_leave_the_output_alone)
{
	vthost::audio in(2, 64), out(2, 64, 7.0f);
	fill_random(in, 6);
	const std::vector<float> untouched(64, 7.0f);
	std::vector<double> d64(64, 0.25);
	// Input and output share this one 64-bit array, so the final check shows the plug-in neither
	// writes 64-bit data nor treats it as 32-bit.
	double *d64p[2] = {d64.data(), d64.data()};

	clap_audio_buffer_t i = in.buffer(), o = out.buffer();
	// In field order: no 32-bit data, two 64-bit channels, zero latency, no constant mask.
	clap_audio_buffer_t i64{nullptr, d64p, 2, 0, 0}, o64{nullptr, d64p, 2, 0, 0};
	clap_audio_buffer_t i0 = i, o0 = o;
	i0.channel_count = 0;
	o0.channel_count = 0;

	struct {
		const char *name;
		const clap_audio_buffer_t *in;
		uint32_t in_count;
		clap_audio_buffer_t *out;
		uint32_t out_count;
		uint32_t frames;
	} cases[] = {
		{"64-bit input only", &i64, 1, &o, 1, 64},
		{"64-bit output only", &i, 1, &o64, 1, 64},
		{"zero frames", &i, 1, &o, 1, 0},
		{"no input port", nullptr, 0, &o, 1, 64},
		{"no output port", &i, 1, nullptr, 0, 64},
		{"input without channels", &i0, 1, &o, 1, 64},
		{"output without channels", &i, 1, &o0, 1, 64},
	};
	for (auto &c : cases) {
		EXPECT_EQ(CLAP_PROCESS_CONTINUE, vthost::process(plugin, c.in, c.in_count, c.out, c.out_count, c.frames))
			<< c.name;
		EXPECT_EQ(untouched, out.ch[0]) << c.name;
		EXPECT_EQ(untouched, out.ch[1]) << c.name;
	}
	EXPECT_EQ(std::vector<double>(64, 0.25), d64);
}

TEST_F(surface, lifecycle_calls_without_init_do_nothing_harmful)
{
	// Without init, activate and start_processing still report success, and the remaining calls
	// must simply return.
	EXPECT_TRUE(plugin->activate(plugin, 44100.0, 32, 4096));
	EXPECT_TRUE(plugin->start_processing(plugin));
	plugin->reset(plugin);
	plugin->on_main_thread(plugin);
	plugin->stop_processing(plugin);
	plugin->deactivate(plugin);
}
