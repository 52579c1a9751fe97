/* Fixture of the memory-trojan scanner tests: a temporary installation root
 * whose bin/mdengine.so is one of the scripted engines (tests/fakes/mdengine),
 * the script in this test's memory, the virtual clock (wrapped so that a test
 * can turn the module switch off during a chosen pause), a log capture, and
 * the real capture plugin of the build for the teardown's binding. */
#ifndef KVO_TESTS_MEM_TROJANS_FIXTURE_H
#define KVO_TESTS_MEM_TROJANS_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fakes/mdengine/md_fake.h"
#include "common/log_capture.h"
#include "mem_trojans.h"
#include "plugins/module_switch.h"

class MemTrojans : public ::testing::Test {
public:
    std::string root;
    std::string mods; /* the module directory: capture plugin and file-upload fake */
    test_log log; /* every line of the case */
    /* Lives in static storage: the fake may still read it while it unloads. */
    static md_fake_script script;

    void SetUp() override;
    void TearDown() override;

    /* Points <root>/bin/mdengine.so at a build of the scripted engine
     * ("full", "no_load_rules", "no_set_callback"); "" leaves no engine. */
    void use_engine(const std::string &variant);
    /* mem_trojans_conf.ini with body in section "config". */
    void write_conf(const std::string &body);

    /* Binds the fake module switch as the plugin does; switch_off_at_sleep(n)
     * turns scanning off during the n-th pause taken from now on. */
    void bind_switch();
    void switch_off_at_sleep(int n);
    void set_switch(int16_t on);
    int sleeps() const;

    /* Record i of the scripted summary. */
    void script_record(int i, const char *rule_id, uint32_t score, int32_t hits);
    /* n events of one kind appended to the script. */
    void script_events(int32_t event, int n);
    process_info make_record(int32_t pid, uint64_t guid, const std::string &cmd,
                             const std::string &path);
    std::string in_root(const std::string &rel) const { return root + "/" + rel; }
};

#endif
