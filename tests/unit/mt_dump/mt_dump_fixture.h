/* Fixture of the memory-block dump tests: a temporary installation root
 * (bin/ and var/, no dump directory yet), the virtual clock, every log line
 * captured, the module directory pointed at a file-upload plugin, and the
 * detection filter database opened. Two programs share it: one on the real
 * database (mt_dump_db_real.cpp), one on a scripted stand-in that can be
 * made to fail (mt_dump_db_double.cpp). */
#ifndef KVO_TESTS_MT_DUMP_FIXTURE_H
#define KVO_TESTS_MT_DUMP_FIXTURE_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "engine/mdengine.h"
#include "fake_file_upload.h"

/* A row of mt_filter_cache as the test reads it back. */
struct dump_row {
    uint64_t guid;
    std::string rule_id;
    std::string md5;
    int64_t last_sent_time;
};

/* Provided by the database variant the program is linked with. */
void db_open(void);
void db_close(void);
std::vector<dump_row> db_rows(void);

/* MD5 of bytes, computed independently of the code under test. */
std::string md5_of(const std::string &bytes);

class DumpTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    /* The module directory the file-upload plugin is looked up in, relative
     * to the build tree; empty for a directory without one. */
    virtual const char *upload_dir() const { return FAKE_UPLOAD_DIR; }

    /* Dumps bytes as a matched block of rule_id (score) for process guid. */
    int32_t dump(uint64_t guid, const std::string &rule_id, const std::string &bytes,
                 uint32_t score = 5);
    std::string dump_dir() const { return root + "/var/mem_block"; }
    /* The path the dump hands off: the expanded directory and the MD5. */
    std::string dump_path(const std::string &md5) const { return root + "/bin/../var/mem_block/" + md5; }
    /* Names in the dump directory, sorted. */
    std::vector<std::string> dump_names() const;
    std::vector<fake_upload_call> uploads() const;
    /* Lines whose text is exactly text (the log drops a trailing newline,
     * so one in text is ignored), of level when it is not -1. */
    int count_lines(const std::string &text, int level = -1) const;

    std::unique_ptr<tmp_dir> dir_;
    std::string root;
    test_log log; /* every line of the case */
    void *upload_module = nullptr;
};

std::string read_all(const std::string &path);
void write_all(const std::string &path, const std::string &bytes);

#endif
