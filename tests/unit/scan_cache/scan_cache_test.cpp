/* Scan cache database on a real SQLite file under a temporary root: the
 * insert and count statements, the size limit, transactions, and the rebuild
 * after damage, with faults made by writing over the file. */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#ifndef _WIN32
#include "common/file_access.h"
#endif
#include "common/log_capture.h"
#include "common/sqlite_rows.h"
#include "common/tmp_dir.h"
#include "config.h"
#include "host/obxbase.h"
#include "mem_scan_sqlite.h"
#include "platform/win32.h"

namespace {

/* Writes count bytes from a fixed-seed generator over the file at offset. */
void scribble(const std::string &path, long offset, size_t count)
{
    std::mt19937 gen(12345);
    std::string bytes(count, '\0');
    for (char &b : bytes)
        b = (char)(gen() & 0xff);
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, offset, SEEK_SET);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

class ScanCache : public ::testing::Test {
protected:
    std::unique_ptr<tmp_dir> dir;
    std::string root, db_path, backup_path;
    test_log log;

    void SetUp() override
    {
        kvo_clock_use_virtual(1000, 1700000000, 0);
        dir = std::make_unique<tmp_dir>("kvo_scan_cache");
        ASSERT_FALSE(dir->path.empty());
        root = dir->path;
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::create_directories(root + "/var"); /* var/data is made by the cache */
        db_path = root + "/var/data/mem_scan_cache.db";
        backup_path = root + "/var/data/mem_scan_cache.backup";
        obx_set_root(root.c_str());
        log.install();
        g_settings.sqlite_num = MS_DEFAULT_SQLITE_NUM;
        g_cache_db = cache_db{nullptr, 0};
    }

    void TearDown() override
    {
        uninit_sqlite(&g_cache_db);
        log.remove();
        kvo_clock_use_real();
        dir.reset();
    }

    /* The start sequence of the global set and the worker. */
    int32_t open_cache()
    {
        int32_t rc = init_sqlite(&g_cache_db);
        if (rc == 0)
            rc = init_stmt(g_cache_db.db);
        if (rc != 0)
            check_sqlite_error(&g_cache_db, rc);
        select_cache_count(&g_cache_db);
        start_transaction(&g_cache_db);
        return rc;
    }

    void close_cache() { uninit_sqlite(&g_cache_db); }

    int32_t insert(uint32_t crc, const char *path = "/usr/bin/x", const char *cmd = "x -y",
                   int32_t result = 0)
    {
        mem_scan_record r;
        memset(&r, 0, sizeof(r));
        r.process_crc = crc;
        strncpy(r.process_path, path, sizeof(r.process_path) - 1);
        strncpy(r.cmdline, cmd, sizeof(r.cmdline) - 1);
        r.modify_time = 1600000000u;
        r.proc_create_time = 1700000000u;
        r.scan_result = result;
        return step_stmt(STMT_INSERT_RECORD, &r);
    }

    /* Fills a closed cache with rows 1..n. */
    void populate(int n)
    {
        ASSERT_EQ(open_cache(), 0);
        for (int i = 1; i <= n; i++)
            ASSERT_EQ(insert((uint32_t)i), 0);
        close_cache();
    }

    /* Row count of a database file through a connection of its own. */
    static int file_rows(const std::string &path) { return test_file_rows(path, "mem_scan_cache"); }

    /* Row count as the open connection sees it (its own writes included). */
    int open_rows()
    {
        sqlite3_stmt *st = nullptr;
        int rows = -1;
        if (sqlite3_prepare_v2(g_cache_db.db, "select count(*) from mem_scan_cache;", -1, &st,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            rows = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return rows;
    }

    int count(int level, const std::string &text) const { return log.count(text, level); }
    int count_containing(int level, const std::string &part) const
    {
        return log.count_containing(part, level);
    }
    /* Lines logged at exactly that level. */
    int count_level(int level) const
    {
        int n = 0;
        for (const test_log_line &l : log.lines())
            n += l.level == level;
        return n;
    }
};

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

/* ---- Size limit ----------------------------------------------------------------- */

struct limit_case {
    int max_num;       /* g_settings.sqlite_num */
    int rows_at_start; /* M */
    int failing_insert; /* the insert since start that reaches the limit */
};

class ScanCacheLimit : public ScanCache, public ::testing::WithParamInterface<limit_case> {};

TEST_P(ScanCacheLimit, DeletesTheFileAtTheLimit)
{
    const limit_case c = GetParam();
    populate(c.rows_at_start);
    g_settings.sqlite_num = (uint32_t)c.max_num;
    log.clear();
    ASSERT_EQ(open_cache(), 0);
    EXPECT_EQ(g_cache_db.record_num, c.rows_at_start);
    EXPECT_EQ(count(3, "file cache count: " + std::to_string(c.rows_at_start)), 1);

    for (int k = 1; k < c.failing_insert; k++)
        ASSERT_EQ(insert(1000u + (uint32_t)k), 0) << "insert " << k;
    EXPECT_EQ(insert(5000u), CACHE_OVER_MAX_SIZE);

    std::string over = "sqlite size: " + std::to_string(c.rows_at_start + c.failing_insert) +
                       " over max size: " + std::to_string(c.max_num);
    EXPECT_EQ(count(1, over), 1);
    EXPECT_EQ(count(1, "cache over max size"), 1);
    EXPECT_EQ(g_cache_db.record_num, 0);
    EXPECT_EQ(open_rows(), 0);
    EXPECT_FALSE(exists(backup_path));

    /* The new, empty database takes the next insert (with a limit of 1,
     * every insert reaches the limit again). */
    EXPECT_EQ(insert(6000u), c.max_num > 1 ? 0 : CACHE_OVER_MAX_SIZE);
    EXPECT_EQ(open_rows(), c.max_num > 1 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanCacheLimit,
                         ::testing::Values(limit_case{5, 0, 5}, limit_case{5, 2, 3},
                                           limit_case{5, 5, 1}, limit_case{5, 9, 1},
                                           limit_case{1, 0, 1}));

TEST_F(ScanCache, ReplacingARowCountsTowardTheLimit)
{
    g_settings.sqlite_num = 3;
    ASSERT_EQ(open_cache(), 0);
    EXPECT_EQ(insert(7, "/bin/a", "a", 0), 0);
    EXPECT_EQ(insert(7, "/bin/b", "b", 1), 0);
    EXPECT_EQ(open_rows(), 1);
    EXPECT_EQ(insert(7, "/bin/c", "c", 0), CACHE_OVER_MAX_SIZE);
}

/* ---- Stored values ---------------------------------------------------------------- */

TEST_F(ScanCache, TextsAreStoredWithTheirFieldWidth)
{
    ASSERT_EQ(open_cache(), 0);
    ASSERT_EQ(insert(4294967295u, "/opt/app/bin/server", "server --port 80", 1), 0);
    ASSERT_EQ(insert(7, "/bin/a", "a", 0), 0);
    ASSERT_EQ(insert(7, "/bin/b", "b -v", -1), 0); /* replaces the row */

    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(g_cache_db.db,
                                 "select process_crc, process_path, cmdline, scan_result, "
                                 "length(cast(process_path as blob)), length(cast(cmdline as blob)), "
                                 "length(cast(extend as blob)) from mem_scan_cache order by process_crc;",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 7);
    EXPECT_STREQ((const char *)sqlite3_column_text(st, 1), "/bin/b");
    EXPECT_STREQ((const char *)sqlite3_column_text(st, 2), "b -v");
    EXPECT_EQ(sqlite3_column_int(st, 3), -1);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 4294967295LL); /* unsigned, not negative */
    EXPECT_STREQ((const char *)sqlite3_column_text(st, 1), "/opt/app/bin/server");
    EXPECT_EQ(sqlite3_column_int(st, 3), 1);
    EXPECT_EQ(sqlite3_column_int(st, 4), 512);
    EXPECT_EQ(sqlite3_column_int(st, 5), 512);
    EXPECT_EQ(sqlite3_column_int(st, 6), 256);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
}

/* Texts with quotes and SQL in them are data: bound, never part of the statement. */
TEST_F(ScanCache, HostileTextsAreStoredVerbatim)
{
    ASSERT_EQ(open_cache(), 0);
    const char *cmd = "x'); drop table mem_scan_cache; --";
    ASSERT_EQ(insert(11, "/tmp/it's \"here\"", cmd), 0);
    close_cache();
    EXPECT_EQ(file_rows(db_path), 1);
}

/* ---- Statements and their refusals ------------------------------------------------ */

TEST_F(ScanCache, RefusesWithoutRecordStatementOrConnection)
{
    mem_scan_record r;
    memset(&r, 0, sizeof(r));
    EXPECT_EQ(step_stmt(STMT_INSERT_RECORD, &r), -1); /* closed */
    EXPECT_EQ(select_cache_count(&g_cache_db), -1);
    EXPECT_EQ(start_transaction(&g_cache_db), -1);
    commit_transaction(nullptr); /* nothing to do */

    EXPECT_EQ(init_stmt(nullptr), 0);
    EXPECT_EQ(count(1, "db is null, skip init stmt"), 1);

    ASSERT_EQ(open_cache(), 0);
    EXPECT_EQ(step_stmt(STMT_INSERT_RECORD, nullptr), -1);
    EXPECT_EQ(count(1, "info is null, skip step_stmt"), 1);
    EXPECT_EQ(step_stmt(9, &r), -1);
    EXPECT_EQ(check_sqlite_error(nullptr, 11), -1);
    EXPECT_EQ(count(1, "sql database handle is null"), 1);
    EXPECT_EQ(destroy_sqlite(&g_cache_db, 2), -1);
    EXPECT_EQ(count(1, "not currect flags"), 1);
    EXPECT_EQ(g_cache_db.db, nullptr);
}

/* ---- Transactions -------------------------------------------------------------- */

TEST_F(ScanCache, WritesBecomeDurableAtCommit)
{
    ASSERT_EQ(open_cache(), 0);
    EXPECT_EQ(sqlite3_get_autocommit(g_cache_db.db), 0); /* inside the transaction */
    ASSERT_EQ(insert(1), 0);
    EXPECT_EQ(file_rows(db_path), 0);

    commit_transaction(nullptr);
    EXPECT_EQ(file_rows(db_path), 1);
    EXPECT_EQ(sqlite3_get_autocommit(g_cache_db.db), 0); /* the next one began */

    ASSERT_EQ(insert(2), 0);
    close_cache(); /* commits */
    EXPECT_EQ(file_rows(db_path), 2);
}

TEST_F(ScanCache, StartingTwiceIsNotAnError)
{
    ASSERT_EQ(open_cache(), 0);
    EXPECT_EQ(start_transaction(&g_cache_db), 0);
}

/* ---- Files of another schema ------------------------------------------------------ */

const char k_cache_columns[] =
    "process_crc INTEGER PRIMARY KEY, process_path TEXT, modify_time INTEGER, "
    "proc_create_time INTEGER, scan_result INTEGER, cmdline TEXT, extend TEXT DEFAULT ''";

struct schema_case {
    const char *name;
    std::string sql; /* makes the file, with one row in it */
};

const schema_case k_other_schemas[] = {
    {"missing_column",
     "create table mem_scan_cache(process_crc INTEGER PRIMARY KEY, process_path TEXT, "
     "modify_time INTEGER, proc_create_time INTEGER, scan_result INTEGER, cmdline TEXT);"
     "insert into mem_scan_cache values (1, '/bin/a', 2, 3, 0, 'a');"},
    {"renamed_column",
     "create table mem_scan_cache(process_crc INTEGER PRIMARY KEY, process_path TEXT, "
     "modify_time INTEGER, proc_create_time INTEGER, scan_result INTEGER, cmd_line TEXT, "
     "extend TEXT DEFAULT '');"
     "insert into mem_scan_cache values (1, '/bin/a', 2, 3, 0, 'a', '');"},
    {"column_of_another_type",
     "create table mem_scan_cache(process_crc TEXT PRIMARY KEY, process_path TEXT, "
     "modify_time INTEGER, proc_create_time INTEGER, scan_result INTEGER, cmdline TEXT, "
     "extend TEXT DEFAULT '');"
     "insert into mem_scan_cache values ('1', '/bin/a', 2, 3, 0, 'a', '');"},
    {"table_of_another_name",
     std::string("create table scan_cache_v0(") + k_cache_columns + ");"
     "insert into scan_cache_v0 values (1, '/bin/a', 2, 3, 0, 'a', '');"},
    {"extra_table",
     std::string("create table mem_scan_cache(") + k_cache_columns + ");"
     "create table notes(x); insert into notes values ('kept');"},
    /* A trigger would run inside every insert of the cache. */
    {"extra_trigger",
     std::string("create table mem_scan_cache(") + k_cache_columns + ");"
     "create table log(x); create trigger t after insert on mem_scan_cache "
     "begin insert into log values (new.process_crc); end;"},
};

class ScanCacheSchema
    : public ScanCache,
      public ::testing::WithParamInterface<std::tuple<schema_case, bool>> {};

/* A file of another schema is damage: moved to the backup (or removed when
 * the backup is taken) and a fresh cache built, at start, so that the worker
 * does not stop at every start until someone deletes the file. */
TEST_P(ScanCacheSchema, IsMovedAsideAndRebuiltAtStart)
{
    const schema_case &c = std::get<0>(GetParam());
    const bool backup_taken = std::get<1>(GetParam());
    std::filesystem::create_directories(root + "/var/data");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string original = read_file(db_path);
    if (backup_taken)
        std::ofstream(backup_path) << "first damaged file";

    EXPECT_EQ(open_cache(), CACHE_OTHER_SCHEMA);
    EXPECT_EQ(count(0, "sqlite file: " + db_path + " has another schema."), 1);
    EXPECT_EQ(count(0, "sqlite damaged, errcode: -101"), 1);
    EXPECT_EQ(read_file(backup_path), backup_taken ? "first damaged file" : original);

    /* The start goes on with a working cache. */
    ASSERT_TRUE(cache_stmts_ready(&g_cache_db));
    EXPECT_EQ(g_cache_db.record_num, 0);
    EXPECT_EQ(insert(5), 0);
    close_cache();
    EXPECT_EQ(file_rows(db_path), 1);
    log.clear();
    EXPECT_EQ(open_cache(), 0) << "the rebuilt file passes the check";
    EXPECT_EQ(count(0, "sqlite damaged, errcode: -101"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanCacheSchema,
                         ::testing::Combine(::testing::ValuesIn(k_other_schemas), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<schema_case, bool>> &i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "_backup_taken" : "");
                         });

/* A file this code made (rows, an open and closed transaction) passes. */
TEST_F(ScanCache, OwnSchemaPassesTheCheck)
{
    populate(3);
    log.clear();
    EXPECT_EQ(open_cache(), 0);
    EXPECT_EQ(g_cache_db.record_num, 3);
    EXPECT_FALSE(exists(backup_path));
}

/* The check is the one the detection filter's cache uses too: any create
 * text, composite keys and their automatic index included. */
TEST(CacheSchemaCheck, ComparesWithWhatTheCreateTextMakes)
{
    const char *create =
        "create table if not exists mt_filter_cache(process_guid INTEGER, rule_id TEXT,"
        "last_sent_time INTEGER, md5 TEXT,extend TEXT DEFAULT '',PRIMARY KEY(process_guid, rule_id));";
    struct {
        const char *name;
        std::string made;
        int32_t want;
    } cases[] = {
        {"empty", "", 0},
        {"same", create, 0},
        {"same_table_of_other_case", "create table MT_FILTER_CACHE(x);", CACHE_OTHER_SCHEMA},
        {"key_of_one_column",
         "create table mt_filter_cache(process_guid INTEGER, rule_id TEXT, last_sent_time INTEGER,"
         " md5 TEXT, extend TEXT DEFAULT '', PRIMARY KEY(process_guid));",
         CACHE_OTHER_SCHEMA},
        {"other_default",
         "create table mt_filter_cache(process_guid INTEGER, rule_id TEXT, last_sent_time INTEGER,"
         " md5 TEXT, extend TEXT, PRIMARY KEY(process_guid, rule_id));",
         CACHE_OTHER_SCHEMA},
        {"extra_index",
         std::string(create) + "create index i on mt_filter_cache(md5);", CACHE_OTHER_SCHEMA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(cache_schema_check(db, create), c.want);
        sqlite3_close(db);
    }
}

/* ---- Files that are not the cache's own --------------------------------------------- */

#ifndef _WIN32 /* symbolic links, FIFOs and file modes are Linux's; Windows: below */
/* Writes text to a file outside var/data that a planted entry points at. */
std::string make_victim(const std::string &root, const std::string &text)
{
    std::string path = root + "/victim";
    std::ofstream(path) << text;
    return path;
}

struct unfit_case {
    const char *name;
    /* Plants something at the cache path; returns the victim file, if any. */
    std::string (*plant)(const std::string &root, const std::string &db_path);
};

const unfit_case k_unfit_files[] = {
    {"symlink_to_a_file",
     [](const std::string &root, const std::string &db) {
         std::string v = make_victim(root, "not a cache");
         EXPECT_EQ(symlink(v.c_str(), db.c_str()), 0);
         return v;
     }},
    {"dangling_symlink",
     [](const std::string &root, const std::string &db) {
         EXPECT_EQ(symlink((root + "/nowhere").c_str(), db.c_str()), 0);
         return std::string();
     }},
    {"hard_link",
     [](const std::string &root, const std::string &db) {
         std::string v = make_victim(root, "not a cache");
         EXPECT_EQ(link(v.c_str(), db.c_str()), 0);
         return v;
     }},
    {"fifo",
     [](const std::string &, const std::string &db) {
         EXPECT_EQ(mkfifo(db.c_str(), 0600), 0);
         return std::string();
     }},
};

class ScanCacheUnfit : public ScanCache,
                       public ::testing::WithParamInterface<std::tuple<unfit_case, bool>> {};

/* Nothing is written through a symbolic link or a hard link at the cache
 * path, and a FIFO does not block the start: the entry is moved aside (or
 * removed when the backup is taken), never its target, and the worker goes
 * on with a fresh cache of its own. */
TEST_P(ScanCacheUnfit, IsMovedAsideWithoutTouchingItsTarget)
{
    const unfit_case &c = std::get<0>(GetParam());
    const bool backup_taken = std::get<1>(GetParam());
    std::filesystem::create_directories(root + "/var/data");
    std::string victim = c.plant(root, db_path);
    if (backup_taken)
        std::ofstream(backup_path) << "first damaged file";
    struct stat planted;
    ASSERT_EQ(lstat(db_path.c_str(), &planted), 0);

    EXPECT_EQ(open_cache(), CACHE_NOT_OUR_FILE);
    EXPECT_EQ(count(0, "sqlite damaged, errcode: -102"), 1);
    ASSERT_TRUE(cache_stmts_ready(&g_cache_db));
    EXPECT_EQ(insert(5), 0);
    commit_transaction(nullptr);
    close_cache();

    if (!victim.empty()) {
        EXPECT_EQ(read_file(victim), "not a cache");
    }
    struct stat st;
    ASSERT_EQ(lstat(db_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(file_rows(db_path), 1);
    ASSERT_EQ(lstat(backup_path.c_str(), &st), 0);
    if (backup_taken) {
        EXPECT_EQ(read_file(backup_path), "first damaged file");
    } else {
        /* The planted entry itself, kept for whoever looks into it. */
        EXPECT_EQ(st.st_ino, planted.st_ino);
        EXPECT_EQ(st.st_mode & S_IFMT, planted.st_mode & S_IFMT);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanCacheUnfit,
                         ::testing::Combine(::testing::ValuesIn(k_unfit_files), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<unfit_case, bool>> &i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "_backup_taken" : "");
                         });

/* SQLite writes its rollback journal beside the file: a link planted there
 * is removed at open, and its target never written. */
TEST_F(ScanCache, SymlinkAtTheJournalIsNotWrittenThrough)
{
    populate(2);
    std::string victim = make_victim(root, "not a journal");
    ASSERT_EQ(symlink(victim.c_str(), (db_path + "-journal").c_str()), 0);
    ASSERT_EQ(open_cache(), 0);
    ASSERT_EQ(insert(10), 0);
    commit_transaction(nullptr);
    ASSERT_EQ(insert(11), 0);
    close_cache();
    EXPECT_EQ(read_file(victim), "not a journal");
    EXPECT_EQ(file_rows(db_path), 4);
    EXPECT_EQ(count(1, "sqlite journal mem_scan_cache.db-journal was not a regular file: removed"), 1);
}

/* var/data itself must not be a link: the cache stays closed, nothing is
 * created where the link points, and the start fails as for an unwritable
 * directory. */
TEST_F(ScanCache, SymlinkedDataDirectoryIsRefused)
{
    std::string elsewhere = root + "/elsewhere";
    std::filesystem::create_directories(elsewhere);
    ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/var/data").c_str()), 0);
    EXPECT_EQ(open_cache(), SQLITE_CANTOPEN);
    EXPECT_EQ(g_cache_db.db, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

/* ---- File modes ---------------------------------------------------------------------- */

class ScanCacheMode : public ScanCache, public ::testing::WithParamInterface<mode_t> {};

/* The cache and its journal are 0600 whatever the umask. */
TEST_P(ScanCacheMode, NewFileAndJournalAre0600)
{
    mode_t old = umask(GetParam());
    int32_t rc = open_cache();
    ASSERT_EQ(insert(1), 0); /* inside the transaction: the journal exists now */
    struct stat db_st, journal_st;
    int db_rc = stat(db_path.c_str(), &db_st);
    int journal_rc = stat((db_path + "-journal").c_str(), &journal_st);
    close_cache();
    umask(old);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(db_rc, 0);
    EXPECT_EQ(db_st.st_mode & 07777, 0600u);
    ASSERT_EQ(journal_rc, 0);
    EXPECT_EQ(journal_st.st_mode & 07777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Umasks, ScanCacheMode, ::testing::Values(022, 0, 077, 0277));

/* A file left readable to others (an older install, a copy) keeps its rows
 * and loses group and other access. */
TEST_F(ScanCache, ExistingFileLosesGroupAndOtherAccess)
{
    populate(2);
    ASSERT_EQ(chmod(db_path.c_str(), 0664), 0);
    ASSERT_EQ(open_cache(), 0);
    struct stat st;
    ASSERT_EQ(stat(db_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(g_cache_db.record_num, 2);
}
#endif

#ifdef _WIN32
/* A second name of another file at the cache path (a hard link) is not
 * written through: the entry is moved aside, its other name keeps its
 * bytes, and the worker goes on with a fresh cache of its own. */
TEST_F(ScanCache, HardLinkAtTheCachePathIsMovedAsideUntouched)
{
    std::filesystem::create_directories(root + "/var/data");
    std::string victim = root + "/victim";
    std::ofstream(victim, std::ios::binary) << "not a cache";
    ASSERT_TRUE(CreateHardLinkA(db_path.c_str(), victim.c_str(), NULL));

    EXPECT_EQ(open_cache(), CACHE_NOT_OUR_FILE);
    EXPECT_EQ(count(0, "sqlite damaged, errcode: -102"), 1);
    ASSERT_TRUE(cache_stmts_ready(&g_cache_db));
    EXPECT_EQ(insert(5), 0);
    commit_transaction(nullptr);
    close_cache();

    EXPECT_EQ(read_file(victim), "not a cache");
    EXPECT_EQ(read_file(backup_path), "not a cache"); /* the planted name, kept */
    EXPECT_EQ(file_rows(db_path), 1);
}
#endif

/* ---- Damage and recovery ------------------------------------------------------------ */

/* Page 2 is the table's root page: random bytes there make every statement on
 * the table fail with SQLITE_CORRUPT while the header still reads. */
TEST_F(ScanCache, CorruptTableMovesFileToBackup)
{
    populate(3);
    scribble(db_path, 4096, 4096);
    std::string damaged = read_file(db_path);
    ASSERT_EQ(init_sqlite(&g_cache_db), 0);
    ASSERT_EQ(init_stmt(g_cache_db.db), 0);
    log.clear();

    EXPECT_EQ(insert(99), SQLITE_CORRUPT); /* the caller learns its insert failed */
    EXPECT_EQ(count(0, "sqlite damaged, errcode: 11"), 1);
    EXPECT_EQ(count(2, "== destory sqlite, flag: 0"), 1);
    ASSERT_TRUE(exists(backup_path));
    EXPECT_EQ(read_file(backup_path), damaged);

    /* A new, empty database in its place, in a transaction, statements ready. */
    ASSERT_NE(g_cache_db.db, nullptr);
    EXPECT_EQ(sqlite3_get_autocommit(g_cache_db.db), 0);
    EXPECT_EQ(open_rows(), 0);
    EXPECT_EQ(insert(100), 0);
    close_cache();
    EXPECT_EQ(file_rows(db_path), 1);
}

/* The backup keeps the first damaged file. A second damaged file is not
 * reopened (that would fail again at every call): it is removed and the cache
 * starts empty. */
TEST_F(ScanCache, SecondDamageKeepsFirstBackupAndStartsEmpty)
{
    populate(3);
    std::filesystem::create_directories(root + "/var/data");
    std::ofstream(backup_path) << "first damaged file";
    scribble(db_path, 4096, 4096);
    ASSERT_EQ(init_sqlite(&g_cache_db), 0);
    ASSERT_EQ(init_stmt(g_cache_db.db), 0);
    log.clear();

    EXPECT_EQ(insert(99), SQLITE_CORRUPT);
    EXPECT_EQ(count(1, "rename sqlite file failed."), 1);
    EXPECT_EQ(read_file(backup_path), "first damaged file");

    EXPECT_EQ(open_rows(), 0);
    EXPECT_EQ(insert(100), 0);
    EXPECT_EQ(insert(101), 0);
    EXPECT_EQ(count(0, "sqlite damaged, errcode: 11"), 1); /* no second rebuild */
}

/* Read-only is not damage: when the backup name is taken, the file stays in
 * place with its rows instead of being removed like a corrupt one. */
TEST_F(ScanCache, ReadOnlyWithBackupPresentKeepsFileInPlace)
{
    populate(3);
    std::ofstream(backup_path) << "first damaged file";
    ASSERT_EQ(open_cache(), 0);
    EXPECT_EQ(check_sqlite_error(&g_cache_db, SQLITE_READONLY), SQLITE_READONLY);
    EXPECT_EQ(count(1, "rename sqlite file failed."), 1);
    ASSERT_NE(g_cache_db.db, nullptr);
    EXPECT_EQ(open_rows(), 3);
    close_cache();
    EXPECT_EQ(file_rows(db_path), 3);
    EXPECT_EQ(read_file(backup_path), "first damaged file");
}

/* A file whose header is not SQLite's fails at open; the start moves it
 * aside and runs on a fresh database. */
TEST_F(ScanCache, NotADatabaseAtStartIsRebuilt)
{
    populate(2);
    scribble(db_path, 0, 100);
    EXPECT_EQ(open_cache(), SQLITE_NOTADB);
    EXPECT_EQ(count(0, "sqlite damaged, errcode: 26"), 1);
    EXPECT_TRUE(exists(backup_path));
    ASSERT_NE(g_cache_db.db, nullptr);
    EXPECT_EQ(g_cache_db.record_num, 0);
    EXPECT_EQ(start_transaction(&g_cache_db), 0);
    EXPECT_EQ(insert(5), 0);
    close_cache();
    EXPECT_EQ(file_rows(db_path), 1);
}

/* A plain file that is not a database at all, such as a truncated copy. */
TEST_F(ScanCache, GarbageFileAtStartIsRebuilt)
{
    std::filesystem::create_directories(root + "/var/data");
    std::ofstream(db_path) << std::string(5000, 'Z');
    EXPECT_EQ(open_cache(), SQLITE_NOTADB);
    EXPECT_EQ(insert(5), 0);
}

/* A locked database is not damage: the file and its rows stay. */
TEST_F(ScanCache, LockedDatabaseLeavesFileAlone)
{
    populate(2);
    ASSERT_EQ(open_cache(), 0);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "begin immediate;", nullptr, nullptr, nullptr), SQLITE_OK);
    log.clear();

    EXPECT_EQ(insert(50), SQLITE_BUSY);
    EXPECT_EQ(count(0, "error code: 5, msg: database is locked"), 1);
    EXPECT_FALSE(exists(backup_path));
    EXPECT_EQ(count(2, "== destory sqlite, flag: 0"), 0);

    sqlite3_exec(other, "rollback;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(insert(50), 0);
    close_cache();
    EXPECT_EQ(file_rows(db_path), 3);
}

#ifndef _WIN32 /* read-only modes and the directory's mode */
/* A file that cannot be written, in a directory that can: inserts fail with
 * SQLITE_READONLY, the file is moved aside with its rows, and a fresh file
 * takes the next insert. */
TEST_F(ScanCache, ReadOnlyFileIsMovedAsideWithItsRows)
{
    populate(4);
    ASSERT_EQ(chmod(db_path.c_str(), 0444), 0);
    test_mode_bits_hold modes;
    ASSERT_TRUE(modes.ok());
    log.clear();
    open_cache();
    EXPECT_EQ(insert(77), SQLITE_READONLY);
    EXPECT_EQ(count(0, "sqlite damaged, errcode: 8"), 1);
    EXPECT_EQ(count(1, "rename sqlite file failed."), 0);
    EXPECT_EQ(insert(78), 0);
    close_cache();
    EXPECT_EQ(file_rows(backup_path), 4);
    EXPECT_EQ(file_rows(db_path), 1);
}

/* The same file in a directory that cannot be written either: it cannot be
 * moved, so it stays in place with its rows and every insert is refused
 * again; nothing crashes. */
TEST_F(ScanCache, ReadOnlyFileThatCannotBeMovedKeepsItsRowsInPlace)
{
    populate(4);
    std::string dir = root + "/var/data";
    ASSERT_EQ(chmod(db_path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    {
        test_mode_bits_hold modes;
        ASSERT_TRUE(modes.ok());
        log.clear();
        open_cache();
        EXPECT_EQ(insert(77), SQLITE_READONLY);
        EXPECT_EQ(count(0, "sqlite damaged, errcode: 8"), 1);
        EXPECT_EQ(count(1, "rename sqlite file failed."), 1);
        EXPECT_EQ(insert(78), SQLITE_READONLY);
        close_cache();
    }
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(file_rows(db_path), 4);
    EXPECT_FALSE(exists(backup_path));
}

/* A data directory that cannot be written: the cache stays closed and every
 * call refuses without touching anything. */
TEST_F(ScanCache, UnwritableDataDirectoryLeavesCacheClosed)
{
    std::string dir = root + "/var/data";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    {
        test_mode_bits_hold modes;
        ASSERT_TRUE(modes.ok());
        EXPECT_EQ(open_cache(), SQLITE_CANTOPEN);
        EXPECT_EQ(g_cache_db.db, nullptr);
        EXPECT_EQ(insert(1), -1);
        EXPECT_EQ(select_cache_count(&g_cache_db), -1);
        commit_transaction(nullptr);
    }
    chmod(dir.c_str(), 0700);
    EXPECT_FALSE(exists(db_path));
}

TEST_F(ScanCache, DataDirectoryIsPrivate)
{
    char path[CACHE_DB_PATH_SIZE];
    ASSERT_EQ(get_sqlitedb_path(path), 0);
    /* Without "bin/..": SQLite refuses a path through a symbolic link, and
     * bin/ may be one. */
    EXPECT_EQ(std::string(path), root + "/var/data/mem_scan_cache.db");
    struct stat st;
    ASSERT_EQ(stat((root + "/var/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(get_sqlitedb_path(nullptr), -1);
    EXPECT_EQ(count(0, "the path buff is NULL"), 1);
}
#endif

/* ---- A full disk ------------------------------------------------------------------ */

/* A VFS over the default one whose writes fail with SQLITE_FULL while
 * g_disk_full is set, as a full disk's do: the file, its journal, any file
 * the connection writes. Registered as the default, so the cache's own open
 * uses it. */
bool g_disk_full = false;
sqlite3_vfs *g_real_vfs = nullptr;

struct full_file {
    sqlite3_file base;
    sqlite3_file *real; /* follows this struct in the same allocation */
};

sqlite3_file *real_of(sqlite3_file *f) { return ((full_file *)f)->real; }

int ff_close(sqlite3_file *f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int ff_read(sqlite3_file *f, void *b, int n, sqlite3_int64 o)
{
    return real_of(f)->pMethods->xRead(real_of(f), b, n, o);
}
int ff_write(sqlite3_file *f, const void *b, int n, sqlite3_int64 o)
{
    if (g_disk_full)
        return SQLITE_FULL;
    return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int ff_truncate(sqlite3_file *f, sqlite3_int64 n)
{
    return real_of(f)->pMethods->xTruncate(real_of(f), n);
}
int ff_sync(sqlite3_file *f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int ff_size(sqlite3_file *f, sqlite3_int64 *n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); }
int ff_lock(sqlite3_file *f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int ff_unlock(sqlite3_file *f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int ff_reserved(sqlite3_file *f, int *out)
{
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int ff_control(sqlite3_file *f, int op, void *arg)
{
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int ff_sector(sqlite3_file *f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int ff_caps(sqlite3_file *f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }

/* Version 1: no shared memory and no memory map, so every write goes
 * through ff_write (the cache uses a rollback journal). */
const sqlite3_io_methods k_full_methods = {
    1,       ff_close,  ff_read,     ff_write,   ff_truncate, ff_sync,  ff_size,
    ff_lock, ff_unlock, ff_reserved, ff_control, ff_sector,   ff_caps,
};

int ff_open(sqlite3_vfs *vfs, const char *name, sqlite3_file *f, int flags, int *out_flags)
{
    full_file *ff = (full_file *)f;
    ff->real = (sqlite3_file *)(ff + 1);
    int rc = g_real_vfs->xOpen(g_real_vfs, name, ff->real, flags, out_flags);
    ff->base.pMethods = rc == SQLITE_OK && ff->real->pMethods != nullptr ? &k_full_methods : nullptr;
    if (rc != SQLITE_OK && ff->real->pMethods != nullptr)
        ff->real->pMethods->xClose(ff->real);
    return rc;
}

class ScanCacheFullDisk : public ScanCache {
protected:
    sqlite3_vfs vfs_{};

    void SetUp() override
    {
        ScanCache::SetUp();
        ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
        g_real_vfs = sqlite3_vfs_find(nullptr);
        ASSERT_NE(g_real_vfs, nullptr);
        vfs_ = *g_real_vfs;
        vfs_.zName = "kvo_full_disk";
        vfs_.szOsFile = (int)sizeof(full_file) + g_real_vfs->szOsFile;
        vfs_.xOpen = ff_open;
        vfs_.pNext = nullptr;
        g_disk_full = false;
        ASSERT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
    }

    void TearDown() override
    {
        g_disk_full = false;
        ScanCache::TearDown(); /* closes the cache, still on this VFS */
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(g_real_vfs, 1);
    }

    int accepted_ = 0; /* inserts insert_until_refused saw succeed */

    /* Inserts new rows from crc until one fails; its result (0 when none
     * did in limit rows). */
    int32_t insert_until_refused(uint32_t crc, int limit)
    {
        accepted_ = 0;
        for (int i = 0; i < limit; i++) {
            int32_t rc = insert(crc + (uint32_t)i);
            if (rc != 0)
                return rc;
            accepted_++;
        }
        return 0;
    }
};

const char k_lost_part[] = "SQLite rolled the transaction back:";
const char k_again_prefix[] = "scan cache writes reach the file again, ";

/* Where SQLite meets the full disk and rolls the transaction back: in an
 * insert (its page cache of 10 pages spills into the journal), or at the
 * commit of rows still in memory. */
enum class full_at { insert, commit };

class ScanCacheRollback : public ScanCacheFullDisk,
                          public ::testing::WithParamInterface<full_at> {};

/* The transaction SQLite rolled back is not taken as committed: the loss
 * logged once however many writes fail, no "scan cache committed" for the
 * lost rows, the count toward the size limit taken from the file, a new
 * transaction begun; once space returns, rows are written and committed
 * again and the run's end is logged once. */
TEST_P(ScanCacheRollback, IsDetectedLoggedOnceCountedFromTheFileAndWritesGoOn)
{
    const std::string committed = "scan cache committed";
    populate(4);
    log.clear();
    ASSERT_EQ(open_cache(), 0);
    ASSERT_EQ(g_cache_db.record_num, 4);

    /* Rows in the transaction (its journal is open), then the disk fills. */
    ASSERT_EQ(insert(100), 0);
    ASSERT_EQ(insert(101), 0);
    EXPECT_EQ(g_cache_db.record_num, 6);
    g_disk_full = true;
    int pending = 2; /* rows in the transaction when it went */
    if (GetParam() == full_at::insert) {
        int32_t rc = insert_until_refused(200, 1000);
        ASSERT_EQ(rc & 0xff, SQLITE_FULL) << log.dump();
        pending += accepted_;
    }
    commit_transaction(nullptr);
    int lost = log.index(std::string("scan cache ") +
                         (GetParam() == full_at::insert ? "write" : "commit") +
                         " failed, error code: 13, msg: database or disk is full; " + k_lost_part +
                          " " + std::to_string(pending) +
                             " row(s) written since the last commit are lost and their processes "
                             "are scanned again; further failures are counted, not logged, until "
                             "a commit succeeds",
                         0, 0);
    int after_insert_fault = GetParam() == full_at::insert ? 1 : 0;
    EXPECT_GE(lost, 0) << log.dump();
    /* At the most an empty transaction begun after the loss was committed. */
    int first_commit = log.index(committed);
    EXPECT_TRUE(first_commit == -1 || (lost >= 0 && first_commit > lost)) << log.dump();
    EXPECT_EQ(count(3, committed), after_insert_fault) << log.dump();
    EXPECT_EQ(count_level(0), 1) << log.dump();
    EXPECT_EQ(file_rows(db_path), 4);
    EXPECT_EQ(g_cache_db.record_num, 4); /* the rows in the file, no more */
    EXPECT_EQ(sqlite3_get_autocommit(g_cache_db.db), 0); /* a new transaction is open */
    EXPECT_EQ(open_rows(), 4);

    /* Still full: more writes and commits fail, and are not logged again. */
    EXPECT_NE(insert(2000), 0);
    commit_transaction(nullptr);
    g_disk_full = false;
    ASSERT_EQ(insert(3000), 0);
    g_disk_full = true;
    commit_transaction(nullptr);
    EXPECT_EQ(count_containing(0, k_lost_part), 1) << log.dump();
    EXPECT_EQ(count_level(0), 1) << log.dump();
    EXPECT_EQ(g_cache_db.record_num, 4);
    EXPECT_EQ(file_rows(db_path), 4);

    /* Space returns: the next rows reach the file at the commit. */
    g_disk_full = false;
    int commits = count(3, committed);
    ASSERT_EQ(insert(4000), 0);
    ASSERT_EQ(insert(4001), 0);
    commit_transaction(nullptr);
    EXPECT_EQ(count(3, committed), commits + 1) << log.dump();
    EXPECT_EQ(log.count_prefix(k_again_prefix, 2), 1) << log.dump();
    EXPECT_EQ(file_rows(db_path), 6);
    EXPECT_EQ(g_cache_db.record_num, 6);
    EXPECT_EQ(sqlite3_get_autocommit(g_cache_db.db), 0);

    /* A later outage is logged again, once. */
    ASSERT_EQ(insert(5000), 0);
    g_disk_full = true;
    commit_transaction(nullptr);
    EXPECT_EQ(count_containing(0, k_lost_part), 2) << log.dump();
    EXPECT_EQ(g_cache_db.record_num, 6);
    g_disk_full = false;
    close_cache();
    EXPECT_EQ(file_rows(db_path), 6);
    EXPECT_FALSE(exists(backup_path)); /* a full disk is no damage */
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanCacheRollback,
                         ::testing::Values(full_at::insert, full_at::commit),
                         [](const ::testing::TestParamInfo<full_at> &i) {
                             return std::string(i.param == full_at::insert ? "AtInsert"
                                                                           : "AtCommit");
                         });

/* An empty commit writes nothing and succeeds on a full disk: it neither
 * ends the run of failures nor logs its end. */
TEST_F(ScanCacheFullDisk, AnEmptyCommitDoesNotEndTheRunOfFailures)
{
    ASSERT_EQ(open_cache(), 0);
    ASSERT_EQ(insert(1), 0);
    g_disk_full = true;
    commit_transaction(nullptr); /* rolled back */
    commit_transaction(nullptr); /* nothing to commit */
    g_disk_full = false;
    ASSERT_EQ(insert(2), 0);
    g_disk_full = true;
    commit_transaction(nullptr); /* rolled back again: the same run */
    EXPECT_EQ(count_containing(0, k_lost_part), 1) << log.dump();
    EXPECT_EQ(log.count_prefix(k_again_prefix), 0) << log.dump();
    g_disk_full = false;
    ASSERT_EQ(insert(3), 0);
    commit_transaction(nullptr);
    EXPECT_EQ(log.count("scan cache writes reach the file again, 2 failure(s) before", 2), 1)
        << log.dump();
    EXPECT_EQ(file_rows(db_path), 1);
}

} // namespace
