/* kvo-agent's settings and export names. */
#include <gtest/gtest.h>

#include <string>

#include "agent_settings.h"
#include "frame_test_util.h"
#include "plugin_host.h"

// One line for the [agent] section and the plugin names it must yield, in order. An empty vector
// expects plugin_count 0, which differs from the default list.
struct plugins_case {
    const char *line;
    std::vector<std::string> names;
};

// In the second row blanks around names are trimmed and the empty entry between two commas is
// dropped, leaving three names. A key with no value gives an empty list; only an absent key brings
// in the default scanner.
static const plugins_case k_plugin_lists[] = {
    {"plugins = kvo_mem_scan.30.so", {"kvo_mem_scan.30.so"}},
    {"plugins =  a.1.so , b.2.so,,c.so  ", {"a.1.so", "b.2.so", "c.so"}},
    {"plugins =", {}},
    {"plugins = ../evil.so, ok.so", {"ok.so"}}, /* no paths out of bin/ */
    /* Every entry refused: nothing to start, which the agent ends with status 2. */
    {"plugins = ../evil.so, /usr/lib/x.so", {}},
    {"log_level = 3", {"kvo_mem_scan.30.so"}},  /* key missing: default */
};

TEST(agent_settings, plugin_list_is_split_and_checked)
{
    temp_root root;
    for (const plugins_case &c : k_plugin_lists) {
        root.write("config/agent.ini", std::string("[agent]\n") + c.line + "\n");
        // Fresh for each case, so names from the previous list cannot pass for this one's.
        agent_settings s;
        ASSERT_EQ(load_agent_settings((root.path() + "/config/agent.ini").c_str(), &s), 0);
        std::vector<std::string> got;
        for (int i = 0; i < s.plugin_count; i++)
            got.push_back(s.plugins[i]);
        EXPECT_EQ(got, c.names) << c.line;
    }
}

TEST(agent_settings, bad_numbers_keep_defaults_and_missing_file_hosts_the_scanner)
{
    temp_root root;
    root.write("config/agent.ini",
               "[agent]\nlog_level = 9\nstale_check_interval = 0\nstop_timeout = x\ncharset = GB18030\n");
    agent_settings s;
    ASSERT_EQ(load_agent_settings((root.path() + "/config/agent.ini").c_str(), &s), 0);
    EXPECT_EQ(s.log_level, 2);
    EXPECT_EQ(s.stale_check_interval, 0);
    EXPECT_EQ(s.stop_timeout, 30);
    EXPECT_STREQ(s.charset, "GB18030");

    // A missing file returns -1 but still fills in usable settings, even in a struct that an
    // earlier load has written.
    EXPECT_EQ(load_agent_settings((root.path() + "/config/none.ini").c_str(), &s), -1);
    ASSERT_EQ(s.plugin_count, 1);
    EXPECT_STREQ(s.plugins[0], "kvo_mem_scan.30.so");
    EXPECT_EQ(s.log_level, 2);
}

TEST(agent_settings, export_name_is_file_name_up_to_first_dot)
{
    char out[64];
    ASSERT_EQ(plugin_export_name("kvo_mem_scan.30.so", "_init", out, sizeof out), 0);
    EXPECT_STREQ(out, "kvo_mem_scan_init");
    ASSERT_EQ(plugin_export_name("plain", "_running", out, sizeof out), 0);
    EXPECT_STREQ(out, "plain_running");
    // The full name needs 28 characters and a terminator. With a size of 10 the call fails instead
    // of returning a shortened name.
    EXPECT_EQ(plugin_export_name("a_very_long_plugin_name.so", "_init", out, 10), -1);
}
