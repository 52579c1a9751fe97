/* walk_pid_tree: the walk and the rescan walk take only the listed processes
 * and their descendants, by the parent pids of the scripted snapshot; every
 * other process costs neither a pause nor a question to the capture plugin.
 * A value that is no list of pids is refused and every process is walked. */
#include "config.h"
#include "pipeline_fixture.h"

namespace {

class WalkTree : public Pipeline {
protected:
    /* 100 -> 200 -> 300, 100 -> 210; 400 -> 500; 600 alone; 700 is its own
     * parent and 800 and 900 each other's (pids reused while the snapshot
     * was read). */
    void script_tree()
    {
        pids = {100, 200, 300, 210, 400, 500, 600, 700, 800, 900};
        parents = {{100, 1}, {200, 100}, {300, 200}, {210, 100}, {400, 1},
                   {500, 400}, {600, 1}, {700, 700}, {800, 900}, {900, 800}};
    }
    void start_with(const std::string &value)
    {
        write_default_ini("walk_pid_tree=" + value + "\n");
        ASSERT_EQ(start_pipeline(), 0);
    }
    /* One whole walk of a fresh snapshot; the pids the capture plugin was
     * asked about. */
    std::vector<uint32_t> walk_once()
    {
        asked.clear();
        create_proc_snapshot();
        for (int step = 0; step < 100 && g_proc_snapshot != nullptr; step++)
            enum_process(&g_proc_snapshot);
        EXPECT_EQ(g_proc_snapshot, nullptr) << "the walk did not end";
        return asked;
    }
};

struct tree_case {
    const char *name;
    const char *value;
    std::vector<uint32_t> walked; /* in snapshot order */
};

TEST_F(WalkTree, WalkTakesTheListedProcessesAndTheirDescendants)
{
    const std::vector<uint32_t> all = {100, 200, 300, 210, 400, 500, 600, 700, 800, 900};
    const tree_case cases[] = {
        {"absent_means_every_process", nullptr, all},
        {"empty_means_every_process", "", all},
        {"root_and_its_tree", "100", {100, 200, 300, 210}},
        {"inner_process_and_below", "200", {200, 300}},
        {"leaf", "300", {300}},
        {"two_trees", "400, 100", {100, 200, 300, 210, 400, 500}},
        {"listed_twice_walked_once", "600,600", {600}},
        {"not_running_walks_nothing", "12345", {}},
        {"own_parent", "700", {700}},
        {"parent_loop_ends", "800", {800, 900}},
        {"refused_value_walks_everything", "100;200", all},
    };
    for (const tree_case &c : cases) {
        SCOPED_TRACE(c.name);
        stop_pipeline();
        if (c.value == nullptr)
            write_default_ini();
        else
            write_default_ini(std::string("walk_pid_tree=") + c.value + "\n");
        ASSERT_EQ(start_pipeline(), 0);
        script_tree();
        EXPECT_EQ(walk_once(), c.walked);
    }
}

TEST_F(WalkTree, ProcessesOutsideTheTreeCostNoPause)
{
    /* A tree of three among 1000 other processes: one pause before each
     * process of the tree (the snapshot's first entry, which would go
     * without one, is not in it), none for the others. */
    start_with("100");
    for (uint32_t i = 0; i < 1000; i++) {
        pids.push_back(20000 + i);
        if (i == 500) {
            pids.push_back(100);
            pids.push_back(200);
        }
    }
    pids.push_back(300);
    parents = {{200, 100}, {300, 200}};
    uint64_t t0 = get_uptime_msec();
    EXPECT_EQ(walk_once(), (std::vector<uint32_t>{100, 200, 300}));
    EXPECT_EQ(get_uptime_msec() - t0, 3u * 100u);
}

TEST_F(WalkTree, EachSnapshotHasItsOwnTree)
{
    /* The tree is taken from the snapshot being walked: a child that
     * appears by the next snapshot is walked then. */
    start_with("100");
    pids = {100, 200};
    parents = {{200, 1}};
    EXPECT_EQ(walk_once(), (std::vector<uint32_t>{100}));
    pids = {100, 200, 300};
    parents = {{200, 100}, {300, 1}};
    EXPECT_EQ(walk_once(), (std::vector<uint32_t>{100, 200}));
}

TEST_F(WalkTree, RescanWalkQueuesOnlyMatchesInTheTree)
{
    /* Two live children run the same command line; only the one under the
     * listed pid is queued for the rescan. */
    start_with("777");
    uint32_t inside = spawn_child("3100");
    uint32_t outside = spawn_child("3100");
    add_record(make_record(inside, "sleep 3100", k_sleep_path));
    add_record(make_record(outside, "sleep 3100", k_sleep_path));
    pids = {outside, 777, inside};
    parents = {{inside, 777}, {outside, 1}};
    asked.clear();
    EXPECT_EQ(rescan_by_cmd_path("sleep 3100", k_sleep_path), 1);
    EXPECT_EQ(asked, (std::vector<uint32_t>{777, inside}));
    process_info r;
    ASSERT_EQ(fifo_pop(rescan_queue.scan_cache, &r, PROC_INFO_SIZE), 0);
    EXPECT_EQ((uint32_t)r.pid, inside);
    EXPECT_NE(fifo_pop(rescan_queue.scan_cache, &r, PROC_INFO_SIZE), 0);
}

TEST_F(WalkTree, SettingIsLoggedAtStart)
{
    const struct {
        const char *value;
        const char *line;
        int level;
    } cases[] = {
        {"", "walk_pid_tree[]: walking every process", 2},
        {" 42 ,7", "walk_pid_tree[42,7]: walking these processes and their descendants", 2},
        {"42,x", "walk_pid_tree[42,x] is not a list of pids, walking every process", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        stop_pipeline();
        log.clear();
        write_default_ini(std::string("walk_pid_tree=") + c.value + "\n");
        ASSERT_EQ(start_pipeline(), 0);
        EXPECT_EQ(count_lines(c.line, c.level), 1);
    }
    /* The refused value left every process to the walk. */
    EXPECT_EQ(count_lines("walk_pid_tree[]: walking every process", 2), 1);
}

} // namespace
