/* Memory-block dumps when their neighbours fail: the database refusing to
 * store the MD5, a stored text that is no MD5, and a file-upload plugin
 * that is missing or lacks its entry point. A failed binding is tried again
 * at every hand-off, but said in the log at most once an hour. */
#include <filesystem>

#include "host/obxbase.h"
#include "mem_trojans.h"
#include "mt_dump_db_double.h"
#include "mt_dump_fixture.h"
#include "platform/win32.h"

namespace fs = std::filesystem;

/* No file-upload plugin in the module directory. */
class DumpNoUploadTest : public DumpTest {
  protected:
    // Drives the dump against a plugin that cannot be bound and a database double told to fail,
    // and checks that it still succeeds with its file on disk. The two fixtures differ only in the
    // directory upload_dir returns, which SetUp reads; neither holds the recording plugin, so
    // upload_module stays null and hand-offs are judged by log lines. Cases change g_db_script
    // between dumps and move the virtual clock past the hourly log limit.
    const char *upload_dir() const override { return "tests/fakes/no_such_dir"; }
};

/* A file-upload plugin without _add_upload_file_with_msg. */
class DumpNoSymbolTest : public DumpTest {
  protected:
    const char *upload_dir() const override { return FAKE_UPLOAD_NOSYM_DIR; }
};

TEST_F(DumpNoUploadTest, DatabaseFailuresAreLoggedAndTheFileIsStillWritten)
{
    struct {
        const char *what;
        bool stored_first;
        const char *message;
    } cases[] = {
        {"insert", false, "save md5 to db failed.\n"},
        {"update", true, "update md5 to db failed.\n"},
    };
    uint64_t guid = 1;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = std::string("block for ") + c.what;
        // The update is reached only when a row exists but its file is gone. With the earlier file
        // still in place the dump would reuse it and store nothing.
        if (c.stored_first) {
            ASSERT_EQ(dump(guid, "R1", "an earlier block"), 0);
            fs::remove(dump_dir() + "/" + md5_of("an earlier block"));
        }
        g_db_script.fail_insert = !c.stored_first;
        g_db_script.fail_update = c.stored_first;
        log.clear();
        ASSERT_EQ(dump(guid, "R1", bytes), 0);
        // Reset before the next pass, whose earlier block has to be inserted: a fail_insert left
        // over from the first case would leave it without a row to update.
        g_db_script = db_double_script();
        EXPECT_EQ(count_lines(c.message, OBX_LOG_WARN), 1) << "once, as a warning\n" << log.dump();
        EXPECT_EQ(read_all(dump_dir() + "/" + md5_of(bytes)), bytes);
        std::string path = root + "/bin/../var/mem_block/" + md5_of(bytes);
        EXPECT_EQ(count_lines("upload file " + path + " rule id R1"), 1) << log.dump();
        guid++;
    }
}

TEST_F(DumpNoUploadTest, FailedLookupCreatesTheRow)
{
    ASSERT_EQ(dump(1, "R1", "first"), 0);
    // A failed lookup is treated like a missing row and leads to an insert, which replaces the row
    // of the same guid and rule.
    g_db_script.fail_select = true;
    ASSERT_EQ(dump(1, "R1", "second"), 0);
    auto rows = db_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].md5, md5_of("second"));
    EXPECT_TRUE(fs::exists(dump_dir() + "/" + md5_of("second")));
}

TEST_F(DumpNoUploadTest, StoredTextThatIsNoMd5IsNeverUsedAsAFileName)
{
    fs::create_directories(dump_dir());
    // Seen from the dump directory, "../victim" names this file. Taken as a file name it would
    // count as an existing dump, and the new block would not be written.
    write_all(root + "/var/victim", "keep me");
    // A path, 32 hex digits in upper case where the dump writes lower case, and a text that is too
    // short.
    const char *answers[] = {"../victim", "0123456789ABCDEF0123456789ABCDEF", "abc"};
    uint64_t guid = 1;
    for (const char *answer : answers) {
        SCOPED_TRACE(answer);
        g_db_script.select_answer = answer;
        std::string bytes = std::string("bytes after ") + answer;
        ASSERT_EQ(dump(guid++, "R1", bytes), 0);
        EXPECT_EQ(read_all(root + "/var/victim"), "keep me");
        EXPECT_EQ(read_all(dump_dir() + "/" + md5_of(bytes)), bytes);
    }
}

TEST_F(DumpNoUploadTest, MissingPluginKeepsTheDumpAndIsLoggedOnceAnHour)
{
    auto failures = [&] { return log.count_prefix("load file upload module kvo_file_upload.30.dll failed"); };
    ASSERT_EQ(dump(1, "R1", "one"), 0);
    EXPECT_EQ(failures(), 1) << log.dump();
    // Equal counts at error level and at any level mean that no such line was logged at another
    // level.
    EXPECT_EQ(log.count_prefix("load file upload module", OBX_LOG_ERROR),
              log.count_prefix("load file upload module"))
        << "as an error";
    ASSERT_EQ(dump(1, "R2", "two"), 0);
    ASSERT_EQ(dump(1, "R3", "three"), 0);
    EXPECT_EQ(failures(), 1) << "not once per block";
    // Exactly 3600 s after the first line is enough for the next failure to be logged.
    kvo_clock_advance(3600ull * 1000);
    ASSERT_EQ(dump(1, "R4", "four"), 0);
    EXPECT_EQ(failures(), 2);
    EXPECT_EQ(dump_names().size(), 4u) << "the dumps stay on disk";
}

TEST_F(DumpNoSymbolTest, PluginWithoutTheEntryPointIsLoggedOnceAnHour)
{
    ASSERT_EQ(dump(1, "R1", "one"), 0);
    ASSERT_EQ(dump(1, "R2", "two"), 0);
    EXPECT_EQ(count_lines("load symbol _add_upload_file failed"), 1) << log.dump();
    kvo_clock_advance(3600ull * 1000);
    ASSERT_EQ(dump(1, "R3", "three"), 0);
    EXPECT_EQ(count_lines("load symbol _add_upload_file failed"), 2);
    EXPECT_EQ(dump_names().size(), 3u);
}
