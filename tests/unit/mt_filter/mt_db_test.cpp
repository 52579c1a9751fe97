/* Detection filter database on a real SQLite file: the statements, the
 * fixed size limit, replace, stored widths, GUIDs of 2^63 and above, the
 * absence of a standing transaction, and the rebuild after damage, another
 * schema or a planted file. */
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "config.h"
#include "host/obxbase.h"
#include "mt_fixture.h"

namespace {

// Neither key column becomes the rowid, so SQLite keeps a separate index for the key. With
// 4096-byte pages, page 1 holds the schema, page 2 the table and page 3 that index, and the damage
// tests below overwrite pages 2 and 3.
const char k_create[] =
    "create table mt_filter_cache(process_guid INTEGER, rule_id TEXT,last_sent_time INTEGER, "
    "md5 TEXT,extend TEXT DEFAULT '',PRIMARY KEY(process_guid, rule_id));";

/* n rows written in one transaction, as a filled database looks. */
std::string rows_sql(int n)
{
    // The recursion starts at 1 and adds a row while i < n, so n = 3 gives GUIDs 1, 2, 3 with
    // rules R1, R2, R3. The select that seeds it yields a row by itself, so n must be at least 1.
    // A single transaction spares about 100000 separate commits.
    return std::string(k_create) + "begin;"
           "with recursive c(i) as (select 1 union all select i + 1 from c where i < " +
           std::to_string(n) +
           ") insert into mt_filter_cache select i, 'R' || i, 0, '', '' from c;commit;";
}

/* ---- Size limit ------------------------------------------------------------- */

struct limit_case {
    int rows_at_start;  /* M */
    int failing_insert; /* the insert since start that reaches 100000 */
};

class MtFilterLimit : public MtFilter, public ::testing::WithParamInterface<limit_case> {};

TEST_P(MtFilterLimit, InsertReachingTheLimitEmptiesTheFile)
{
    const limit_case c = GetParam();
    // The file is filled directly through SQLite, so record_num can only come from the row count
    // taken at opening. A file already at or above the limit still opens with 0; only an insert
    // notices.
    make_db(db_path, rows_sql(c.rows_at_start));
    ASSERT_EQ(open_db(), 0);
    EXPECT_EQ(g_mt_cache_db.record_num, c.rows_at_start);

    // Makes failing_insert - 1 inserts that must succeed. With 99990 rows and 10, k runs from 1 to
    // 9 and reaches 99999, so the insert after the loop is the one that makes 100000. GUIDs start
    // at 1000001, clear of the planted 1..n, so no insert replaces a row.
    for (int k = 1; k < c.failing_insert; k++)
        ASSERT_EQ(put_row(1000000u + (uint64_t)k, "NEW", 0), 0) << "insert " << k;
    EXPECT_EQ(put_row(2000000u, "LAST", 0), CACHE_OVER_MAX_SIZE);

    EXPECT_EQ(count(1, "filter sqlite size: " + std::to_string(c.rows_at_start + c.failing_insert) +
                           " over max size: 100000"),
              1);
    EXPECT_EQ(count(1, "cache over max size"), 1);
    EXPECT_EQ(g_mt_cache_db.record_num, 0);
    // A result of 0 rather than -1 also shows that the table exists again on an open connection.
    EXPECT_EQ(open_rows(), 0) << "the inserted row goes with the file";
    EXPECT_FALSE(exists(backup_path)) << "deleted, not moved aside";
    // No reopening comes before this insert, so the rebuild must have prepared the statements as
    // well as the file.
    EXPECT_EQ(put_row(3000000u, "NEXT", 0), 0);
    EXPECT_EQ(open_rows(), 1);
}

// The first two cases land exactly on 100000. The other two begin at or past it, so their first
// insert reports 100001 and 100005: the test is "at least the limit", not "equal to it".
INSTANTIATE_TEST_SUITE_P(Cases, MtFilterLimit,
                         ::testing::Values(limit_case{99990, 10}, limit_case{99999, 1},
                                           limit_case{100000, 1}, limit_case{100004, 1}));

/* The limit is the fixed 100000, not the scan cache's configurable one. */
TEST_F(MtFilter, LimitIgnoresTheScanCacheSetting)
{
    // Five inserts go well past this value, so a limit taken from the setting would empty the file
    // and reset record_num before the checks.
    g_settings.sqlite_num = 2;
    ASSERT_EQ(open_db(), 0);
    for (uint64_t g = 1; g <= 5; g++)
        EXPECT_EQ(put_row(g, "R1", 0), 0);
    EXPECT_EQ(g_mt_cache_db.record_num, 5);
    // 101 is SQLITE_DONE, the step result of a finished insert. The wrapper turns it into 0 for
    // its caller.
    EXPECT_EQ(count(3, "filter insert record ret: 101"), 5);
    // The settings are global, so the default is put back for whatever runs next in this process.
    g_settings.sqlite_num = MS_DEFAULT_SQLITE_NUM;
}

/* ---- Stored values ------------------------------------------------------------ */

TEST_F(MtFilter, ReplaceOverwritesTheRowAndCountsTowardTheLimit)
{
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid, "R1", 100, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), 0);
    // The second row has an earlier time on purpose: a replace takes the new values as they are
    // and does not keep the larger time.
    ASSERT_EQ(put_row(k_guid, "R1", 0, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), 0);
    EXPECT_EQ(open_rows(), 1);
    stored_row r = row(k_guid, "R1");
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.last_sent_time, 0u);
    EXPECT_EQ(r.md5, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    // record_num counts successful inserts, not distinct rows, so two writes of one key make 2
    // while the table holds 1. It can run ahead of the table until the next opening counts the
    // rows again.
    EXPECT_EQ(g_mt_cache_db.record_num, 2);
}

TEST_F(MtFilter, TextsAreStoredWithTheirFieldWidth)
{
    ASSERT_EQ(open_db(), 0);
    const std::string id40(40, 'Z'); /* fills the field: no NUL in the record */
    ASSERT_EQ(put_row(k_guid, id40, 7), 0);
    ASSERT_EQ(put_row(k_guid, "R1", 7), 0);
    sqlite3_stmt *st = nullptr;
    // The casts to blob matter: length() of a text stops at its first NUL, while length() of a
    // blob counts every stored byte, padding included.
    ASSERT_EQ(sqlite3_prepare_v2(g_mt_cache_db.db,
                                 "select length(cast(rule_id as blob)), "
                                 "length(cast(md5 as blob)), length(cast(extend as blob)), "
                                 "cast(rule_id as text) from mt_filter_cache order by rule_id;",
                                 -1, &st, nullptr),
              SQLITE_OK);
    // 'R' sorts before 'Z', so the padded short id is the first row and the full one the second.
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW); /* "R1" */
    EXPECT_EQ(sqlite3_column_int(st, 0), 40);
    EXPECT_EQ(sqlite3_column_int(st, 1), 33);
    EXPECT_EQ(sqlite3_column_int(st, 2), 128);
    // The comparison ends at the first NUL, so the 38 bytes of padding behind "R1" do not show
    // here.
    EXPECT_STREQ((const char *)sqlite3_column_text(st, 3), "R1");
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW); /* forty Z */
    EXPECT_EQ(sqlite3_column_int(st, 0), 40);
    // All 40 bytes are text with no NUL among them, so the length has to be given instead of being
    // searched for.
    EXPECT_EQ(std::string((const char *)sqlite3_column_blob(st, 3), 40), id40);
    sqlite3_finalize(st);
}

TEST_F(MtFilter, UpdatesChangeOnlyTheirRow)
{
    ASSERT_EQ(open_db(), 0);
    // The three rows differ from each other in one part of the key: R10 begins with R1, and the
    // third row has the same rule under another GUID. An update matching only a prefix or only one
    // column would change a neighbour.
    ASSERT_EQ(put_row(k_guid, "R1", 0, ""), 0);
    ASSERT_EQ(put_row(k_guid, "R10", 0, ""), 0);
    ASSERT_EQ(put_row(k_guid + 1, "R1", 0, ""), 0);
    int before = g_mt_cache_db.record_num;

    mt_filter_record r;
    memset(&r, 0, sizeof(r));
    r.process_guid = k_guid;
    strcpy(r.rule_id, "R1");
    // As a signed 32-bit number this would be -294967296, so a narrow bind or read would show in
    // the check below.
    r.last_sent_time = 4000000000u; /* unsigned 32-bit, stored positive */
    strcpy(r.md5, "cccccccccccccccccccccccccccccccc");
    EXPECT_EQ(mt_step_stmt(MT_STMT_UPDATE_SEND_TIME, &r), 0);
    EXPECT_EQ(mt_step_stmt(MT_STMT_UPDATE_MD5, &r), 0);
    // Each of the two updates logs its own SQLITE_DONE, which is 101.
    EXPECT_EQ(count(3, "filter update record ret: 101"), 2);

    EXPECT_EQ(row(k_guid, "R1").last_sent_time, 4000000000u);
    EXPECT_EQ(row(k_guid, "R1").md5, "cccccccccccccccccccccccccccccccc");
    EXPECT_EQ(row(k_guid, "R10").last_sent_time, 0u);
    EXPECT_EQ(row(k_guid, "R10").md5, "");
    EXPECT_EQ(row(k_guid + 1, "R1").last_sent_time, 0u);

    /* No row for this process and rule: succeeds, changes nothing. */
    strcpy(r.rule_id, "R9");
    // SQLite also ends an update that matches nothing with SQLITE_DONE, so a 0 from here does not
    // tell the caller that a row exists.
    EXPECT_EQ(mt_step_stmt(MT_STMT_UPDATE_SEND_TIME, &r), 0);
    EXPECT_EQ(mt_step_stmt(MT_STMT_UPDATE_MD5, &r), 0);
    EXPECT_EQ(open_rows(), 3);
    EXPECT_EQ(g_mt_cache_db.record_num, before) << "updates do not count";
}

/* A GUID's 64 bits are the stored integer: 2^63 and above come out negative
 * and are found again by every statement. */
TEST_F(MtFilter, GuidsOfTwoToTheSixtyThreeAndAboveAreStoredSigned)
{
    ASSERT_EQ(open_db(), 0);
    ASSERT_EQ(put_row(k_guid_2_63, "R1", 0), 0);
    ASSERT_EQ(put_row(k_guid_max, "R1", 0), 0);
    ASSERT_EQ(put_row(k_guid_2_63 - 1, "R1", 0), 0);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(g_mt_cache_db.db,
                                 "select process_guid, typeof(process_guid) from mt_filter_cache "
                                 "order by process_guid;",
                                 -1, &st, nullptr),
              SQLITE_OK);
    // The same 64 bits read as signed: 2^63 becomes INT64_MIN, all bits set becomes -1, and 2^63 -
    // 1 stays INT64_MAX. Ordering is signed too, so the largest GUID comes in the middle.
    const int64_t want[] = {INT64_MIN, -1, INT64_MAX};
    for (int64_t w : want) {
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(st, 0), w);
        // The type is checked because a value stored as REAL would lose the low bits of a GUID.
        EXPECT_STREQ((const char *)sqlite3_column_text(st, 1), "integer");
    }
    sqlite3_finalize(st);

    mt_filter_record r;
    memset(&r, 0, sizeof(r));
    r.process_guid = k_guid_max;
    strcpy(r.rule_id, "R1");
    r.last_sent_time = 55;
    // The lookup must bind the GUID with the same conversion as the insert did, or it would match
    // no row and still return 0.
    EXPECT_EQ(mt_step_stmt(MT_STMT_UPDATE_SEND_TIME, &r), 0);
    EXPECT_EQ(row(k_guid_max, "R1").last_sent_time, 55u);
    EXPECT_EQ(row(k_guid_2_63, "R1").last_sent_time, 0u);
}

/* ---- Transactions ------------------------------------------------------------- */

/* Without a standing transaction every write is in the file at once. */
TEST_F(MtFilter, WritesCommitByThemselves)
{
    ASSERT_EQ(open_db(), 0);
    // Nonzero means that no transaction is open on the connection.
    EXPECT_NE(sqlite3_get_autocommit(g_mt_cache_db.db), 0);
    ASSERT_EQ(put_row(k_guid, "R1", 0), 0);
    // The rows are counted by path while the filter's own connection is still open, so only a
    // committed row can show.
    EXPECT_EQ(file_rows(db_path), 1);
    close_db();
    // Closing issues a commit whether or not a transaction is open. With none open SQLite answers
    // SQLITE_ERROR, which is 1, and the close carries on.
    EXPECT_EQ(count_prefix(3, "commit transaction, ret: 1"), 1) << "failed harmlessly";
    EXPECT_EQ(count(3, "== uninit mem trojans stmt"), 1);
    EXPECT_EQ(file_rows(db_path), 1);
}

/* After a rebuild the new database holds its writes in the transaction the
 * rebuild began, until the commit timer (mem_trojans/mt_commit_test.cpp) or
 * the close commits it. */
TEST_F(MtFilter, AfterARebuildWritesWaitForTheClose)
{
    make_db(db_path, rows_sql(3));
    // Overwrites bytes 4096 to 12287, which are pages 2 and 3. Page 1 with the header and schema
    // stays whole, so opening and preparing still succeed.
    scribble(db_path, 4096, 8192);
    // The two steps are called directly because open_db() also counts the rows, which would read
    // the damaged pages before the insert under test does.
    ASSERT_EQ(mt_init_sqlite(&g_mt_cache_db), 0);
    ASSERT_EQ(mt_init_stmt(g_mt_cache_db.db), 0);
    EXPECT_EQ(put_row(k_guid, "R1", 0), SQLITE_CORRUPT) << "the caller learns its insert failed";
    EXPECT_EQ(count(0, "sqlite damaged, errcode: 11"), 1);
    ASSERT_NE(g_mt_cache_db.db, nullptr);
    // Zero means that a transaction is open, the opposite of the state after a plain open.
    EXPECT_EQ(sqlite3_get_autocommit(g_mt_cache_db.db), 0);

    ASSERT_EQ(put_row(k_guid, "R1", 0), 0);
    ASSERT_EQ(put_row(k_guid, "R2", 0), 0);
    // Both inserts returned 0, yet another reader sees an empty table: until the close, success
    // here does not mean that the row is on disk.
    EXPECT_EQ(file_rows(db_path), 0);
    close_db();
    // This time the commit at closing has a transaction to end, so it returns 0 where a plain open
    // gives 1.
    EXPECT_EQ(count(3, "commit transaction, ret: 0"), 1);
    EXPECT_EQ(file_rows(db_path), 2);
}

/* ---- Damage, other schemas, planted files -------------------------------------- */

TEST_F(MtFilter, DamagedFileIsMovedAsideAndRebuilt)
{
    make_db(db_path, rows_sql(3));
    scribble(db_path, 4096, 8192); /* the table's and its key's root pages */
    // Kept to compare with the backup, which must hold the damaged bytes unchanged.
    std::string damaged = read_file(db_path);
    ASSERT_EQ(mt_init_sqlite(&g_mt_cache_db), 0); /* the header still reads */
    ASSERT_EQ(mt_init_stmt(g_mt_cache_db.db), 0);
    // Drops what opening logged, so the counts below belong to the failing update alone.
    log.clear();
    mt_filter_record r;
    memset(&r, 0, sizeof(r));
    r.process_guid = 1;
    strcpy(r.rule_id, "R1");
    // The update has to search the key's index for its row, so it runs into the overwritten pages.
    // The caller gets the original error even though the rebuild has already succeeded.
    EXPECT_EQ(mt_step_stmt(MT_STMT_UPDATE_SEND_TIME, &r), SQLITE_CORRUPT);
    EXPECT_EQ(count(3, "step update_record failed."), 1);
    EXPECT_EQ(count(2, "== destory sqlite, flag: 0"), 1);
    EXPECT_EQ(read_file(backup_path), damaged);
    // The old statements belonged to the closed connection. Each id must be ready again on the new
    // one, because callers do not prepare them after a rebuild.
    for (uint32_t id = 0; id <= MT_STMT_UPDATE_MD5; id++)
        EXPECT_TRUE(mt_stmt_ready(id)) << id;
    EXPECT_EQ(put_row(k_guid, "R1", 0), 0);
    EXPECT_EQ(open_rows(), 1);
}

/* A file whose header is not SQLite's is found at the start. */
TEST_F(MtFilter, GarbageFileAtStartIsRebuilt)
{
    std::filesystem::create_directories(data_dir);
    std::ofstream(db_path) << std::string(5000, 'Z');
    // The return value reports what was found, not the state afterwards: 26 is SQLITE_NOTADB, and
    // the insert below works on the rebuilt file.
    EXPECT_EQ(open_db(), SQLITE_NOTADB);
    EXPECT_EQ(count(0, "sqlite damaged, errcode: 26"), 1);
    EXPECT_EQ(read_file(backup_path), std::string(5000, 'Z'));
    EXPECT_EQ(put_row(k_guid, "R1", 0), 0);
}

struct schema_case {
    const char *name;
    std::string sql;
};

// Each entry fails in a different way: the table is absent, the key is too short, or a column is
// missing. Checking only the table's name would let the last two through.
const schema_case k_other_schemas[] = {
    /* The scan cache's table in the filter's file (a copied file). */
    {"scan_cache_table",
     "create table mem_scan_cache(process_crc INTEGER PRIMARY KEY, process_path TEXT, "
     "modify_time INTEGER, proc_create_time INTEGER, scan_result INTEGER, cmdline TEXT,"
     "extend TEXT DEFAULT '');"},
    /* One key column: a second rule of a process would replace the first. */
    {"key_of_one_column",
     "create table mt_filter_cache(process_guid INTEGER, rule_id TEXT, last_sent_time INTEGER,"
     " md5 TEXT, extend TEXT DEFAULT '', PRIMARY KEY(process_guid));"
     "insert into mt_filter_cache values (1, 'R1', 0, '', '');"},
    {"missing_md5",
     "create table mt_filter_cache(process_guid INTEGER, rule_id TEXT, last_sent_time INTEGER,"
     " extend TEXT DEFAULT '', PRIMARY KEY(process_guid, rule_id));"},
};

class MtFilterSchema : public MtFilter, public ::testing::WithParamInterface<schema_case> {};

TEST_P(MtFilterSchema, IsRebuiltLikeDamageAtStart)
{
    make_db(db_path, GetParam().sql);
    std::string original = read_file(db_path);
    // The value is -101, as the log line shows. SQLite's own result codes are not negative, so the
    // two kinds cannot be confused in the shared error path.
    EXPECT_EQ(open_db(), CACHE_OTHER_SCHEMA);
    EXPECT_EQ(count(0, "sqlite file: " + db_path + " has another schema."), 1);
    EXPECT_EQ(count(0, "sqlite damaged, errcode: -101"), 1);
    EXPECT_EQ(read_file(backup_path), original);
    EXPECT_EQ(g_mt_cache_db.record_num, 0);
    ASSERT_EQ(put_row(k_guid, "R1", 0), 0);
    ASSERT_EQ(put_row(k_guid, "R2", 0), 0);
    // The close comes before counting because inserts after a rebuild sit in an open transaction
    // until then.
    close_db();
    EXPECT_EQ(file_rows(db_path), 2);
    log.clear();
    // If the table made by a rebuild failed the schema check, each start would move the file aside
    // again and lose its rows.
    EXPECT_EQ(open_db(), 0) << "the rebuilt file passes the check";
    EXPECT_EQ(g_mt_cache_db.record_num, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, MtFilterSchema, ::testing::ValuesIn(k_other_schemas),
                         [](const ::testing::TestParamInfo<schema_case> &i) {
                             return std::string(i.param.name);
                         });

#ifdef _WIN32
/* A hard link planted at the path: nothing is written through it, it is
 * moved aside as it is, and a database of our own takes its place. */
TEST_F(MtFilter, HardLinkAtThePathIsMovedAsideUntouched)
{
    std::filesystem::create_directories(data_dir);
    std::string victim = root + "/victim";
    std::ofstream(victim, std::ios::binary) << "not a database";
    ASSERT_TRUE(CreateHardLinkA(db_path.c_str(), victim.c_str(), NULL));

    EXPECT_EQ(open_db(), CACHE_NOT_OUR_FILE);
    EXPECT_EQ(count(0, "sqlite damaged, errcode: -102"), 1);
    ASSERT_EQ(put_row(k_guid, "R1", 0), 0);
    close_db();

    EXPECT_EQ(read_file(victim), "not a database");
    EXPECT_EQ(read_file(backup_path), "not a database");
    EXPECT_EQ(file_rows(db_path), 1);
}
#else /* symbolic links and FIFOs are Linux's */
struct unfit_case {
    const char *name;
    /* Plants something at the database path; returns the victim file. */
    std::string (*plant)(const std::string &root, const std::string &db_path);
};

std::string make_victim(const std::string &root)
{
    std::string path = root + "/victim";
    std::ofstream(path) << "not a database";
    return path;
}

const unfit_case k_unfit_files[] = {
    {"symlink",
     [](const std::string &root, const std::string &db) {
         std::string v = make_victim(root);
         EXPECT_EQ(symlink(v.c_str(), db.c_str()), 0);
         return v;
     }},
    {"hard_link",
     [](const std::string &root, const std::string &db) {
         std::string v = make_victim(root);
         // A hard link is a regular file like any other; only its link count of 2 gives it away,
         // and a write through it would change the victim.
         EXPECT_EQ(link(v.c_str(), db.c_str()), 0);
         return v;
     }},
    {"fifo",
     [](const std::string &, const std::string &db) {
         EXPECT_EQ(mkfifo(db.c_str(), 0600), 0);
         // A FIFO has no target whose content could be compared, so the empty path tells the test
         // to skip that check.
         return std::string();
     }},
};

class MtFilterUnfit : public MtFilter, public ::testing::WithParamInterface<unfit_case> {};

/* Nothing is written through what was planted at the path; it is moved
 * aside as it is and a database of our own takes its place. */
TEST_P(MtFilterUnfit, IsMovedAsideWithoutTouchingItsTarget)
{
    // Planting needs the directory, which the fixture leaves for the filter to create.
    std::filesystem::create_directories(data_dir);
    std::string victim = GetParam().plant(root, db_path);
    struct stat planted;
    // lstat() does not follow links, so this records the symlink's own inode rather than the
    // victim's.
    ASSERT_EQ(lstat(db_path.c_str(), &planted), 0);

    EXPECT_EQ(open_db(), CACHE_NOT_OUR_FILE);
    EXPECT_EQ(count(0, "sqlite damaged, errcode: -102"), 1);
    ASSERT_EQ(put_row(k_guid, "R1", 0), 0);
    close_db();

    if (!victim.empty()) {
        EXPECT_EQ(read_file(victim), "not a database");
    }
    struct stat st;
    ASSERT_EQ(lstat(db_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(file_rows(db_path), 1);
    ASSERT_EQ(lstat(backup_path.c_str(), &st), 0);
    // The same inode means that the planted object itself was renamed. A copy would have a new
    // inode and, for the symlink, would hold the victim's text.
    EXPECT_EQ(st.st_ino, planted.st_ino);
    EXPECT_EQ(st.st_mode & S_IFMT, planted.st_mode & S_IFMT);
}

INSTANTIATE_TEST_SUITE_P(Cases, MtFilterUnfit, ::testing::ValuesIn(k_unfit_files),
                         [](const ::testing::TestParamInfo<unfit_case> &i) {
                             return std::string(i.param.name);
                         });
#endif

/* ---- Files and paths -------------------------------------------------------------- */

#ifndef _WIN32 /* file modes are Linux's */
TEST_F(MtFilter, NewFileIs0600UnderAnyUmask)
{
    mode_t old = umask(0);
    int32_t rc = open_db();
    umask(old);
    ASSERT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(stat(db_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(data_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
#endif

TEST_F(MtFilter, PathIsTheDataDirectoryWithoutBinDotDot)
{
    char path[MT_DB_PATH_SIZE];
    ASSERT_EQ(mt_get_sqlitedb_path(path), 0);
    EXPECT_EQ(std::string(path), db_path);
    EXPECT_EQ(mt_get_sqlitedb_path(nullptr), -1);
    EXPECT_EQ(count(0, "the path buff is NULL"), 1);
}

/* The resolved path and its NUL fit in 128 bytes, or the database stays
 * closed: a cut path would name another file. */
TEST_F(MtFilter, PathOfMoreThan127CharactersIsRefused)
{
    const std::string tail = "/var/data/mt_filter_cache.db";
    for (size_t want : {(size_t)127, (size_t)128}) {
        SCOPED_TRACE(want);
        std::string deep = root + "/";
        // Pads one directory name so that the whole path has the wanted length. The root has 25
        // characters, the slash 1 and the tail 28, which leaves 73 for 127 and 74 for 128.
        deep += std::string(want - deep.size() - tail.size(), 'd');
        ASSERT_EQ(deep.size() + tail.size(), want);
        std::filesystem::create_directories(deep + "/bin");
        std::filesystem::create_directories(deep + "/var");
        obx_set_root(deep.c_str());
        char path[MT_DB_PATH_SIZE];
        // Filled with a non-NUL byte, so the comparison below holds only if the call writes the
        // terminator itself.
        memset(path, 'x', sizeof(path));
        if (want == 127) {
            ASSERT_EQ(open_db(), 0);
            EXPECT_TRUE(exists(deep + tail));
            ASSERT_EQ(mt_get_sqlitedb_path(path), 0);
            EXPECT_EQ(std::string(path), deep + tail);
            // Must be closed before the next round points the root at another directory.
            close_db();
        } else {
            EXPECT_NE(open_db(), 0);
            EXPECT_EQ(g_mt_cache_db.db, nullptr);
            EXPECT_FALSE(exists(deep + tail));
            EXPECT_EQ(mt_get_sqlitedb_path(path), -1);
            EXPECT_EQ(mt_step_stmt(MT_STMT_SELECT_COUNT, path), -1);
        }
    }
}

/* A data directory that cannot be made leaves the database closed; every
 * statement then refuses. */
TEST_F(MtFilter, DataDirectoryThatCannotBeMadeLeavesTheDatabaseClosed)
{
    // A regular file in place of a parent directory makes creation fail for every user, whereas
    // removed permissions would not stop root.
    std::filesystem::remove_all(root + "/var");
    std::ofstream(root + "/var") << "a file where the directory should be";
    EXPECT_NE(open_db(), 0);
    EXPECT_EQ(count_prefix(0, "create sqlitedb path:" + root + "/var/data failed. error: "), 1);
    EXPECT_EQ(g_mt_cache_db.db, nullptr);
    EXPECT_EQ(put_row(k_guid, "R1", 0), -1);
    EXPECT_FALSE(mt_stmt_ready(MT_STMT_INSERT_RECORD));
}

TEST_F(MtFilter, RefusalsWithoutRecordStatementOrConnection)
{
    mt_filter_record r;
    memset(&r, 0, sizeof(r));
    EXPECT_EQ(mt_step_stmt(MT_STMT_INSERT_RECORD, &r), -1); /* closed */
    // A missing connection is not an error here: the call logs and returns 0, so its result alone
    // does not prove that statements exist.
    EXPECT_EQ(mt_init_stmt(nullptr), 0);
    EXPECT_EQ(count(1, "db is null, skip init stmt"), 1);
    EXPECT_EQ(mt_init_sqlite(nullptr), -1);
    EXPECT_EQ(count(0, "db is NULL"), 1);
    ASSERT_EQ(open_db(), 0);
    EXPECT_EQ(mt_step_stmt(MT_STMT_INSERT_RECORD, nullptr), -1);
    EXPECT_EQ(count(1, "info is null, skip step_stmt"), 1);
    // No statement has the id 4, so it is refused even with an open database and a valid record.
    EXPECT_EQ(mt_step_stmt(4, &r), -1);
    EXPECT_FALSE(mt_stmt_ready(4));
    EXPECT_EQ(mt_check_sqlite_error(nullptr, SQLITE_CORRUPT), -1);
    EXPECT_EQ(mt_destroy_sqlite(&g_mt_cache_db, 2), -1);
    EXPECT_EQ(count(1, "not currect flags"), 1);
    // The unknown flag is refused with -1, but the connection is closed all the same.
    EXPECT_EQ(g_mt_cache_db.db, nullptr);
}

/* The scan cache in the same directory is another file, untouched by the
 * filter's rebuilds. */
TEST_F(MtFilter, RebuildLeavesTheScanCacheAlone)
{
    std::filesystem::create_directories(data_dir);
    std::ofstream(data_dir + "/mem_scan_cache.db") << "scan cache";
    ASSERT_EQ(open_db(), 0);
    // The codes are passed in directly to run both kinds of rebuild, the one that deletes and the
    // one that moves aside. The function hands back the code it was given.
    EXPECT_EQ(mt_check_sqlite_error(&g_mt_cache_db, CACHE_OVER_MAX_SIZE), CACHE_OVER_MAX_SIZE);
    EXPECT_EQ(mt_check_sqlite_error(&g_mt_cache_db, SQLITE_CORRUPT), SQLITE_CORRUPT);
    EXPECT_EQ(read_file(data_dir + "/mem_scan_cache.db"), "scan cache");
    EXPECT_FALSE(exists(data_dir + "/mem_scan_cache.backup"));
}

} // namespace
