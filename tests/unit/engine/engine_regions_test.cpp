/* Scans list mappings from /proc/PID/maps and ask the page map whether a
 * mapping has anything to read; the choice must be the one smaps' sizes
 * give, mapping for mapping and mode for mode, on the victim's kinds of
 * mapping and on the live processes of this machine. */
#include "md_internal.h"
#include "md_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

struct chosen {
    uint64_t start, end;
    int mode;
    bool operator==(const chosen &o) const { return start == o.start && end == o.end && mode == o.mode; }
};

/* What the strategy chooses: from smaps (with sizes) or from maps and the
 * page map. Mappings smaps flags as device memory (io, pf) are left out of
 * both: maps does not show the flag, and reads of them fail page by page. */
static bool choose(uint32_t pid, const md_strategy &g, bool from_smaps, std::vector<chosen> *out)
{
    std::vector<md_vma> smaps;
    if (md_proc_read_smaps(pid, &smaps) != 0)
        return false;
    std::vector<md_vma> vmas;
    int fd = -1;
    if (from_smaps) {
        vmas = smaps;
    } else {
        if (md_proc_read_vmas(pid, &vmas) != 0)
            return false;
        fd = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
    }
    std::vector<md_run> runs;
    md_scan_stats stats = {};
    md_plan_runs(g, vmas, fd, &runs, &stats);
    if (fd >= 0)
        close(fd);
    out->clear();
    for (const md_run &r : runs)
        for (const md_region &reg : r.regions) {
            bool device = false;
            for (const md_vma &v : smaps)
                device |= v.io_mapping && v.start == reg.start;
            if (!device)
                out->push_back({reg.start, reg.end, reg.mode});
        }
    return true;
}

/* Compares both choices; a live process may change in between, so a
 * difference counts only when it stays over three tries. */
/* What changes a process's choice between two readings: its mappings and
 * its page faults (a fault makes a page present). Empty when unreadable. */
static std::string memory_state(uint32_t pid)
{
    std::string out;
    char path[64];
    for (const char *file : {"maps", "stat"}) {
        snprintf(path, sizeof path, "/proc/%u/%s", pid, file);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return "";
        char buf[4096];
        ssize_t n;
        std::string text;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, (size_t)n);
        close(fd);
        if (file[0] == 's') {
            /* minflt (10) and majflt (12) after the command name */
            size_t close_paren = text.rfind(')');
            if (close_paren == std::string::npos)
                return "";
            std::vector<std::string> f;
            size_t at = close_paren + 2;
            while (at < text.size() && f.size() < 12) {
                size_t sp = text.find(' ', at);
                f.push_back(text.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
                at = sp == std::string::npos ? text.size() : sp + 1;
            }
            if (f.size() < 12)
                return "";
            text = f[7] + " " + f[9];
        }
        out += text;
    }
    return out;
}

/* The two choices agree for pid. A reading during which the process mapped,
 * unmapped or faulted pages in is no comparison (the two listings saw two
 * different processes) and is taken again; a process that never holds still
 * for three readings is passed over. */
static bool same_choice(uint32_t pid, const md_strategy &g, std::string *diff)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        std::vector<chosen> a, b;
        std::string before = memory_state(pid);
        if (!choose(pid, g, true, &a) || !choose(pid, g, false, &b))
            return true; /* gone or not readable: nothing to compare */
        if (a == b)
            return true;
        if (before.empty() || before != memory_state(pid)) {
            diff->clear();
            continue;
        }
        char line[200];
        snprintf(line, sizeof line, "pid %u: smaps chose %zu mappings, maps and the page map %zu;", pid, a.size(),
                 b.size());
        *diff = line;
        for (int side = 0; side < 2; side++)
            for (const chosen &c : side == 0 ? a : b) {
                const std::vector<chosen> &other = side == 0 ? b : a;
                if (std::find(other.begin(), other.end(), c) != other.end())
                    continue;
                snprintf(line, sizeof line, " only %s: %llx-%llx mode %d", side == 0 ? "smaps" : "page map",
                         (unsigned long long)c.start, (unsigned long long)c.end, c.mode);
                *diff += line;
            }
    }
    return diff->empty();
}

class EngineRegions : public ::testing::Test {
protected:
    void SetUp() override
    {
        md_set_logger(MD_LOG_WARN, md_test_logger);
        g_md_log.clear();
        ASSERT_TRUE(md_victim_start(&victim));
    }
    void TearDown() override { md_victim_kill(&victim); }
    md_victim victim;
};

TEST_F(EngineRegions, PageMapChoosesAsSmapsDoesOnTheVictim)
{
    /* Every kind the choice tells apart: written and untouched anonymous
     * memory, memory only read (the zero page or the huge zero page,
     * present in the page map but not resident for smaps), one touched page in a large untouched
     * mapping, PROT_NONE, a clean and a copied-on-write file mapping. */
    std::string content(65536, 'y');
    std::string clean = md_test_write("regions_clean.bin", content);
    std::string dirty = md_test_write("regions_dirty.bin", content);
    ASSERT_NE(md_victim_addr(&victim, "region 64 random"), 0u);
    ASSERT_NE(md_victim_addr(&victim, "region 64 none"), 0u);
    ASSERT_NE(md_victim_addr(&victim, "region 1024 read"), 0u);
    ASSERT_NE(md_victim_addr(&victim, "region 1536 hugeread"), 0u);
    uint64_t sparse = md_victim_addr(&victim, "region 4096 none");
    md_victim_plant(&victim, sparse + 4000 * 4096, "touched");
    uint64_t prot = md_victim_addr(&victim, "region 4 random");
    char cmd[64];
    snprintf(cmd, sizeof cmd, "protect %llx 4", (unsigned long long)prot);
    ASSERT_EQ(md_victim_cmd(&victim, cmd), "ok");
    ASSERT_NE(md_victim_addr(&victim, "filemap " + clean), 0u);
    uint64_t d = md_victim_addr(&victim, "filemap " + dirty);
    snprintf(cmd, sizeof cmd, "poke %llx", (unsigned long long)(d + 8192));
    ASSERT_EQ(md_victim_cmd(&victim, cmd), "ok");

    const char *policies[] = {"modified", "all", "none"};
    for (const char *policy : policies)
        for (int swapped = 0; swapped < 2; swapped++) {
            SCOPED_TRACE(std::string(policy) + (swapped ? " read_swapped" : ""));
            md_strategy g;
            md_strategy_defaults(&g);
            ASSERT_EQ(md_strategy_set(&g, "regions", "file_mappings", policy), MD_OK);
            g.read_swapped = (uint32_t)swapped;
            std::vector<chosen> a, b;
            ASSERT_TRUE(choose((uint32_t)victim.pid, g, true, &a));
            ASSERT_TRUE(choose((uint32_t)victim.pid, g, false, &b));
            EXPECT_EQ(a.size(), b.size());
            EXPECT_TRUE(a == b);
            bool has_sparse = false;
            for (const chosen &c : b)
                has_sparse |= c.start == sparse;
            EXPECT_TRUE(has_sparse) << "one touched page makes a mapping worth reading";
        }
}

/* Shapes the victim does not have, on processes the test makes: a fork of
 * this test program (its libraries, heap and stacks, every private page
 * shared copy-on-write with the parent) and a victim whose region was paged
 * out. A process that changes between the two readings is read again. */
TEST_F(EngineRegions, PageMapChoosesAsSmapsDoesOnAForkAndAPagedOutVictim)
{
    uint64_t paged = md_victim_addr(&victim, "region 256 random");
    ASSERT_NE(paged, 0u);
    char cmd[64];
    snprintf(cmd, sizeof cmd, "pageout %llx 256", (unsigned long long)paged);
    md_victim_cmd(&victim, cmd); /* "error" without MADV_PAGEOUT: then resident, compared all the same */
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t copy = fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
        close(ready[0]);
        if (write(ready[1], "r", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    struct {
        const char *what;
        pid_t pid;
    } cases[] = {{"fork of the test", copy}, {"paged-out victim", victim.pid}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const char *policies[] = {"modified", "all"};
        for (const char *policy : policies) {
            md_strategy g;
            md_strategy_defaults(&g);
            ASSERT_EQ(md_strategy_set(&g, "regions", "file_mappings", policy), MD_OK);
            std::vector<chosen> listed;
            ASSERT_TRUE(choose((uint32_t)k.pid, g, false, &listed)) << "the process can be read";
            EXPECT_FALSE(listed.empty());
            std::string diff;
            EXPECT_TRUE(same_choice((uint32_t)k.pid, g, &diff)) << policy << ": " << diff;
        }
    }
    kill(copy, SIGKILL);
    waitpid(copy, nullptr, 0);
}
