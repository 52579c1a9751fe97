/* Memory-block dumps on the real detection filter database, with the
 * recording file-upload plugin: what is written, recorded and handed off
 * for each matched block, the daily size check, and the file safety of the
 * dump directory. */
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "host/obxbase.h"
#include "mem_trojans.h"
#include "mt_dump_fixture.h"
#include "mt_sqlite.h"
#include "platform/win32.h"

namespace fs = std::filesystem;

// Passes blocks through the DumpTest fixture and compares what ends up in the dump directory, the
// database, the recording plugin and the log. The cases follow one path: the MD5 stored for a
// process and rule is looked up; if its file is there it is handed off again, otherwise the
// present block is written under its own MD5, recorded and handed off. Contents come from
// bytes_of, which is repeatable for a given size and seed, and expected names come from md5_of.
static std::string bytes_of(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(seed + i * 31 + (i >> 9));
    return s;
}

/* ---- MD5 text -------------------------------------------------------------- */

TEST(DumpMd5Hex, KnownDigestsAsLowercaseHexInDigestOrder)
{
    struct {
        std::string bytes;
        const char *hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string("\0\xff\x10", 3), nullptr},
    };
    // The entry without a literal digest is compared with md5_of instead; its explicit length of 3
    // keeps the leading NUL byte in the input.
    for (auto &c : cases) {
        // Room for 32 hex digits and the terminator, which is checked separately below.
        char out[33] = {0};
        mem_trojans_md5_hex(out, (const uint8_t *)c.bytes.data(), (uint32_t)c.bytes.size());
        EXPECT_EQ(out, c.hex ? std::string(c.hex) : md5_of(c.bytes));
        EXPECT_EQ(out[32], '\0');
    }
}

/* ---- One block --------------------------------------------------------------- */

TEST_F(DumpTest, FirstBlockIsWrittenRecordedAndHandedOff)
{
    std::string bytes = bytes_of(4096, 7);
    std::string md5 = md5_of(bytes);
    ASSERT_EQ(dump(42, "R1", bytes), 0);

    EXPECT_EQ(dump_names(), std::vector<std::string>{md5});
    EXPECT_EQ(read_all(dump_dir() + "/" + md5), bytes);
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].guid, 42u);
    EXPECT_EQ(rows[0].rule_id, "R1");
    EXPECT_EQ(rows[0].md5, md5);
    // The dump leaves the send time at 0: handing a file to the plugin does not count as a send in
    // this row.
    EXPECT_EQ(rows[0].last_sent_time, 0);
    auto calls = uploads();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, 3);
    EXPECT_EQ(std::string(calls[0].path), dump_path(md5));
    EXPECT_EQ(std::string(calls[0].md5), md5);
    EXPECT_EQ(std::string(calls[0].rule_id), "R1");
    EXPECT_EQ(calls[0].file_size, 4096) << "the file is complete when it is handed off";
    EXPECT_EQ(count_lines("upload file " + dump_path(md5) + " rule id R1"), 1) << log.dump();
}

TEST_F(DumpTest, BlocksOfFiveMibAndMoreAreRefusedBeforeAnyWork)
{
    struct {
        size_t size;
        bool dumped;
    } cases[] = {{5242880, false}, {5242879, true}};
    // The limit is 5 * 1048576 = 5242880 bytes and is itself refused; one byte less is accepted.
    for (auto &c : cases) {
        SCOPED_TRACE(c.size);
        log.clear();
        std::string bytes = bytes_of(c.size, (char)c.size);
        // The size doubles as the process guid, so the rows of each pass can be told apart. A
        // refused block returns 0 like a dumped one, and only its effects differ.
        ASSERT_EQ(dump(c.size, "R1", bytes), 0);
        std::string md5 = md5_of(bytes);
        bool on_disk = fs::exists(dump_dir() + "/" + md5);
        EXPECT_EQ(on_disk, c.dumped);
        if (c.dumped) {
            EXPECT_EQ(md5_of(read_all(dump_dir() + "/" + md5)), md5);
        }
        int rows = 0;
        for (auto &r : db_rows())
            rows += r.guid == c.size;
        EXPECT_EQ(rows, c.dumped ? 1 : 0);
        EXPECT_EQ(count_lines("mem block is over size, size = 5242880.\n"), c.dumped ? 0 : 1)
            << log.dump();
    }
    EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(DumpTest, ScoreUnderTheThresholdDoesNothingAtAll)
{
    // The two scores below depend on this default: 3 is just under the threshold and 4 is on it.
    ASSERT_EQ(score_upload_threshold, 4u);
    ASSERT_EQ(dump(1, "R1", "payload", 3), 0);
    EXPECT_FALSE(fs::exists(dump_dir())) << "not even the directory";
    EXPECT_TRUE(db_rows().empty());
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(log.size() == 0) << log.dump();

    ASSERT_EQ(dump(1, "R1", "payload", 4), 0) << "the threshold itself counts";
    EXPECT_EQ(dump_names(), std::vector<std::string>{md5_of("payload")});
}

TEST_F(DumpTest, FortyCharacterRuleIdIsStoredAndHandedOffWhole)
{
    std::string rule(40, 'r');
    // Forty characters fill the field without a NUL, and the different last one would show a cut
    // at 39.
    rule[39] = 'Z';
    ASSERT_EQ(dump(9, rule, "forty"), 0);
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rule_id, rule);
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(std::string(uploads()[0].rule_id), rule);
    /* Found again: a second block is handed off under the first name. */
    ASSERT_EQ(dump(9, rule, "other bytes"), 0);
    EXPECT_EQ(dump_names().size(), 1u);
    // The second lookup has to match all forty characters; otherwise this hand-off would carry the
    // MD5 of "other bytes".
    EXPECT_EQ(std::string(uploads()[1].md5), md5_of("forty"));
}

/* ---- Several blocks ------------------------------------------------------------- */

TEST_F(DumpTest, SecondBlockOfOneRuleInOneScanIsHandedOffUnderTheFirstName)
{
    std::string first = bytes_of(1000, 1), second = bytes_of(2000, 2);
    ASSERT_EQ(dump(5, "R1", first), 0);
    ASSERT_EQ(dump(5, "R1", second), 0);

    EXPECT_EQ(dump_names(), std::vector<std::string>{md5_of(first)});
    EXPECT_EQ(read_all(dump_dir() + "/" + md5_of(first)), first) << "not written again";
    auto calls = uploads();
    ASSERT_EQ(calls.size(), 2u);
    for (auto &c : calls) {
        EXPECT_EQ(std::string(c.md5), md5_of(first));
        EXPECT_EQ(std::string(c.path), dump_path(md5_of(first)));
    }
    EXPECT_EQ(db_rows().size(), 1u);
    EXPECT_EQ(count_lines("dont trigger dump path size check.\n"), 0)
        << "no size check without a file to write";
}

TEST_F(DumpTest, SameBytesInTwoProcessesShareOneFileWithTwoRows)
{
    std::string bytes = bytes_of(3000, 3);
    ASSERT_EQ(dump(100, "R1", bytes), 0);
    ASSERT_EQ(dump(200, "R1", bytes), 0);

    EXPECT_EQ(dump_names(), std::vector<std::string>{md5_of(bytes)});
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 2u);
    // db_rows sorts by guid, so the positions do not depend on the order of insertion.
    EXPECT_EQ(rows[0].guid, 100u);
    EXPECT_EQ(rows[1].guid, 200u);
    for (auto &r : rows)
        EXPECT_EQ(r.md5, md5_of(bytes));
    EXPECT_EQ(uploads().size(), 2u);
}

TEST_F(DumpTest, GuidAboveTwoToTheSixtyThreeFindsItsStoredMd5)
{
    // With its top bit set this guid is negative as SQLite's signed 64-bit integer, so storing,
    // looking up and reading back must all convert it the same way.
    uint64_t guid = 0x8000000000000001ull;
    ASSERT_EQ(dump(guid, "R1", "first"), 0);
    ASSERT_EQ(dump(guid, "R1", "second"), 0);
    EXPECT_EQ(dump_names(), std::vector<std::string>{md5_of("first")});
    ASSERT_EQ(db_rows().size(), 1u);
    EXPECT_EQ(db_rows()[0].guid, guid);
}

TEST_F(DumpTest, StoredMd5WhoseFileWasRemovedIsReplacedByThePresentBlock)
{
    std::string first = bytes_of(1500, 4), second = bytes_of(1700, 5);
    ASSERT_EQ(dump(7, "R1", first), 0);
    // The row stays while its file goes, so the next lookup finds an MD5 that no longer names a
    // dump.
    ASSERT_EQ(unlink((dump_dir() + "/" + md5_of(first)).c_str()), 0);

    ASSERT_EQ(dump(7, "R1", second), 0);
    EXPECT_EQ(dump_names(), std::vector<std::string>{md5_of(second)});
    EXPECT_EQ(read_all(dump_dir() + "/" + md5_of(second)), second);
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].md5, md5_of(second));
    auto calls = uploads();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(std::string(calls[1].md5), md5_of(second));
    EXPECT_EQ(std::string(calls[1].path), dump_path(md5_of(second)));
}

/* The lookup of the stored MD5 fails although the row exists (here: the
 * database refuses every SELECT): insert_record replaces the row, whose
 * send time is 0 again, so that the next resend decision lets the report
 * through. */
static int deny_select(void *ctx, int action, const char *, const char *, const char *, const char *)
{
    // Only SELECT is refused, so the write that follows the failed lookup still goes through.
    return action == SQLITE_SELECT ? SQLITE_DENY : SQLITE_OK;
}

TEST_F(DumpTest, FailedLookupReplacesTheRowWithSendTimeZero)
{
    ASSERT_EQ(dump(11, "R1", "first"), 0);
    // Texts are stored with the NULs that fill their field, so the zeroed rest of rule_id is part
    // of the key the update has to match.
    mt_filter_record sent = {};
    sent.process_guid = 11;
    memcpy(sent.rule_id, "R1", 2);
    sent.last_sent_time = 1700000123;
    ASSERT_EQ(mt_step_stmt(MT_STMT_UPDATE_SEND_TIME, &sent), 0);
    // A time other than 0 is needed first, or the 0 checked at the end would prove nothing.
    ASSERT_EQ(db_rows()[0].last_sent_time, 1700000123);

    sqlite3_set_authorizer(g_mt_cache_db.db, deny_select, nullptr);
    ASSERT_EQ(dump(11, "R1", "second"), 0);
    // Lifted before db_rows, which reads with a SELECT of its own.
    sqlite3_set_authorizer(g_mt_cache_db.db, nullptr, nullptr);

    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].last_sent_time, 0);
    EXPECT_EQ(rows[0].md5, md5_of("second"));
    EXPECT_EQ(uploads().size(), 2u);
    EXPECT_TRUE(fs::exists(dump_dir() + "/" + md5_of("second")));
}

/* ---- Size check ---------------------------------------------------------------------- */

/* Bytes of the regular files directly in the dump directory. */
static int64_t dir_bytes(const std::string &dir)
{
    int64_t total = 0;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(dir, ec))
        if (fs::is_regular_file(fs::symlink_status(e.path())))
            total += (int64_t)fs::file_size(e.path());
    return total;
}

/* Sets the modification time of a file, seconds ago (oldest first). */
static void age(const std::string &path, int seconds_ago)
{
#ifdef _WIN32
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
#else
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= seconds_ago;
    t[1] = t[0];
    utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
#endif
}

TEST_F(DumpTest, BudgetHoldsAtEveryWrite)
{
    dump_max_size = 10000;
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        /* A day apart or a second apart: the budget holds either way. */
        kvo_clock_advance(i % 2 ? 1000 : 86400ull * 1000);
        ASSERT_EQ(dump(100 + i, "R1", bytes_of(3000, (char)i)), 0);
        EXPECT_LE(dir_bytes(dump_dir()), 10000);
        EXPECT_TRUE(fs::exists(dump_dir() + "/" + md5_of(bytes_of(3000, (char)i))))
            << "the new block is written";
    }
    EXPECT_EQ(uploads().size(), 12u);
    EXPECT_EQ(g_mt_dump_counters.dir_bytes, dir_bytes(dump_dir()));
}

/* Which files the budget removes to fit a block: delivered dumps and files
 * that are no dump first, oldest first, then the oldest dumps waiting for
 * delivery; nothing when the directory stays within the budget, a total
 * exactly at the budget included. A subdirectory and a link are neither
 * counted nor removed. */
TEST_F(DumpTest, BudgetRemovesDeliveredDumpsFirstThenTheOldestWaiting)
{
    auto set_sent = (fake_upload_set_sent_fn)dll_get_addr(upload_module, "fake_upload_set_sent");
    ASSERT_NE(set_sent, nullptr);
    std::string w_old = md5_of("waiting, oldest"), w_new = md5_of("waiting, newer");
    std::string d_new = md5_of("delivered, newest"), d_old = md5_of("delivered, old");
    struct {
        const char *what;
        uint32_t budget; /* files: 4 x 1000 bytes and "stray" of 500 */
        std::vector<std::string> removed;
        uint64_t waiting_removed;
    } cases[] = {
        {"all fit, exactly", 4500 + 100, {}, 0},
        {"one byte over: the oldest delivered goes", 4500 + 99, {d_old}, 0},
        {"both delivered and the stray go first", 4500 + 100 - 2500, {d_old, d_new, "stray"}, 0},
        {"then the oldest waiting", 4500 + 100 - 3000, {d_old, d_new, "stray", w_old}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dump_dir());
        ASSERT_TRUE(fs::create_directory(dump_dir()));
        ((fake_upload_reset_fn)dll_get_addr(upload_module, "fake_upload_reset"))();
        set_sent(d_old.c_str());
        set_sent(d_new.c_str());
        int ago = 1000;
        for (const std::string &name : std::vector<std::string>{w_old, d_old, "stray", d_new, w_new}) {
            write_all(dump_dir() + "/" + name, std::string(name == "stray" ? 500 : 1000, 'x'));
            age(dump_dir() + "/" + name, ago -= 100);
        }
        fs::create_directory(dump_dir() + "/sub");
        write_all(dump_dir() + "/sub/inner", std::string(5000, 's'));
        write_all(root + "/outside", std::string(5000, 'o'));
#ifndef _WIN32 /* a link in the directory: Linux's */
        fs::create_symlink(root + "/outside", dump_dir() + "/link");
#endif
        mem_trojans_dump_start(); /* counted at the next write, as after a start */
        dump_max_size = c.budget;
        g_mt_dump_counters = mt_dump_counters();
        log.clear();

        std::string block(100, 'n');
        ASSERT_EQ(dump(1, "R1", block), 0);
        std::vector<std::string> want = {md5_of(block), "sub", w_old, w_new, d_old, d_new, "stray"};
#ifndef _WIN32
        want.push_back("link");
#endif
        for (const std::string &r : c.removed)
            want.erase(std::find(want.begin(), want.end(), r));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(dump_names(), want);
        EXPECT_LE(dir_bytes(dump_dir()), (int64_t)c.budget);
        EXPECT_EQ(read_all(dump_dir() + "/sub/inner").size(), 5000u);
        EXPECT_EQ(read_all(root + "/outside").size(), 5000u);
        EXPECT_EQ(g_mt_dump_counters.removed_waiting, c.waiting_removed);
        EXPECT_EQ(g_mt_dump_counters.removed_delivered, c.removed.size() - c.waiting_removed);
        EXPECT_EQ(count_lines("dump block is over size, try to clean.\n"), c.removed.empty() ? 0 : 1);
    }
}

/* The running total follows the directory also when files go behind the
 * scanner's back: a file removed by hand leaves room that the next
 * over-budget write finds by counting again, instead of removing more. */
TEST_F(DumpTest, FilesRemovedByHandAreFoundByTheRecountBeforeAnythingIsRemoved)
{
    dump_max_size = 3000;
    ASSERT_EQ(dump(1, "R1", std::string(1400, 'a')), 0);
    ASSERT_EQ(dump(2, "R1", std::string(1400, 'b')), 0);
    ASSERT_EQ(unlink((dump_dir() + "/" + md5_of(std::string(1400, 'a'))).c_str()), 0);
    ASSERT_EQ(dump(3, "R1", std::string(1400, 'c')), 0);
    EXPECT_TRUE(fs::exists(dump_dir() + "/" + md5_of(std::string(1400, 'b'))));
    EXPECT_EQ(count_lines("dump block is over size, try to clean.\n"), 0);
}

TEST_F(DumpTest, CheckAndCleanOfADirectoryThatCannotBeWalked)
{
    std::string dir = root + "/var/mem_block/";
    EXPECT_EQ(mem_trojans_clean_dump_path(dir.c_str()), -1);
    EXPECT_EQ(count_lines("open dump_path[" + dir + "] failed.\n"), 1);
    EXPECT_EQ(mem_trojans_check_dump_size(dir.c_str()), -1);
    EXPECT_EQ(count_lines("open dump_path[" + dir + "] failed.\n"), 2);
    ASSERT_TRUE(fs::create_directory(dir));
    dump_max_size = 1000;
    write_all(dir + "old_a", std::string(600, 'a'));
    write_all(dir + "old_b", std::string(600, 'b'));
    age(dir + "old_a", 100);
    EXPECT_EQ(mem_trojans_check_dump_size(dir.c_str()), 0);
    EXPECT_EQ(dump_names(), std::vector<std::string>{"old_b"});
    EXPECT_EQ(mem_trojans_clean_dump_path(dir.c_str()), 0);
    EXPECT_TRUE(dump_names().empty());
}

#ifndef _WIN32 /* links are Linux's */
TEST_F(DumpTest, ADirectoryLinkIsNeitherWalkedNorCleaned)
{
    std::string elsewhere = root + "/elsewhere";
    fs::create_directory(elsewhere);
    write_all(elsewhere + "/precious", std::string(100, 'p'));
    fs::create_directory_symlink(elsewhere, dump_dir());
    dump_max_size = 10;
    std::string dir = dump_dir() + "/";
    EXPECT_EQ(mem_trojans_clean_dump_path(dir.c_str()), -1);
    EXPECT_EQ(mem_trojans_check_dump_size(dir.c_str()), -1);
    EXPECT_TRUE(fs::exists(elsewhere + "/precious"));
}
#endif

/* ---- File safety ------------------------------------------------------------------------ */

#ifndef _WIN32 /* file modes are Linux's */
TEST_F(DumpTest, DirectoryIs0700AndFilesAre0600UnderUmask022)
{
    mode_t old = umask(022);
    ASSERT_EQ(dump(1, "R1", "mode"), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(lstat(dump_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat((dump_dir() + "/" + md5_of("mode")).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}
#endif

#ifndef _WIN32 /* file modes are Linux's */
TEST_F(DumpTest, AnExistingDirectoryOpenToOthersIsMadePrivate)
{
    ASSERT_EQ(mkdir(dump_dir().c_str(), 0777), 0);
    chmod(dump_dir().c_str(), 0755);
    ASSERT_EQ(dump(1, "R1", "private"), 0);
    struct stat st;
    ASSERT_EQ(lstat(dump_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}
#endif

#ifndef _WIN32 /* links are Linux's */
TEST_F(DumpTest, LinkPlantedAtTheDumpNameIsReplacedNotFollowed)
{
    std::string bytes = "the block";
    std::string md5 = md5_of(bytes);
    struct {
        const char *what;
        bool target_exists;
    } cases[] = {{"link to a file", true}, {"dangling link", false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dump_dir());
        fs::create_directory(dump_dir());
        std::string victim = root + "/victim";
        fs::remove(victim);
        if (c.target_exists)
            write_all(victim, "keep me");
        fs::create_symlink(victim, dump_dir() + "/" + md5);
        size_t before = uploads().size();

        ASSERT_EQ(dump(c.target_exists ? 1 : 2, "R1", bytes), 0);
        EXPECT_EQ(fs::exists(victim), c.target_exists);
        if (c.target_exists) {
            EXPECT_EQ(read_all(victim), "keep me");
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dump_dir() + "/" + md5)));
        EXPECT_EQ(read_all(dump_dir() + "/" + md5), bytes);
        EXPECT_EQ(uploads().size(), before + 1);
    }
}
#endif

/* Whatever stands at the temporary name is removed (a link by its name
 * only, a directory with what it holds), and the dump is written. */
TEST_F(DumpTest, AnythingPlantedAtTheTemporaryNameIsRemovedAndTheDumpWritten)
{
    std::string bytes = "temporary";
    std::string md5 = md5_of(bytes);
    std::string tmp = dump_dir() + "/.tmp." + md5;
    struct {
        const char *what;
        void (*plant)(const std::string &tmp, const std::string &root);
    } cases[] = {
#ifndef _WIN32 /* links and FIFOs are Linux's */
        {"link to a file", [](const std::string &t, const std::string &r) {
             fs::create_symlink(r + "/victim", t);
         }},
        {"link to a directory", [](const std::string &t, const std::string &r) {
             fs::create_directory_symlink(r + "/victim_dir", t);
         }},
        {"FIFO", [](const std::string &t, const std::string &) { mkfifo(t.c_str(), 0600); }},
        {"directory tree with a link inside", [](const std::string &t, const std::string &r) {
             fs::create_directories(t + "/a/b");
             write_all(t + "/a/b/file", "x");
             fs::create_directory_symlink(r + "/victim_dir", t + "/a/into_victim");
         }},
#endif
        {"stale file", [](const std::string &t, const std::string &) { write_all(t, "half"); }},
        {"empty directory", [](const std::string &t, const std::string &) { fs::create_directory(t); }},
        {"directory tree", [](const std::string &t, const std::string &) {
             fs::create_directories(t + "/a/b");
             write_all(t + "/a/b/file", "x");
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dump_dir());
        fs::create_directory(dump_dir());
        fs::remove_all(root + "/victim_dir");
        fs::create_directory(root + "/victim_dir");
        write_all(root + "/victim_dir/keep", "keep me");
        write_all(root + "/victim", "keep me");
        c.plant(tmp, root);
        size_t before = uploads().size();
        ASSERT_EQ(dump(1, "R1", bytes), 0) << log.dump();
        EXPECT_EQ(read_all(root + "/victim"), "keep me");
        EXPECT_EQ(read_all(root + "/victim_dir/keep"), "keep me");
        EXPECT_EQ(dump_names(), std::vector<std::string>{md5});
        EXPECT_EQ(read_all(dump_dir() + "/" + md5), bytes);
        EXPECT_EQ(uploads().size(), before + 1);
        ASSERT_EQ(unlink((dump_dir() + "/" + md5).c_str()), 0);
    }
}

#ifndef _WIN32 /* links are Linux's */
TEST_F(DumpTest, LinkNamedAfterAStoredMd5DoesNotCountAsTheDump)
{
    std::string first = "first block", second = "second block";
    ASSERT_EQ(dump(3, "R1", first), 0);
    std::string name = dump_dir() + "/" + md5_of(first);
    ASSERT_EQ(unlink(name.c_str()), 0);
    write_all(root + "/victim", "keep me");
    fs::create_symlink(root + "/victim", name);

    ASSERT_EQ(dump(3, "R1", second), 0);
    EXPECT_EQ(db_rows()[0].md5, md5_of(second)) << "the link is no dump: the row takes the new MD5";
    EXPECT_EQ(read_all(dump_dir() + "/" + md5_of(second)), second);
    EXPECT_EQ(read_all(root + "/victim"), "keep me");
    EXPECT_EQ(std::string(uploads().back().md5), md5_of(second));
}
#endif

#ifndef _WIN32 /* links are Linux's */
TEST_F(DumpTest, DumpDirectoryThatIsALinkIsRefused)
{
    std::string elsewhere = root + "/elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, dump_dir());
    EXPECT_EQ(dump(1, "R1", "bytes"), -1);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(log.count_prefix("open dump path " + root + "/bin/../var/mem_block/ failed"), 1)
        << log.dump();
}
#endif

TEST_F(DumpTest, DumpDirectoryThatCannotBeCreatedFails)
{
#ifdef _WIN32 /* var\data holds the open database: the file takes the dump directory's place */
    fs::remove_all(dump_dir());
    write_all(dump_dir(), "a file where the directory should be");
#else
    fs::remove_all(root + "/var");
    write_all(root + "/var", "a file where the directory should be");
#endif
    EXPECT_EQ(dump(1, "R1", "bytes"), -1);
    EXPECT_TRUE(uploads().empty());
    bool logged = false;
    for (const test_log_line &l : log.lines())
        logged |= l.level == 0 && l.text.find("var/mem_block/") != std::string::npos &&
                  l.text.find("errno: 20") != std::string::npos;
    EXPECT_TRUE(logged) << log.dump();
}

TEST_F(DumpTest, DirectoryAtTheDumpNameFailsAndLeavesNoTemporaryFile)
{
    std::string bytes = "named like a directory";
    fs::create_directories(dump_dir() + "/" + md5_of(bytes));
    EXPECT_EQ(dump(1, "R1", bytes), -1);
    EXPECT_EQ(dump_names(), std::vector<std::string>{md5_of(bytes)});
    EXPECT_TRUE(fs::is_directory(dump_dir() + "/" + md5_of(bytes)));
    EXPECT_TRUE(uploads().empty());
}

#ifndef _WIN32 /* the file size limit is Linux's */
/* A write cut short (here by the file size limit) removes the temporary
 * file and hands nothing off. */
TEST_F(DumpTest, ShortWriteRemovesTheFileAndFails)
{
    std::string bytes = bytes_of(100000, 9);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 65536; /* above the database file, below the block */
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int32_t ret = dump(1, "R1", bytes);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(dump_names().empty()) << "neither the dump nor its temporary file";
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(count_lines("fwrite mem block failed.\n"), 1) << log.dump();
    /* The row was made before the write; the next block writes the file. */
    ASSERT_EQ(dump(1, "R1", bytes), 0);
    EXPECT_EQ(read_all(dump_dir() + "/" + md5_of(bytes)), bytes);
}
#endif

/* A dump whose data cannot be synced (an I/O error or a full disk showing
 * only there) is not there: no file, no temporary file, no hand-off, and
 * no event names it. A run of such failures is logged at its first and
 * counted; the first dump written after it says so. */
static int failing_sync(int)
{
    errno = EIO;
    return -1;
}

TEST_F(DumpTest, DumpsThatCannotBeSyncedAreNotThereAndARunIsLoggedOnce)
{
    g_mt_dump_counters = mt_dump_counters();
    mem_trojans_set_dump_sync(failing_sync);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(dump(1, "R" + std::to_string(i), "unsynced " + std::to_string(i)), -1);
    mem_trojans_set_dump_sync(nullptr);
    EXPECT_TRUE(dump_names().empty()) << "neither dumps nor temporary files";
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(count_lines("fwrite mem block failed.\n"), 1) << log.dump();
    EXPECT_EQ(g_mt_dump_counters.write_failures, 3u);
    /* No row names a dump that is not there: the events take it from them. */
    ASSERT_EQ(db_rows().size(), 3u);
    for (auto &r : db_rows())
        EXPECT_EQ(r.md5, "") << r.rule_id;

    ASSERT_EQ(dump(1, "R0", "unsynced 0"), 0);
    EXPECT_TRUE(mem_trojans_dump_exists(md5_of("unsynced 0").c_str()));
    EXPECT_EQ(count_lines("dumps are written again, 3 dump(s) failed before"), 1) << log.dump();
    EXPECT_EQ(g_mt_dump_counters.written, 1u);
}
