/* The switch record is read field by field while the module switch writes
 * it. Between two states that both leave scanning on, no record seen after
 * any single store may read as off to the scanner's own test of the switch. */
#include <gtest/gtest.h>

#include <string.h>

#include "mem_scan.h"
#include "ms_publish.h"

namespace {

struct seen {
    int off_reads = 0;
    int stores = 0;
};

void observe(const ms_conf *conf, void *ctx)
{
    seen *s = (seen *)ctx;
    s->stores++;
    if (!ms_conf_scan_on(conf))
        s->off_reads++;
}

struct publish_case {
    const char *name;
    ms_settings from;
    ms_settings to;
    int ends_on;
};

const publish_case k_cases[] = {
    {"mode_flip_with_flags_swapped", {1, 0, 1, 0}, {1, 1, 0, 1}, 1},
    {"mode_flip_back", {1, 1, 0, 1}, {1, 0, 1, 0}, 1},
    {"switch_comes_in_force_with_flag_on", {0, 0, 0, 0}, {1, 1, 0, 1}, 1},
    {"switch_lifted", {1, 0, 0, 0}, {0, 1, 0, 0}, 1},
    {"turned_off", {1, 0, 1, 1}, {1, 0, 0, 0}, 0},
};

class ms_publish : public ::testing::TestWithParam<publish_case> {};

TEST_P(ms_publish, a_change_between_on_states_never_reads_off)
{
    const publish_case &c = GetParam();
    ms_conf rec;
    memset(&rec, 0, sizeof rec);
    ms_publish_to(&rec, &c.from, nullptr, nullptr);
    ASSERT_EQ(ms_conf_scan_on(&rec), ms_settings_scan_on(&c.from));

    seen s;
    ms_publish_to(&rec, &c.to, observe, &s);
    EXPECT_GE(s.stores, 4);
    EXPECT_EQ(ms_conf_scan_on(&rec), c.ends_on);
    if (c.ends_on && ms_settings_scan_on(&c.from)) {
        EXPECT_EQ(s.off_reads, 0) << "a passing reader would stop the worker";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ms_publish, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<publish_case> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
