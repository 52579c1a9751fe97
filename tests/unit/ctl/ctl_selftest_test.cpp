/* kvo-ctl selftest's checks that need no agent: which envelope is the test
 * process's event, and the dump check (its MD5 against its name, the test
 * string found also across the reader's chunk boundary, refusals). The
 * string is put together from pieces here and wiped after use. */
#include <openssl/evp.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/tmp_dir.h"
#include "kvo_ctl.h"

namespace {

const char k_head[] = "KVO-MEMSCAN-";
const char k_tail[] = "TEST-SIGNATURE-7f3a9c";

std::string md5_hex(const std::string &data)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    char hex[33];
    for (unsigned int i = 0; i < n && i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

std::string envelope(int pid, const char *rule, const char *md5)
{
    std::string msg = "{\\\"process_id\\\":" + std::to_string(pid) +
                      ",\\\"rules\\\":[{\\\"rule_id\\\":\\\"OTHER\\\",\\\"mem_block_md5\\\":\\\"x\\\"},"
                      "{\\\"rule_id\\\":\\\"" + rule + "\\\",\\\"mem_block_md5\\\":\\\"" + md5 +
                      "\\\"}]}";
    return "{\"seq_id\":\"3\",\"message\":\"" + msg + "\"}";
}

TEST(CtlSelftestEvent, NamesThePidAndTheRule)
{
    std::string md5;
    EXPECT_EQ(ctl_selftest_event_of(envelope(42, "KVO-TEST-0001", "abc"), 42, "KVO-TEST-0001", md5), 1);
    EXPECT_EQ(md5, "abc") << "the test rule's digest, not another rule's";
    const struct {
        const char *what;
        std::string text;
    } others[] = {
        {"another pid", envelope(43, "KVO-TEST-0001", "abc")},
        {"another rule", envelope(42, "MT_0001", "abc")},
        {"not JSON", "{"},
        {"no message", "{\"seq_id\":\"1\"}"},
        {"message not JSON", "{\"message\":\"[\"}"},
    };
    for (const auto &o : others)
        EXPECT_EQ(ctl_selftest_event_of(o.text, 42, "KVO-TEST-0001", md5), 0) << o.what;
}

TEST(CtlSelftestDump, ChecksTheDigestAndTheStringAndRefusesWhatIsNoDump)
{
    tmp_dir t("ctl_selftest");
    std::string whole = std::string(k_head) + k_tail;
    /* The reader takes 64 KiB and the string's length at a time: a string
     * that crosses the first chunk's end must still be found. */
    std::string across = std::string(65536 + whole.size() - 10, 'a') + whole + std::string(100, 'b');
    std::string start = whole + std::string(5000, '\0');
    std::string none = std::string(70000, 'c') + k_head + "TEST-" + std::string(20, 'd');
    struct {
        const char *what;
        std::string content;
        int name_is_md5; /* 0: named by another content's digest */
        int ok;
        const char *why; /* a part of the reason */
    } cases[] = {
        {"string at the start", start, 1, 1, ""},
        {"string across the chunk end", across, 1, 1, ""},
        {"no string (head without the tail)", none, 1, 0, "the test string is not in it"},
        {"name is not its digest", start, 0, 0, "its content's MD5 is"},
    };
    for (const auto &c : cases) {
        std::string md5 = c.name_is_md5 ? md5_hex(c.content) : md5_hex(c.content + "x");
        std::string path = t.write(md5, c.content);
        uint64_t size = 0;
        std::string why;
        EXPECT_EQ(ctl_selftest_check_dump(path, md5, size, why), c.ok ? 0 : -1) << c.what << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        if (c.ok)
            EXPECT_EQ(size, c.content.size()) << c.what;
        unlink(path.c_str());
    }
    /* A link at the dump's name is not read, nor is a name that is no digest. */
    std::string md5 = md5_hex(start);
    std::string target = t.write("target", start);
    ASSERT_EQ(symlink(target.c_str(), (t / md5).c_str()), 0);
    uint64_t size = 0;
    std::string why;
    EXPECT_EQ(ctl_selftest_check_dump(t / md5, md5, size, why), -1);
    EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
    EXPECT_EQ(ctl_selftest_check_dump(target, "../target", size, why), -1);
    EXPECT_NE(why.find("not 32 lowercase hex digits"), std::string::npos) << why;
    EXPECT_EQ(ctl_selftest_check_dump(t / "missing", std::string(32, 'a'), size, why), -1);
    for (std::string *s : {&whole, &across, &start})
        explicit_bzero(s->data(), s->size());
}

} // namespace
