/* Deduplication against the scan cache: identifiers, the batch query, the
 * repeat marks, and records whose facts cannot be read. */
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include "mem_scan_sqlite.h"
#include "pipeline_fixture.h"

extern char **environ;

namespace {

uint32_t file_mtime(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return (uint32_t)st.st_mtime;
}

/* The identifier as the scan cache stores it, computed here with zlib. */
uint32_t expected_crc(const std::string &cmd, const std::string &path, uint32_t mtime)
{
    std::string text = cmd + path + std::to_string(mtime);
    if (text.size() > 511)
        text.resize(511);
    return (uint32_t)crc32(0, (const Bytef *)text.data(), (uInt)text.size());
}

class Dedup : public Pipeline {
protected:
    repeat_batch &batch = scan_queue.repeat_cache;

    void SetUp() override
    {
        Pipeline::SetUp();
        ASSERT_EQ(start_pipeline(), 0);
    }
    uint32_t queue_child(const std::string &arg, const std::string &path = k_sleep_path)
    {
        uint32_t c = spawn_child(arg);
        process_info r = make_record(c, "sleep " + arg, path);
        EXPECT_EQ(add_proc_to_cache(&scan_queue, &r), 0);
        return c;
    }
    /* A child running the program at path (the fixture's run sleep). */
    uint32_t spawn_from(const std::string &path, const std::string &arg)
    {
        pid_t pid = 0;
        std::string a0 = path;
        char *argv[] = {a0.data(), const_cast<char *>(arg.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        children.push_back(pid);
        return (uint32_t)pid;
    }
    void build()
    {
        batch.start = batch.end = 0;
        build_repeat_cache(scan_queue.scan_cache, &batch);
    }
};

TEST_F(Dedup, BatchCoversTheQueueInOrder)
{
    uint32_t pids[4];
    for (int i = 0; i < 4; i++)
        pids[i] = queue_child(std::to_string(600 + i));
    build();
    ASSERT_EQ(batch.end, 4);
    EXPECT_TRUE(has_line("pick 4 failed", 3));
    uint32_t mtime = file_mtime(k_sleep_path);
    for (int i = 0; i < 4; i++) {
        const repeat_proc &e = batch.proc[i];
        EXPECT_EQ(e.proc_crc, expected_crc("sleep " + std::to_string(600 + i), k_sleep_path, mtime));
        EXPECT_EQ(e.modify_time, mtime);
        EXPECT_EQ(e.proc_create_time, (uint32_t)get_process_create_time(pids[i]));
        EXPECT_EQ(e.repeat, 0u);
        EXPECT_STREQ(e.extend, "");
    }
    EXPECT_EQ(fifo_saved_element(scan_queue.scan_cache), 4u); /* picked, not popped */
}

TEST_F(Dedup, EmptyQueueGivesAnEmptyBatch)
{
    build();
    EXPECT_EQ(batch.end, 0);
    EXPECT_TRUE(has_line("pick 0 failed", 3));
    EXPECT_EQ(filter_repeat_proc(&batch), -1);
    EXPECT_TRUE(has_line("no proc to filter", 3));
}

static int collect_crc(void *ctx, int n, char **v, char **names)
{
    static_cast<std::vector<uint32_t> *>(ctx)->push_back((uint32_t)strtoul(v[0], nullptr, 10));
    return 0;
}

TEST_F(Dedup, QueryListsEachIdentifierOnce)
{
    /* The query is judged by the rows it selects from a cache holding the
     * batch's identifiers among others, the largest identifier included. */
    for (uint32_t crc : {123u, 4294967295u, 789u, 1123u, 2147483647u})
        insert_row(crc, "/p", 1, 2, 0, "c");
    batch.end = 3;
    uint32_t crcs[] = {123, 4294967295u, 123};
    for (int i = 0; i < 3; i++) {
        memset(&batch.proc[i], 0, sizeof batch.proc[i]);
        batch.proc[i].proc_crc = crcs[i];
        batch.proc[i].has_facts = 1;
    }
    char sql[REPEAT_SQL_LEN];
    EXPECT_EQ(format_repeat_sql(sql, &batch), 2);
    std::vector<uint32_t> selected;
    ASSERT_EQ(sqlite3_exec(g_cache_db.db, sql, collect_crc, &selected, nullptr), SQLITE_OK) << sql;
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, (std::vector<uint32_t>{123, 4294967295u})) << sql;
    EXPECT_EQ(batch.proc[0].repeat, 0u);
    EXPECT_EQ(batch.proc[1].repeat, 0u);
    EXPECT_EQ(batch.proc[2].repeat, 1u);
    EXPECT_TRUE(has_line("exist same crc. don't format", 3));
}

TEST_F(Dedup, CommitWritesItsLine)
{
    /* The line says the rows written so far are on disk: another
     * connection sees them only after it. */
    process_info r = make_record(42, "c", "/p");
    repeat_proc entry;
    memset(&entry, 0, sizeof entry);
    entry.proc_crc = 4242;
    entry.has_facts = 1;
    ASSERT_EQ(add_proc_to_db(&r, &entry, 0), 0);
    char path[CACHE_DB_PATH_SIZE];
    ASSERT_EQ(get_sqlitedb_path(path), 0);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path, &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<uint32_t> seen;
    sqlite3_exec(other, "select process_crc from mem_scan_cache;", collect_crc, &seen, nullptr);
    EXPECT_TRUE(seen.empty());
    log.clear();
    commit_transaction(nullptr);
    EXPECT_EQ(count_lines("scan cache committed", 3), 1);
    seen.clear();
    ASSERT_EQ(sqlite3_exec(other, "select process_crc from mem_scan_cache;", collect_crc, &seen,
                           nullptr),
              SQLITE_OK);
    EXPECT_EQ(seen, (std::vector<uint32_t>{4242}));
    sqlite3_close(other);
    /* A closed cache commits nothing and says nothing. */
    stop_pipeline();
    log.clear();
    commit_transaction(nullptr);
    EXPECT_EQ(count_lines("scan cache committed"), 0);
}

TEST_F(Dedup, TwoIdenticalProcessesInOneBatch)
{
    queue_child("700");
    queue_child("700");
    build();
    ASSERT_EQ(batch.end, 2);
    EXPECT_EQ(batch.proc[0].proc_crc, batch.proc[1].proc_crc);
    EXPECT_EQ(filter_repeat_proc(&batch), 0);
    EXPECT_EQ(batch.proc[0].repeat, 0u);
    EXPECT_EQ(batch.proc[1].repeat, 1u);
}

struct row_case {
    const char *name;
    bool same_crc;
    int32_t create_delta; /* row's creation time minus the process's */
    int32_t result;
    uint32_t repeat;
};

TEST_F(Dedup, CachedRowMarksTheSameProcessOrAnOldThreat)
{
    const row_case cases[] = {
        {"same_process", true, 0, 0, 1},
        {"restarted_clean", true, 5, 0, 0},
        {"restarted_threat", true, 5, 1, 1},
        {"restarted_failed", true, -5, 2, 0},
        {"other_identity", false, 0, 0, 0},
    };
    uint32_t c = queue_child("800");
    build();
    ASSERT_EQ(batch.end, 1);
    const repeat_proc e = batch.proc[0];
    for (const row_case &rc : cases) {
        sqlite3_exec(g_cache_db.db, "delete from mem_scan_cache;", nullptr, nullptr, nullptr);
        insert_row(rc.same_crc ? e.proc_crc : e.proc_crc + 1, k_sleep_path, e.modify_time,
                   e.proc_create_time + rc.create_delta, rc.result, "sleep 800");
        batch.proc[0].repeat = 0;
        EXPECT_EQ(filter_repeat_proc(&batch), 0) << rc.name;
        EXPECT_EQ(batch.proc[0].repeat, rc.repeat) << rc.name;
    }
    (void)c;
}

TEST_F(Dedup, ReplacedExecutableGetsANewIdentifier)
{
    /* A package upgrade renames a new build over the program. A process
     * started before still runs the old image and keeps its identifier; one
     * started after runs the new image, whose file time differs, and is
     * scanned as new although its command line is the same. */
    std::string tool = file_in_root("files/tool");
    std::filesystem::create_directories(file_in_root("files"));
    std::filesystem::copy_file(k_sleep_path, tool);
    uint32_t old_mtime = file_mtime(tool);
    uint32_t before_upgrade = spawn_from(tool, "900");
    process_info old_rec = make_record(before_upgrade, "sleep 900", tool);
    ASSERT_EQ(add_proc_to_cache(&scan_queue, &old_rec), 0);
    build();
    uint32_t before = batch.proc[0].proc_crc;
    EXPECT_EQ(before, expected_crc("sleep 900", tool, old_mtime));
    insert_row(before, tool, batch.proc[0].modify_time, batch.proc[0].proc_create_time, 0,
               "sleep 900");

    std::string next = file_in_root("files/tool.new");
    std::filesystem::copy_file(k_sleep_path, next);
    struct utimbuf later = {time(nullptr), (time_t)old_mtime + 3600};
    ASSERT_EQ(utime(next.c_str(), &later), 0);
    ASSERT_EQ(rename(next.c_str(), tool.c_str()), 0);
    uint32_t after_upgrade = spawn_from(tool, "900");
    process_info new_rec = make_record(after_upgrade, "sleep 900", tool);
    ASSERT_EQ(add_proc_to_cache(&scan_queue, &new_rec), 0);
    build(); /* the old process's record is still at the head */
    ASSERT_EQ(batch.end, 2);
    EXPECT_EQ(batch.proc[0].proc_crc, before);
    EXPECT_NE(batch.proc[1].proc_crc, before);
    EXPECT_EQ(batch.proc[1].proc_crc, expected_crc("sleep 900", tool, old_mtime + 3600));
    EXPECT_EQ(filter_repeat_proc(&batch), 0);
    EXPECT_EQ(batch.proc[0].repeat, 1u);
    EXPECT_EQ(batch.proc[1].repeat, 0u);
}

TEST_F(Dedup, IdentityTextIsCutAt512Bytes)
{
    /* Long enough that the path and the file time fall outside the text;
     * at 510 only the path's leading '/' still fits, the same for both. */
    std::string cmd(520, 'x');
    struct {
        size_t cmd_len;
        bool same;
    } cases[] = {{520, true}, {511, true}, {510, true}, {509, false}, {100, false}};
    for (const auto &c : cases) {
        std::string text = cmd.substr(0, c.cmd_len);
        uint32_t a = make_proc_crc(text.c_str(), "/bin/a", 1);
        uint32_t b = make_proc_crc(text.c_str(), "/usr/bin/b", 2);
        EXPECT_EQ(a == b, c.same) << c.cmd_len;
        EXPECT_EQ(a, expected_crc(text, "/bin/a", 1)) << c.cmd_len;
    }
}

TEST_F(Dedup, RecordWithoutFactsKeepsItsOwnEntry)
{
    /* [live child, process gone, process ended (a zombie: its creation time
     * is there, its image is not), live child whose path text names
     * nothing]: every record gets the entry of its own position. The gone
     * and the ended one are scanned without the cache and nothing is stored
     * for them; the last is identified by the image it runs, since the path
     * text is only what the process sees. */
    uint32_t live = queue_child("1000");
    process_info gone = make_record(4000123, "gone", k_sleep_path);
    add_proc_to_cache(&scan_queue, &gone);
    uint32_t ended = spawn_child("0");
    siginfo_t si;
    waitid(P_PID, (id_t)ended, &si, WEXITED | WNOWAIT);
    process_info zombie = make_record(ended, "sleep 0", k_sleep_path);
    add_proc_to_cache(&scan_queue, &zombie);
    uint32_t other = spawn_child("1001");
    process_info no_file = make_record(other, "sleep 1001", "/no/such/exe");
    add_proc_to_cache(&scan_queue, &no_file);

    insert_row(0, "/x", 0, 0, 0, "row with identifier 0");
    build();
    ASSERT_EQ(batch.end, 4);
    EXPECT_EQ(batch.proc[0].has_facts, 1u);
    EXPECT_EQ(batch.proc[1].has_facts, 0u);
    EXPECT_EQ(batch.proc[2].has_facts, 0u);
    EXPECT_EQ(batch.proc[3].has_facts, 1u);
    EXPECT_EQ(batch.proc[3].modify_time, file_mtime(k_sleep_path));
    EXPECT_EQ(batch.proc[3].proc_crc,
              expected_crc("sleep 1001", "/no/such/exe", file_mtime(k_sleep_path)));
    EXPECT_TRUE(has_line("get process 4000123 create time error", 0));
    /* An ended process is no error; only its trace line says why. */
    EXPECT_TRUE(has_line(std::string("get file[") + k_sleep_path + "] lstat filed", 3));
    EXPECT_EQ(count_lines(std::string("get file[") + k_sleep_path + "] lstat filed", 0), 0);
    char sql[REPEAT_SQL_LEN];
    EXPECT_EQ(format_repeat_sql(sql, &batch), 2);

    batch.start = batch.end = 0; /* let scan_once build the batch itself */
    scan_once(&scan_queue);
    ASSERT_EQ(scans.size(), 4u);
    EXPECT_EQ(scans[0].pid, (int32_t)live);
    EXPECT_EQ(scans[1].pid, 4000123);
    EXPECT_EQ(scans[2].pid, (int32_t)ended);
    EXPECT_EQ(scans[3].pid, (int32_t)other);
    EXPECT_EQ(fifo_saved_element(scan_queue.scan_cache), 0u);
    auto rows = cache_rows();
    EXPECT_EQ(rows.size(), 3u); /* the two live children's and the row with 0 */
    EXPECT_EQ(rows.count(batch.proc[0].proc_crc), 1u);
    EXPECT_EQ(rows.count(batch.proc[3].proc_crc), 1u);
}

TEST_F(Dedup, BatchWithoutAnyFactsLeavesTheCacheAlone)
{
    insert_row(42, "/x", 1, 2, 0, "kept");
    process_info gone = make_record(4000124, "gone", k_sleep_path);
    add_proc_to_cache(&scan_queue, &gone);
    build();
    ASSERT_EQ(batch.end, 1);
    EXPECT_EQ(filter_repeat_proc(&batch), 0);
    /* No query was run: an empty list would be an SQL error, and that has
     * the cache rebuilt. */
    EXPECT_EQ(count_prefix("repeat sql:"), 1);
    EXPECT_EQ(count_prefix("sqlite select failed"), 0);
    EXPECT_EQ(count_prefix("== destory sqlite"), 0);
    EXPECT_EQ(cache_rows().count(42), 1u);
}

TEST_F(Dedup, StoringAgainReplacesTheRow)
{
    uint32_t c = queue_child("1100");
    build();
    process_info r = make_record(c, "sleep 1100", k_sleep_path);
    int32_t before = g_cache_db.record_num;
    EXPECT_EQ(add_proc_to_db(&r, &batch.proc[0], 0), 0);
    EXPECT_EQ(add_proc_to_db(&r, &batch.proc[0], 1), 0);
    auto rows = cache_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[batch.proc[0].proc_crc].first, 1);
    EXPECT_EQ(rows[batch.proc[0].proc_crc].second, batch.proc[0].proc_create_time);
    EXPECT_EQ(g_cache_db.record_num, before + 2); /* both count toward the limit */
}

} // namespace
