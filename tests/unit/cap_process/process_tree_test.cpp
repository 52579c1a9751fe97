/* The ancestor chain: queried for a child, popped nearest first. */
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "cap_process.h"
#include "cap_process_test_util.h"
#include "common/host_facts.h"

namespace {

// Fixture whose tests share the plugin's process-wide record chain. SetUp sizes it for 16 and
// starts a sleeping child, so this process is always the direct parent of the queried pid;
// TearDown stops the child and releases the chain.
struct ProcessTree : ::testing::Test {
    pid_t child = -1;
    void SetUp() override
    {
        ASSERT_EQ(0, _init_process_info(16));
        child = spawn_child({test_find_program("sleep"), "30"});
        ASSERT_GT(child, 0);
    }
    void TearDown() override
    {
        stop_child(child);
        _free_process_info();
    }

    // Empties the chain as it reads, stopping at the first null. Records are copied by value, so
    // the result does not depend on the popped pointers.
    static std::vector<process_info> pop_all()
    {
        std::vector<process_info> out;
        while (process_info *p = _pop_process_info())
            out.push_back(*p);
        return out;
    }
};

TEST_F(ProcessTree, ChainOfAChildIsChildThenThisProcessThenAncestors)
{
    int n = _query_process_info((uint32_t)child, 0);
    // Two is the least possible, since the child and this process are both readable.
    ASSERT_GE(n, 2);
    std::vector<process_info> chain = pop_all();
    ASSERT_EQ((size_t)n, chain.size());
    EXPECT_EQ(child, chain[0].pid);
    EXPECT_EQ(getpid(), chain[1].pid);
    if (chain.size() > 2) {
        EXPECT_EQ(getppid(), chain[2].pid);
    }
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chain[i].ppid, chain[i + 1].pid) << "each record is the parent of the one before";
        EXPECT_NE(0u, chain[i].guid);
    }
    /* The walk ends at pid 1, or at an ancestor that cannot be read. */
    const process_info &last = chain.back();
    // For example, if the chain stops at pid 500 with ppid 400, reading 400 directly must fail
    // too.
    if (last.pid != 1) {
        process_info probe{};
        EXPECT_NE(CAP_PROC_OK, _get_process_info((uint32_t)last.ppid, &probe));
    }
    // Popped twice, since an empty chain must stay empty.
    EXPECT_EQ(nullptr, _pop_process_info());
    EXPECT_EQ(nullptr, _pop_process_info());
}

TEST_F(ProcessTree, DepthIsLimitedBySize)
{
    int full = _query_process_info((uint32_t)child, 0);
    ASSERT_GE(full, 2);
    // Initialised again without a release between. A full chain of 5 is now cut to 3, while one of
    // 2 stays 2.
    ASSERT_EQ(0, _init_process_info(1));   /* process, parent and one more */
    int n = _query_process_info((uint32_t)child, 0);
    EXPECT_EQ(full < 3 ? full : 3, n);
    EXPECT_EQ((size_t)n, pop_all().size());
}

TEST_F(ProcessTree, NewQueryDropsUnpoppedRecords)
{
    ASSERT_GE(_query_process_info((uint32_t)child, 0), 2);
    // Pops only the child, so the next query starts while its ancestors are still waiting.
    ASSERT_NE(nullptr, _pop_process_info());
    ASSERT_GE(_query_process_info((uint32_t)getpid(), 0), 1);
    process_info *p = _pop_process_info();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(getpid(), p->pid);
}

TEST_F(ProcessTree, QueryWorksAgainAfterRelease)
{
    /* A caller that initialised once may keep querying after a release. */
    _free_process_info();
    EXPECT_EQ(nullptr, _pop_process_info());
    ASSERT_GE(_query_process_info((uint32_t)child, 0), 2);
    process_info *p = _pop_process_info();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(child, p->pid);
}

TEST_F(ProcessTree, FailuresLeaveNothingToPop)
{
    // Reaping the child matters: until waitpid returns, its pid would still exist as a zombie.
    pid_t gone = spawn_child({test_find_program("true")});
    waitpid(gone, nullptr, 0);
    ASSERT_GE(_query_process_info((uint32_t)child, 0), 2);   /* something to drop */
    EXPECT_EQ(CAP_PROC_E_EXITED, _query_process_info((uint32_t)gone, 0));
    EXPECT_EQ(nullptr, _pop_process_info());
    // Bad arguments get their own code, apart from that of an exited process: a second argument of
    // 1, pid 0, and sizes 0 and -1.
    EXPECT_EQ(CAP_PROC_E_ARG, _query_process_info((uint32_t)child, 1));
    EXPECT_EQ(CAP_PROC_E_ARG, _query_process_info(0, 0));
    EXPECT_EQ(CAP_PROC_E_ARG, _init_process_info(0));
    EXPECT_EQ(CAP_PROC_E_ARG, _init_process_info(-1));
}

} // namespace
