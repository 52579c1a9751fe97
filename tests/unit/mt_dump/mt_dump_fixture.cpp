/* The dump tests' fixture. */
#include "mt_dump_fixture.h"

#ifndef _WIN32
#include <openssl/evp.h>
#endif
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host/obxbase.h"
#include "mem_trojans.h"
#include "platform/win32.h"

/* Wall and uptime of each test's virtual clock: two days apart, so that the
 * size check and the upload-failure log, whose last times live for the life
 * of the program, start afresh in every test. */
static int64_t s_next_wall = 1700000000;
// Gives each dump case its own temporary root and its own stretch of virtual time, passes blocks
// to mem_trojans_dump_block, and reads back file names, hand-offs and log lines. SetUp sets root,
// log and clock before it opens the plugin and the database, which may live under that root.
// TearDown closes the database before it removes the tree.
static uint64_t s_next_uptime = 3600000;

std::string md5_of(const std::string &bytes)
{
    unsigned char digest[16];
    unsigned int len = 16;
#ifdef _WIN32
    obx_md5_ctx ctx; /* BCrypt's MD5 there */
    obx_md5_init(&ctx);
    obx_md5_update(&ctx, bytes.data(), (uint32_t)bytes.size());
    obx_md5_final(&ctx, digest);
#else
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
#endif
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_all(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

void DumpTest::SetUp()
{
    dir_ = std::make_unique<tmp_dir>("kvo_mt_dump");
    ASSERT_FALSE(dir_->path.empty());
    root = dir_->path;
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/var/data");
    obx_set_root(root.c_str());
    log.install(TEST_LOG_QUIET);
    kvo_clock_use_virtual(s_next_uptime, s_next_wall, 0);
    s_next_wall += 2 * 86400;
    s_next_uptime += 2 * 86400 * 1000ull;
    score_upload_threshold = MT_DEFAULT_SCORE_THRESHOLD;
    dump_max_size = MT_DEFAULT_DUMP_MAX_MIB * 1048576u;
    g_cur_proc_guid = 0;
    mem_trojans_dump_start();
    mem_trojans_set_dump_sync(nullptr);

    std::string dir = upload_dir();
    obx_set_module_dir((std::string(KVO_BINARY_DIR) + "/" + dir).c_str());
    if (dir == FAKE_UPLOAD_DIR) {
        upload_module = dll_open("kvo_file_upload.30.dll");
        ASSERT_NE(upload_module, nullptr) << "recording file-upload plugin missing";
        ((fake_upload_reset_fn)dll_get_addr(upload_module, "fake_upload_reset"))();
    }
    db_open();
    log.clear();
}

void DumpTest::TearDown()
{
    db_close();
    log.remove();
    obx_set_module_dir(nullptr);
    kvo_clock_use_real();
    obx_set_root(nullptr);
    dir_.reset();
}

int32_t DumpTest::dump(uint64_t guid, const std::string &rule_id, const std::string &bytes,
                       uint32_t score)
{
    md_detection_record record = {};
    record.score = score;
    record.rule_type = 1;
    // The record was zeroed, so a shorter id is padded with NULs; one that fills the field has no
    // terminator.
    memcpy(record.rule_id, rule_id.data(), std::min(rule_id.size(), sizeof(record.rule_id)));
    md_mem_block block = {0x7f0000000000ull, bytes.size(), (const uint8_t *)bytes.data()};
    g_cur_proc_guid = guid;
    return mem_trojans_dump_block(&record, &block);
}

std::vector<std::string> DumpTest::dump_names() const
{
    std::vector<std::string> names;
    // With an error code a missing directory yields no entries instead of an exception, so a case
    // may ask before any dump was made.
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dump_dir(), ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<fake_upload_call> DumpTest::uploads() const
{
    std::vector<fake_upload_call> calls;
    // Without the recording plugin the list is empty, which looks the same as no hand-off.
    if (upload_module == nullptr)
        return calls;
    auto count = (fake_upload_count_fn)dll_get_addr(upload_module, "fake_upload_count");
    auto get = (fake_upload_get_fn)dll_get_addr(upload_module, "fake_upload_get");
    for (uint32_t i = 0; i < count(); i++) {
        fake_upload_call c;
        get(i, &c);
        calls.push_back(c);
    }
    return calls;
}

int DumpTest::count_lines(const std::string &text, int level) const
{
    std::string t = text;
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    return log.count(t, level);
}
