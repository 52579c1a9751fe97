/* The window table: a window whose bytes have not changed since the last
 * scan of the same process instance with the same compiled rules is read
 * but not matched again, and what it matched then is reported again, as a
 * match would be. Anything that could change the result (bytes, the pages
 * read, the window's place, the rules, fast mode, another process under the
 * pid) makes it match again. The table stays under its limit. */
#include "md_internal.h"
#include "md_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <signal.h>
#include <sys/wait.h>

static const uint64_t W = 64 * 1024;

/* The table alone is shown with the prefilter off, so that every window
 * is one libyara would be given; how the two combine is its own test. */
static std::string digest_strategy(const std::string &table_kib = "4096", const std::string &prefilter = "0")
{
    return "[scan]\nwindow_kib = 64\noverlap_kib = 8\nthreads = 2\nprefilter = " + prefilter +
           "\ndigest_table_kib = " + table_kib + "\n[limits]\nmax_cpu_percent = 0\n[progress]\nprogress_mib = 0\nprogress_ms = 0\n";
}

class EngineDigest : public md_victim_test {
protected:
    std::string strategy_name() const override { return "digest.ini"; }
    std::string strategy_text() const override { return digest_strategy(); }

    void load_rules(const std::string &name, const std::string &text)
    {
        ASSERT_EQ(md_load_rules(scanner, md_test_write(name, text).c_str(), nullptr), MD_OK);
    }
    /* Each scan's blocks alone: a reused window reports its block again. */
    int32_t scan(pid_t pid)
    {
        rec.blocks.clear();
        return md_victim_test::scan(pid);
    }
    uint64_t reused() const { return scanner->windows_reused; }
    /* Bytes written into the victim from here while it sleeps in its read:
     * only they change between two scans, none of the victim's own memory
     * (a command would rewrite its stack and buffers). */
    void put(uint64_t addr, const std::string &bytes) { ASSERT_TRUE(md_victim_write(&victim, addr, bytes)); }
    uint32_t processes_held() const
    {
        uint32_t p;
        uint64_t w, b;
        md_digest_counts(scanner->digests, &p, &w, &b);
        return p;
    }
    uint64_t windows_held() const
    {
        uint32_t p;
        uint64_t w, b;
        md_digest_counts(scanner->digests, &p, &w, &b);
        return w;
    }
};

static bool block_holds(const md_seen_block &b, uint64_t addr, const std::string &marker)
{
    return b.address <= addr && addr + marker.size() <= b.address + b.size &&
           b.data.substr(addr - b.address, marker.size()) == marker;
}

/* With the prefilter, a window it proves clean is not digested: searching
 * it again costs no more than its digest would, so the table holds only the
 * windows libyara was given, and reuses them as before. */
class EngineDigestPrefilter : public EngineDigest {
protected:
    std::string strategy_text() const override { return digest_strategy("4096", "1"); }
};

TEST_F(EngineDigestPrefilter, OnlyWindowsGivenToLibyaraAreKeptAndReused)
{
    std::string first = md_test_marker("KEPT"), later = md_test_marker("LATER");
    load_rules("digest.yar", md_test_rule("kept_rule", {first}) + md_test_rule("later_rule", {later}));
    uint64_t base = md_victim_addr(&victim, "region 128 random"); /* 8 windows */
    ASSERT_NE(base, 0u);
    md_victim_plant(&victim, base + 2 * W + 20000, first);

    ASSERT_EQ(scan(victim.pid), MD_OK);
    md_scan_stats one = stats();
    ASSERT_EQ(rec.blocks_for("kept_rule"), 1);
    EXPECT_EQ(one.windows_prefiltered, one.windows_scanned - 1) << "the marker's window alone was matched";
    EXPECT_EQ(windows_held(), 1u) << "and it alone was kept";

    ASSERT_EQ(scan(victim.pid), MD_OK);
    md_scan_stats two = stats();
    EXPECT_EQ(reused(), 1u);
    EXPECT_EQ(two.windows_prefiltered, two.windows_scanned - 1);
    ASSERT_EQ(rec.blocks_for("kept_rule"), 1);
    EXPECT_TRUE(block_holds(rec.blocks[0], base + 2 * W + 20000, first));

    /* A marker in a window proved clean before: it is matched and found,
     * and kept beside the first. */
    put(base + 5 * W + 20000, later);
    ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_EQ(reused(), 1u);
    EXPECT_EQ(rec.blocks_for("kept_rule"), 1);
    EXPECT_EQ(rec.blocks_for("later_rule"), 1);
    EXPECT_EQ(windows_held(), 2u);

    /* The first marker overwritten: its window is proved clean now, and
     * not reported from its old digest. */
    put(base + 2 * W + 20000, std::string(first.size(), 'z'));
    ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_EQ(rec.blocks_for("kept_rule"), 0);
    EXPECT_EQ(rec.blocks_for("later_rule"), 1);
}

/* Unchanged: every window from the table, the detection reported again with
 * the window's bytes, nothing given to libyara. A marker written into a
 * clean window afterwards: that window alone is matched, and found. The
 * first marker overwritten: no longer reported. */
TEST_F(EngineDigest, OnlyChangedWindowsAreMatchedAndDetectionsAreReportedAgain)
{
    std::string first = md_test_marker("KEPT"), later = md_test_marker("LATER");
    load_rules("digest.yar", md_test_rule("kept_rule", {first}) + md_test_rule("later_rule", {later}));
    uint64_t base = md_victim_addr(&victim, "region 128 random"); /* 8 windows */
    ASSERT_NE(base, 0u);
    md_victim_plant(&victim, base + 2 * W + 100, first);

    ASSERT_EQ(scan(victim.pid), MD_OK);
    md_scan_stats one = stats();
    EXPECT_EQ(reused(), 0u);
    EXPECT_EQ(one.bytes_scanned, one.bytes_read);
    ASSERT_EQ(rec.blocks_for("kept_rule"), 1);

    ASSERT_EQ(scan(victim.pid), MD_OK);
    md_scan_stats two = stats();
    EXPECT_EQ(two.bytes_read, one.bytes_read);
    EXPECT_EQ(two.windows_scanned, one.windows_scanned);
    EXPECT_EQ(reused(), two.windows_scanned) << "every window came from the table";
    EXPECT_EQ(two.bytes_scanned, 0u) << "nothing was matched";
    ASSERT_EQ(rec.blocks_for("kept_rule"), 1);
    EXPECT_TRUE(block_holds(rec.blocks[0], base + 2 * W + 100, first));
    EXPECT_EQ(two.blocks_reported, 1u);
    md_detection_info info;
    ASSERT_EQ(md_get_detection_info(scanner, &info), MD_OK);
    EXPECT_EQ(info.hits[0], 1);

    /* The same bytes written again: nothing changed, nothing matched. */
    put(base + 2 * W + 101, first.substr(1));
    ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_EQ(reused(), stats().windows_scanned);
    EXPECT_EQ(stats().bytes_scanned, 0u);
    EXPECT_EQ(rec.blocks_for("kept_rule"), 1);

    /* A marker written into window 5 past window 4's overlap: that window
     * alone is matched again; the region's seven others come from the
     * table. */
    put(base + 5 * W + 20000, later);
    ASSERT_EQ(scan(victim.pid), MD_OK);
    md_scan_stats three = stats();
    EXPECT_EQ(three.windows_scanned - reused(), 1u) << "the written window alone";
    EXPECT_LE(three.bytes_scanned, W + 8192) << "one window and its overlap";
    EXPECT_EQ(rec.blocks_for("kept_rule"), 1);
    ASSERT_EQ(rec.blocks_for("later_rule"), 1);
    for (const md_seen_block &b : rec.blocks) {
        if (b.rule_id == "later_rule") {
            EXPECT_TRUE(block_holds(b, base + 5 * W + 20000, later));
        }
    }

    put(base + 2 * W + 100, std::string(first.size(), 'z'));
    ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_EQ(rec.blocks_for("kept_rule"), 0);
    EXPECT_EQ(rec.blocks_for("later_rule"), 1);
}

/* A marker in the overlap belongs to the next window; a window that was
 * reused and its neighbour that was matched again still share it out once. */
TEST_F(EngineDigest, OverlapOwnershipHoldsAcrossReusedAndMatchedWindows)
{
    std::string m = md_test_marker("OVERLAP");
    load_rules("overlap.yar", md_test_rule("overlap_rule", {m}));
    uint64_t base = md_victim_addr(&victim, "region 64 random"); /* 4 windows */
    ASSERT_NE(base, 0u);
    md_victim_plant(&victim, base + W + 100, m); /* in window 0's overlap, owned by window 1 */
    ASSERT_EQ(scan(victim.pid), MD_OK);
    ASSERT_EQ(rec.blocks_for("overlap_rule"), 1);
    EXPECT_EQ(rec.blocks[0].address, base + W);

    /* Window 0 changes (outside its overlap); window 1 does not. */
    put(base + 10, "changed");
    ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_GE(reused(), 1u);
    ASSERT_EQ(rec.blocks_for("overlap_rule"), 1);
    EXPECT_EQ(rec.blocks[0].address, base + W);
}

/* What makes every window match again. */
TEST_F(EngineDigest, RulesFastModeAndTableOffMatchAgain)
{
    std::string m = md_test_marker("RULES");
    std::string rules = md_test_rule("rules_rule", {m});
    load_rules("same.yar", rules);
    uint64_t base = md_victim_addr(&victim, "region 64 random");
    ASSERT_NE(base, 0u);
    md_victim_plant(&victim, base + 3 * W + 1, m);
    ASSERT_EQ(scan(victim.pid), MD_OK);

    struct {
        const char *what;
        void (*change)(md_scanner_t);
        bool reuses;
    } cases[] = {
        {"nothing changed", [](md_scanner_t) {}, true},
        {"the same rule file loaded again (the shared set)",
         [](md_scanner_t s) { ASSERT_EQ(md_load_rules(s, (md_test_dir() + "/same.yar").c_str(), nullptr), MD_OK); },
         true},
        {"rules rewritten",
         [](md_scanner_t s) {
             std::string text = "rule other_rule { strings: $a = \"x-other-x\" condition: $a }\n";
             ASSERT_EQ(md_load_rules(s, md_test_write("same.yar", text + "\n").c_str(), nullptr), MD_OK);
         },
         false},
        {"fast mode off", [](md_scanner_t s) { md_set_strategy_value(s, "scan", "fast_mode", "0"); }, false},
        {"table off", [](md_scanner_t s) { md_set_strategy_value(s, "scan", "digest_table_kib", "0"); },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.change(scanner);
        ASSERT_EQ(scan(victim.pid), MD_OK);
        EXPECT_EQ(reused(), c.reuses ? stats().windows_scanned : 0u);
        /* The next scan, with nothing changed, reuses again (except with the table off). */
        ASSERT_EQ(scan(victim.pid), MD_OK);
        bool off = std::string(c.what) == "table off";
        EXPECT_EQ(reused(), off ? 0u : stats().windows_scanned);
        EXPECT_EQ(scanner->digests == nullptr, off);
    }
}

/* Bounded: with room for three and a half victims, scanning six keeps the latest
 * ones; the first scanned is dropped and matched whole again. A victim that
 * exits is dropped within a few scans. One process bigger than the whole
 * limit keeps nothing. */
TEST_F(EngineDigest, TableStaysUnderItsLimitAndForgetsExitedProcesses)
{
    load_rules("bound.yar", md_test_rule("bound_rule", {md_test_marker("BOUND")}));
    ASSERT_NE(md_victim_addr(&victim, "region 2048 random"), 0u); /* 128 windows: 4 KiB in the table */
    ASSERT_EQ(scan(victim.pid), MD_OK);
    uint32_t p;
    uint64_t windows, one_victim;
    md_digest_counts(scanner->digests, &p, &windows, &one_victim);
    ASSERT_EQ(p, 1u);
    ASSERT_GE(windows, 128u);

    uint64_t cap_kib = (one_victim * 3 + one_victim / 2) / 1024;
    ASSERT_EQ(md_set_strategy_value(scanner, "scan", "digest_table_kib", std::to_string(cap_kib).c_str()), MD_OK);
    md_victim more[5];
    for (md_victim &v : more) {
        ASSERT_TRUE(md_victim_start(&v));
        ASSERT_NE(md_victim_addr(&v, "region 2048 random"), 0u);
        ASSERT_EQ(scan(v.pid), MD_OK);
        uint64_t bytes;
        md_digest_counts(scanner->digests, &p, &windows, &bytes);
        EXPECT_LE(bytes, cap_kib * 1024);
    }
    EXPECT_EQ(processes_held(), 3u);
    ASSERT_EQ(scan(more[4].pid), MD_OK);
    EXPECT_EQ(reused(), stats().windows_scanned) << "the latest process is held";
    ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_EQ(reused(), 0u) << "the first process was dropped for the later ones";

    /* Exited processes go: each scan checks a few of the others. */
    uint32_t before = processes_held();
    for (int i = 0; i < 4; i++)
        md_victim_kill(&more[i]);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_EQ(processes_held(), 2u) << "of " << before;
    md_victim_kill(&more[4]);

    ASSERT_EQ(md_set_strategy_value(scanner, "scan", "digest_table_kib", "1"), MD_OK);
    ASSERT_EQ(scan(victim.pid), MD_OK);
    ASSERT_EQ(scan(victim.pid), MD_OK);
    EXPECT_EQ(reused(), 0u);
    EXPECT_TRUE(g_md_log.contains("exceeds scan.digest_table_kib"));
    uint64_t bytes;
    md_digest_counts(scanner->digests, &p, &windows, &bytes);
    EXPECT_EQ(windows, 0u);
    EXPECT_LE(bytes, 1024u);
}

/* The table itself, on made-up windows: the digest covers the place, the
 * runs read and their bytes; another instance under the pid, or other
 * rules, find nothing; a table of another key gives other digests, every
 * hasher of one table (one per matching thread) the same. */
TEST(EngineDigestTable, DigestCoversWhatDecidesTheResult)
{
    md_digest_table *t = md_digest_create();
    ASSERT_NE(t, nullptr);
    std::mt19937_64 rng(20261224);
    std::vector<uint8_t> buf(W + 8192);
    for (uint8_t &b : buf)
        b = (uint8_t)rng();
    std::vector<md_span> spans = {{0, 16384}, {32768, W + 8192 - 32768}};
    md_digest_hasher *h = md_digest_hasher_new(t), *h2 = md_digest_hasher_new(t);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h2, nullptr);
    md_digest base, again;
    md_digest_window(h, 0x10000, buf.size(), W, spans, buf.data(), &base);
    md_digest_window(h2, 0x10000, buf.size(), W, spans, buf.data(), &again);
    EXPECT_EQ(memcmp(&again, &base, sizeof base), 0) << "a second hasher of the table";
    md_digest_hasher_free(h2);

    struct {
        const char *what;
        uint64_t address, len, owned;
        std::vector<md_span> spans;
        size_t flip; /* byte to change, or SIZE_MAX */
        bool same;
    } cases[] = {
        {"the same window", 0x10000, buf.size(), W, spans, SIZE_MAX, true},
        {"a byte in a read run", 0x10000, buf.size(), W, spans, 40000, false},
        {"a byte in the last page", 0x10000, buf.size(), W, spans, buf.size() - 1, false},
        {"a byte in a page not read", 0x10000, buf.size(), W, spans, 20000, true},
        {"another address", 0x20000, buf.size(), W, spans, SIZE_MAX, false},
        {"another owned part", 0x10000, buf.size(), W - 4096, spans, SIZE_MAX, false},
        {"a page more read", 0x10000, buf.size(), W, {{0, 20480}, {32768, W + 8192 - 32768}}, SIZE_MAX, false},
        {"runs split differently", 0x10000, buf.size(), W, {{0, 8192}, {8192, 8192}, {32768, W + 8192 - 32768}},
         SIZE_MAX, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = buf;
        if (c.flip != SIZE_MAX)
            b[c.flip] ^= 0x01;
        md_digest d;
        md_digest_window(h, c.address, c.len, c.owned, c.spans, b.data(), &d);
        EXPECT_EQ(memcmp(&d, &base, sizeof d) == 0, c.same);
    }

    md_digest_table *other = md_digest_create();
    ASSERT_NE(other, nullptr);
    md_digest_hasher *oh = md_digest_hasher_new(other);
    ASSERT_NE(oh, nullptr);
    md_digest d;
    md_digest_window(oh, 0x10000, buf.size(), W, spans, buf.data(), &d);
    EXPECT_NE(memcmp(&d, &base, sizeof d), 0) << "each table has its own key";
    md_digest_hasher_free(oh);
    md_digest_destroy(other);

    /* Kept for one instance and rule set; found only for those. The pid is
     * this process's own, so the table's liveness check keeps it. */
    md_proc_stat st;
    ASSERT_EQ(md_proc_read_stat((uint32_t)getpid(), &st), 0);
    uint32_t pid = (uint32_t)getpid();
    md_proc_windows *p = md_digest_begin(t, pid, st.starttime, 7, 1);
    md_digest_keep(p, 0x10000, base, {3, 5}, {9});
    md_digest_end(t, p, pid, true, 1 << 20);
    struct {
        const char *what;
        uint64_t starttime, generation;
        uint32_t fast;
        bool found;
    } lookups[] = {
        {"same instance and rules", st.starttime, 7, 1, true},
        {"other rules", st.starttime, 8, 1, false},
        {"fast mode changed", st.starttime, 7, 0, false},
        {"another process under the pid", st.starttime + 1, 7, 1, false},
        {"the first instance after the other was seen", st.starttime, 7, 1, false},
    };
    for (const auto &c : lookups) {
        SCOPED_TRACE(c.what);
        p = md_digest_begin(t, pid, c.starttime, c.generation, c.fast);
        std::vector<uint32_t> owned, unlocated;
        bool found = md_digest_find(p, 0x10000, base, &owned, &unlocated);
        EXPECT_EQ(found, c.found);
        if (found) {
            EXPECT_EQ(owned, (std::vector<uint32_t>{3, 5}));
            EXPECT_EQ(unlocated, (std::vector<uint32_t>{9}));
            md_digest_keep(p, 0x10000, base, owned, unlocated);
        }
        md_digest_end(t, p, pid, true, 1 << 20);
        /* Restore the entry for the next lookup where the case expects one. */
        if (std::string(c.what) == "other rules" || std::string(c.what) == "fast mode changed") {
            p = md_digest_begin(t, pid, st.starttime, 7, 1);
            md_digest_keep(p, 0x10000, base, {3, 5}, {9});
            md_digest_end(t, p, pid, true, 1 << 20);
        }
    }
    md_digest_hasher_free(h);
    md_digest_destroy(t);
}

/* A window is taken from the table only when all 16 bytes of its digest are
 * the same: digests that differ in their first half alone, or in their
 * second half alone, are another window's bytes. */
TEST(EngineDigestTable, EveryByteOfTheDigestDecidesAMatch)
{
    md_digest_table *t = md_digest_create();
    ASSERT_NE(t, nullptr);
    md_proc_stat st;
    ASSERT_EQ(md_proc_read_stat((uint32_t)getpid(), &st), 0);
    uint32_t pid = (uint32_t)getpid();
    md_digest kept = {{0x0123456789abcdefull, 0xfedcba9876543210ull}};
    md_proc_windows *p = md_digest_begin(t, pid, st.starttime, 1, 1);
    md_digest_keep(p, 0x10000, kept, {4}, {});
    md_digest_end(t, p, pid, true, 1 << 20);

    struct {
        const char *what;
        md_digest d;
        bool found;
    } cases[] = {
        {"the same digest", kept, true},
        {"first half differs", {{kept.v[0] ^ 1, kept.v[1]}}, false},
        {"first half's last byte differs", {{kept.v[0] ^ (0xffull << 56), kept.v[1]}}, false},
        {"second half differs", {{kept.v[0], kept.v[1] ^ 1}}, false},
        {"second half's last byte differs", {{kept.v[0], kept.v[1] ^ (0xffull << 56)}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        p = md_digest_begin(t, pid, st.starttime, 1, 1);
        std::vector<uint32_t> owned, unlocated;
        EXPECT_EQ(md_digest_find(p, 0x10000, c.d, &owned, &unlocated), c.found);
        if (c.found) {
            EXPECT_EQ(owned, (std::vector<uint32_t>{4}));
        }
        /* The kept entry stays for the next case whatever this one found. */
        md_digest_keep(p, 0x10000, kept, {4}, {});
        md_digest_end(t, p, pid, true, 1 << 20);
    }
    md_digest_destroy(t);
}
