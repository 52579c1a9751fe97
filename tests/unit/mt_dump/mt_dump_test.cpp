/* Memory-block dumps on the real detection filter database, with the
 * recording file-upload plugin: what is written, recorded and handed off
 * for each matched block, the daily size check, and the file safety of the
 * dump directory. */
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(DumpTest, SizeCheckRunsAtMostOnceADayWhenAFileIsToBeWritten)
{
    ASSERT_EQ(dump(1, "R1", "one"), 0);
    EXPECT_EQ(count_lines("dont trigger dump path size check.\n"), 0) << "the first one runs";

    /* A time equal to the last check's runs the check: a second later. */
    kvo_clock_advance(1000);
    // Each dump here uses a new rule, because only a block that needs a new file gets as far as
    // the size check.
    ASSERT_EQ(dump(1, "R2", "two"), 0);
    EXPECT_EQ(count_lines("dont trigger dump path size check.\n"), 1);

    // 1 + 86398 = 86399 s since the check that ran, one second short of a day, so this one is
    // skipped and logged as well.
    kvo_clock_advance(86398ull * 1000);
    ASSERT_EQ(dump(1, "R3", "three"), 0);
    EXPECT_EQ(count_lines("dont trigger dump path size check.\n"), 2);

    // This second makes it 86400. A check that runs does not log the line, so the count stays at
    // 2.
    kvo_clock_advance(1000);
    ASSERT_EQ(dump(1, "R4", "four"), 0);
    EXPECT_EQ(count_lines("dont trigger dump path size check.\n"), 2) << "86400 s later it runs";

    /* A clock set back runs the check as well. */
    kvo_clock_use_virtual(3600000, kvo_wall_time() - 100000, 0);
    ASSERT_EQ(dump(1, "R5", "five"), 0);
    // 100000 s back puts the clock before the first check too, and the negative distance is not
    // taken for "less than a day".
    EXPECT_EQ(count_lines("dont trigger dump path size check.\n"), 2);
    EXPECT_EQ(dump_names().size(), 5u);
}

TEST_F(DumpTest, DirectoryIsEmptiedOnlyWhenItsFilesExceedTheBudget)
{
    struct {
        uint32_t extra;
        bool emptied;
    } cases[] = {{0, false}, {1, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.extra);
        fs::remove_all(dump_dir());
        ASSERT_TRUE(fs::create_directory(dump_dir()));
        // The budget is in bytes: 600 + 400 = 1000 just fills it and everything stays, while 1001
        // empties the directory.
        dump_max_size = 1000;
        write_all(dump_dir() + "/old_a", std::string(600, 'a'));
        write_all(dump_dir() + "/old_b", std::string(400 + c.extra, 'b'));
        /* Neither counted nor removed: a subdirectory with a large file and
         * a link to a large file outside. */
        fs::create_directory(dump_dir() + "/sub");
        write_all(dump_dir() + "/sub/inner", std::string(5000, 's'));
        // Either of these 5000-byte files would exceed the budget alone, so counting one would
        // empty the directory in the first case as well.
        write_all(root + "/outside", std::string(5000, 'o'));
        fs::create_symlink(root + "/outside", dump_dir() + "/link");
        // Makes the check due in both passes; without it the second would fall within a day of the
        // first and be skipped.
        kvo_clock_advance(86400ull * 1000);
        log.clear();

        std::string bytes = "new block " + std::to_string(c.extra);
        // A guid of its own in each pass means no stored MD5, so a file has to be written and the
        // check is reached.
        ASSERT_EQ(dump(c.extra + 1, "R1", bytes), 0);
        // The new block is in both lists: it is written after the cleaning, and its 11 bytes are
        // not counted against the budget that the old files just fill.
        std::vector<std::string> want = c.emptied
            ? std::vector<std::string>{"link", md5_of(bytes), "sub"}
            : std::vector<std::string>{"link", md5_of(bytes), "old_a", "old_b", "sub"};
        // Where the MD5 sorts depends on the content, so the expected list is sorted like
        // dump_names.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(dump_names(), want);
        EXPECT_EQ(read_all(dump_dir() + "/sub/inner").size(), 5000u);
        EXPECT_EQ(read_all(root + "/outside").size(), 5000u);
        EXPECT_EQ(count_lines("dump block is over size, try to clean.\n"), c.emptied ? 1 : 0);
        EXPECT_EQ(count_lines("==start to clean dump path.\n"), c.emptied ? 1 : 0);
    }
}

TEST_F(DumpTest, CheckAndCleanOfADirectoryThatCannotBeWalked)
{
    std::string dir = root + "/var/mem_block/";
    // SetUp creates no dump directory, so both calls fail to open it, each with one line of its
    // own.
    EXPECT_EQ(mem_trojans_clean_dump_path(dir.c_str()), -1);
    EXPECT_EQ(count_lines("open dump_path[" + dir + "] failed.\n"), 1);
    EXPECT_EQ(mem_trojans_check_dump_size(dir.c_str()), -1);
    EXPECT_EQ(count_lines("open dump_path[" + dir + "] failed.\n"), 2);
    /* The failed check kept the old time: the next one tries again. */
    ASSERT_TRUE(fs::create_directory(dir));
    log.clear();
    EXPECT_EQ(mem_trojans_check_dump_size(dir.c_str()), 0);
    EXPECT_EQ(count_lines("dont trigger dump path size check.\n"), 0);
    // The check above succeeded and set the time, so one second later the next is skipped; a
    // skipped check also returns 0.
    kvo_clock_advance(1000);
    EXPECT_EQ(mem_trojans_check_dump_size(dir.c_str()), 0);
    EXPECT_EQ(count_lines("dont trigger dump path size check.\n"), 1);
}

TEST_F(DumpTest, ADirectoryLinkIsNeitherWalkedNorCleaned)
{
    std::string elsewhere = root + "/elsewhere";
    fs::create_directory(elsewhere);
    write_all(elsewhere + "/precious", std::string(100, 'p'));
    fs::create_directory_symlink(elsewhere, dump_dir());
    // The 100-byte file behind the link exceeds this budget, so a check that followed the link
    // would have reason to clean there.
    dump_max_size = 10;
    // A trailing slash makes an ordinary open resolve the link to its directory, so the refusal
    // has to hold for this spelling too.
    std::string dir = dump_dir() + "/";
    EXPECT_EQ(mem_trojans_clean_dump_path(dir.c_str()), -1);
    EXPECT_EQ(mem_trojans_check_dump_size(dir.c_str()), -1);
    EXPECT_TRUE(fs::exists(elsewhere + "/precious"));
}

/* ---- File safety ------------------------------------------------------------------------ */

TEST_F(DumpTest, DirectoryIs0700AndFilesAre0600UnderUmask022)
{
    // Under this umask the customary 0777 and 0666 would come out as 0755 and 0644, so the modes
    // below can only come from stricter ones.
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

TEST_F(DumpTest, AnExistingDirectoryOpenToOthersIsMadePrivate)
{
    ASSERT_EQ(mkdir(dump_dir().c_str(), 0777), 0);
    // The mode given to mkdir is cut by the umask; chmod sets it exactly.
    chmod(dump_dir().c_str(), 0755);
    ASSERT_EQ(dump(1, "R1", "private"), 0);
    struct stat st;
    ASSERT_EQ(lstat(dump_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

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
        // Following a dangling link would create its target, so in the second case the victim must
        // be absent before the dump and still be absent after it.
        fs::remove(victim);
        if (c.target_exists)
            write_all(victim, "keep me");
        fs::create_symlink(victim, dump_dir() + "/" + md5);
        // The recorded calls add up over both passes, so each pass is measured from its own start.
        size_t before = uploads().size();

        ASSERT_EQ(dump(c.target_exists ? 1 : 2, "R1", bytes), 0);
        EXPECT_EQ(fs::exists(victim), c.target_exists);
        if (c.target_exists) {
            EXPECT_EQ(read_all(victim), "keep me");
        }
        // symlink_status looks at the name itself; a plain is_regular_file on the path would
        // follow a link and accept it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dump_dir() + "/" + md5)));
        EXPECT_EQ(read_all(dump_dir() + "/" + md5), bytes);
        EXPECT_EQ(uploads().size(), before + 1);
    }
}

TEST_F(DumpTest, LinkPlantedAtTheTemporaryNameIsRemovedNotFollowed)
{
    std::string bytes = "temporary";
    std::string md5 = md5_of(bytes);
    fs::create_directory(dump_dir());
    write_all(root + "/victim", "keep me");
    // The block is first written under this name, which follows from its content and can therefore
    // be occupied beforehand. A plain open for writing would go through the link and overwrite the
    // victim.
    fs::create_symlink(root + "/victim", dump_dir() + "/.tmp." + md5);
    ASSERT_EQ(dump(1, "R1", bytes), 0);
    EXPECT_EQ(read_all(root + "/victim"), "keep me");
    EXPECT_EQ(dump_names(), std::vector<std::string>{md5});
    EXPECT_EQ(read_all(dump_dir() + "/" + md5), bytes);
}

TEST_F(DumpTest, LinkNamedAfterAStoredMd5DoesNotCountAsTheDump)
{
    std::string first = "first block", second = "second block";
    ASSERT_EQ(dump(3, "R1", first), 0);
    std::string name = dump_dir() + "/" + md5_of(first);
    ASSERT_EQ(unlink(name.c_str()), 0);
    write_all(root + "/victim", "keep me");
    // A test that follows links would find the victim here, take it for the first dump and hand it
    // off under the old MD5.
    fs::create_symlink(root + "/victim", name);

    ASSERT_EQ(dump(3, "R1", second), 0);
    EXPECT_EQ(db_rows()[0].md5, md5_of(second)) << "the link is no dump: the row takes the new MD5";
    EXPECT_EQ(read_all(dump_dir() + "/" + md5_of(second)), second);
    EXPECT_EQ(read_all(root + "/victim"), "keep me");
    EXPECT_EQ(std::string(uploads().back().md5), md5_of(second));
}

TEST_F(DumpTest, DumpDirectoryThatIsALinkIsRefused)
{
    std::string elsewhere = root + "/elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, dump_dir());
    // A refused directory is an error and returns -1, unlike a low score or an oversized block,
    // which return 0.
    EXPECT_EQ(dump(1, "R1", "bytes"), -1);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(log.count_prefix("open dump path " + root + "/bin/../var/mem_block/ failed"), 1)
        << log.dump();
}

TEST_F(DumpTest, DumpDirectoryThatCannotBeCreatedFails)
{
    fs::remove_all(root + "/var");
    // With a plain file in place of var, no directory can be made below it.
    write_all(root + "/var", "a file where the directory should be");
    EXPECT_EQ(dump(1, "R1", "bytes"), -1);
    EXPECT_TRUE(uploads().empty());
    bool logged = false;
    // Errno 20 is ENOTDIR on Linux: a component of the path is not a directory. The line must name
    // both the path and this cause.
    for (const test_log_line &l : log.lines())
        logged |= l.level == 0 && l.text.find("var/mem_block/") != std::string::npos &&
                  l.text.find("errno: 20") != std::string::npos;
    EXPECT_TRUE(logged) << log.dump();
}

TEST_F(DumpTest, DirectoryAtTheDumpNameFailsAndLeavesNoTemporaryFile)
{
    std::string bytes = "named like a directory";
    // A file cannot be renamed over a directory, so the dump fails only after its temporary file
    // has been written.
    fs::create_directories(dump_dir() + "/" + md5_of(bytes));
    EXPECT_EQ(dump(1, "R1", bytes), -1);
    // The listing includes names that start with a dot, so a leftover temporary file would show up
    // here.
    EXPECT_EQ(dump_names(), std::vector<std::string>{md5_of(bytes)});
    EXPECT_TRUE(fs::is_directory(dump_dir() + "/" + md5_of(bytes)));
    EXPECT_TRUE(uploads().empty());
}

/* A write cut short (here by the file size limit) removes the temporary
 * file and hands nothing off. */
TEST_F(DumpTest, ShortWriteRemovesTheFileAndFails)
{
    std::string bytes = bytes_of(100000, 9);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process; when it is ignored, a write past the limit fails with
    // an error the dump can handle.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The block of 100000 bytes crosses this limit partway through.
    small.rlim_cur = 65536; /* above the database file, below the block */
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked later, so that limit and handler are restored before an
    // assertion can leave the test.
    int32_t ret = dump(1, "R1", bytes);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(dump_names().empty()) << "neither the dump nor its temporary file";
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(count_lines("fwrite mem block failed.\n"), 1) << log.dump();
    /* The row was made before the write; the next block writes the file. */
    ASSERT_EQ(dump(1, "R1", bytes), 0);
    // The failed dump left a row whose MD5 has no file, so the retry could not settle for handing
    // off the stored name and had to write the block.
    EXPECT_EQ(read_all(dump_dir() + "/" + md5_of(bytes)), bytes);
}
