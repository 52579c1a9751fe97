/* Fixture of the report tests: a temporary installation root (with
 * var/mem_block/ for the dump directory), a module directory in which the
 * recording upload plugin, the scripted host-state plugin and the scripted
 * capture plugin are linked in or left out, a fixed header, a log capture,
 * and helpers to script the detection summary. */
#ifndef KVO_TESTS_REPORT_FIXTURE_H
#define KVO_TESTS_REPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fakes/host_state_fake/host_state_fake.h"
#include "../../fakes/upload2mgr_fake/upload2mgr_fake.h"
#include "cap_tree_fake.h"
#include "common/log_capture.h"
#include "engine/mdengine.h"
#include "mem_scan_impl.h"

class Report : public ::testing::Test {
public:
    std::string root;
    std::string mods;
    test_log log;

    /* The detection summary the rules are built from. */
    std::vector<md_detection_record> records;
    std::vector<int32_t> hits;

    void SetUp() override;
    void TearDown() override;

    /* Links one scripted plugin into the module directory ("upload",
     * "host", "cap"), or links a module without the expected symbols under
     * its name ("upload_nosym" ...), or removes it. */
    void put(const std::string &which);
    void put_without_symbol(const std::string &which);
    void take(const std::string &which);

    /* A scripting export of a linked plugin. */
    void *fake_symbol(const std::string &which, const char *symbol);

    /* Header, parent and chain scripting. */
    void set_header(const log_ctm_header &h, int32_t result = 0);
    void set_parent(const process_info *parent);
    void set_chain(const std::vector<process_info> &chain);
    void set_tree_results(int32_t init_result, int32_t query_result);
    tree_fake_counts tree_counts();

    /* Envelopes the upload plugin received. */
    std::vector<std::string> uploads();
    void set_upload_result(int32_t result);

    /* Appends a record to the detection summary and publishes it. */
    void add_rule(const char *id, const char *name, int32_t type, uint32_t score, int32_t hit,
                  const char *version = "1.0", const char *description = "");

    /* Log queries. */
    int count_lines(const std::string &text, int level = -1) const
    {
        return log.count(text, level);
    }
    int line_index(const std::string &text, int from = 0) const { return log.index(text, from); }

    std::string dump_dir() const; /* realpath(root)/var/mem_block/ */
};

/* Fixed test values. */
log_ctm_header fixed_header();
process_info fixed_record(int32_t pid, int32_t ppid, uint64_t guid, const std::string &tag);

/* The "message" of an envelope, parsed; null when it is not there. */
std::string message_of(const std::string &envelope);

#endif
