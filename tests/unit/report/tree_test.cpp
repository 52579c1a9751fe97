/* "proc_trees" from the capture plugin's process chain. */
#include <cjson/cJSON.h>

#include "mt_report.h"
#include "report_fixture.h"

// Each record's parent is the next one: chain_of(3) gives pids 1000, 1001 and 1002 with guids 500
// to 502. The process itself comes first and its oldest ancestor last.
static std::vector<process_info> chain_of(int n)
{
    std::vector<process_info> chain;
    for (int i = 0; i < n; i++)
        chain.push_back(fixed_record(1000 + i, 1000 + i + 1, 500 + (uint64_t)i,
                                     "p" + std::to_string(i)));
    return chain;
}

/* The pids of the event's tree nodes; {-1} when the key is absent. */
static std::vector<int> tree_pids(cJSON *event)
{
    cJSON *trees = cJSON_GetObjectItemCaseSensitive(event, "proc_trees");
    if (trees == nullptr)
        return {-1};
    std::vector<int> pids;
    cJSON *node;
    cJSON_ArrayForEach(node, trees)
        pids.push_back((int)cJSON_GetObjectItemCaseSensitive(node, "process_id")->valuedouble);
    return pids;
}

// The result of add_proc_trees is not looked at; a failure shows in the returned list, {-1} for an
// absent key.
static std::vector<int> tree_for(Report &t, int records)
{
    t.set_chain(chain_of(records));
    cJSON *event = cJSON_CreateObject();
    add_proc_trees(event, 1000);
    std::vector<int> pids = tree_pids(event);
    cJSON_Delete(event);
    return pids;
}

TEST_F(Report, TreeLeavesOutTheProcessAndItsParentAndShowsAtMost16)
{
    // The pops count the end of the chain as well. Two records take 3 pops, two skipped and one
    // that finds nothing; three take 4. With 20 records reading stops after 2 + 16 = 18, so pids
    // 1018 and 1019 are not read.
    struct {
        int records;
        std::vector<int> pids;
        int pops;
    } cases[] = {
        {2, {-1}, 3},
        {3, {1002}, 4},
        {18, {}, 18},
        {20, {}, 18},
    };
    // Sixteen pids, 1002 to 1017: the first two of the chain are skipped and the array is then
    // full.
    for (int p = 1002; p < 1018; p++) {
        cases[2].pids.push_back(p);
        cases[3].pids.push_back(p);
    }
    cases[2].pops = 2 + 16 + 0; /* the 16 nodes fill the array: no further pop */
    // The plugin's counters run on across the cases, so each case is measured as a difference.
    // Starting from 0 assumes that nothing was popped before this test.
    int pops_before = 0;
    for (auto &c : cases) {
        log.clear();
        EXPECT_EQ(tree_for(*this, c.records), c.pids) << c.records << " records";
        tree_fake_counts n = tree_counts();
        EXPECT_EQ(n.pops - pops_before, c.pops) << c.records << " records";
        pops_before = n.pops;
        EXPECT_EQ(n.last_query_pid, 1000);
        EXPECT_EQ(n.last_query_flags, 0);
        /* None of these is a failure. */
        EXPECT_EQ(count_lines("pop_process_info fail"), 0);
        EXPECT_EQ(count_lines("format_proc_tree failed."), 0);
    }
    /* Initialised once, with 16. */
    EXPECT_EQ(tree_counts().inits, 1);
    EXPECT_EQ(tree_counts().last_init_n, 16);
}

TEST_F(Report, TreeNodeKeysInOrder)
{
    std::vector<process_info> chain = chain_of(3);
    // Turns the GUID of the one node shown, 500 + 2, into "p_502", so tree nodes follow the same
    // flag rule as the process itself.
    chain[2].ppid_flag = 1;
    set_chain(chain);
    cJSON *event = cJSON_CreateObject();
    ASSERT_EQ(add_proc_trees(event, 1000), 0);
    char *text = cJSON_PrintUnformatted(event);
    EXPECT_STREQ(text,
                 "{\"proc_trees\":[{\"process_id\":1002,\"process_guid\":\"p_502\","
                 "\"process_path\":\"/usr/bin/p2\",\"process_md5\":"
                 "\"0123456789abcdef0123456789abcdef\",\"process_cmd_line\":"
                 "\"p2 --name \\\"x\\\"\",\"process_user_name\":\"u_p2\","
                 "\"process_app_type\":\"service:/system.slice/p2.service\"}]}");
    free(text);
    cJSON_Delete(event);
}

TEST_F(Report, FailedInitialisationIsRetriedAndSuccessNeverRepeated)
{
    // A failed initialisation ends the tree before any query. The second attempt below raises the
    // count to 2, which shows that the failure is not kept.
    set_tree_results(-6, 1);
    EXPECT_EQ(tree_for(*this, 3), std::vector<int>{-1});
    EXPECT_EQ(count_lines("init process info failed.", OBX_LOG_WARN), 1);
    EXPECT_EQ(tree_counts().queries, 0);
    EXPECT_EQ(tree_for(*this, 3), std::vector<int>{-1});
    EXPECT_EQ(tree_counts().inits, 2);

    set_tree_results(0, 1);
    EXPECT_EQ(tree_for(*this, 3), std::vector<int>{1002});
    set_tree_results(-6, 1); /* a later failure would not be seen */
    EXPECT_EQ(tree_for(*this, 3), std::vector<int>{1002});
    // Two failures and one success make 3; the last call added none.
    EXPECT_EQ(tree_counts().inits, 3);
}

TEST_F(Report, FailedQueryOrShortChainGivesNoTree)
{
    // Initialisation works but the query is refused, so there is nothing to pop and the key stays
    // out.
    set_tree_results(0, -2);
    EXPECT_EQ(tree_for(*this, 5), std::vector<int>{-1});
    EXPECT_EQ(count_lines("query_process_info fail. ret: -2", OBX_LOG_DEBUG), 1);

    set_tree_results(0, 1);
    // A chain of one ends while the parent is being skipped, which is logged as a failed pop. A
    // chain of two merely has no ancestors left to show and logs nothing, though both give no
    // tree.
    EXPECT_EQ(tree_for(*this, 1), std::vector<int>{-1});
    EXPECT_EQ(count_lines("pop_process_info fail", OBX_LOG_DEBUG), 1);
}
