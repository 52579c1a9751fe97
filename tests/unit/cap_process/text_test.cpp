/* Pure pieces of the capture plugin: text cutting, command lines,
 * application types and the GUID function. */
#include <string.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cap_process.h"

namespace {

TEST(TextCut, CutsToFitWithoutSplittingACharacter)
{
    struct row {
        const char *src;
        size_t cap;
        const char *want;
    } rows[] = {
        {"abcdef", 4, "abc"},
        {"abc", 4, "abc"},
        {"ab\xC3\xA9", 4, "ab"},              /* two-byte é would be cut */
        {"a\xC3\xA9z", 4, "a\xC3\xA9"},       /* é fits whole */
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  /* € € */
        {"\xF0\x9F\x98\x80x", 4, ""},         /* four-byte emoji into three */
        {"ab\x80\x80\x80\x80", 4, "ab\x80"},  /* stray continuation bytes */
        {"abc", 1, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.src);
        char dst[16];
        memset(dst, 'Q', sizeof(dst));
        cap_copy_text(dst, r.cap, r.src, strlen(r.src));
        EXPECT_STREQ(r.want, dst);
    }
}

TEST(CmdLine, ArgumentsJoinedBySingleSpaces)
{
    struct row {
        std::string raw;
        const char *want;
    } rows[] = {
        {std::string("/bin/sleep\0" "30\0", 14), "/bin/sleep 30"},
        {std::string("a\0\0b\0", 5), "a  b"},          /* an empty argument */
        {std::string("title with spaces\0\0\0", 20), "title with spaces"},
        {std::string("", 0), ""},
        {std::string("noterm", 6), "noterm"},
    };
    for (const row &r : rows) {
        char dst[PROCESS_CMD_LINE_SIZE];
        cap_join_cmdline(dst, sizeof(dst), r.raw.data(), r.raw.size());
        EXPECT_STREQ(r.want, dst);
    }
}

TEST(CmdLine, LongLineIsCutAtTheFieldSize)
{
    std::string raw;
    while (raw.size() < 3000)
        raw += std::string("argument\0", 9);
    char dst[PROCESS_CMD_LINE_SIZE];
    memset(dst, 'Q', sizeof(dst));
    cap_join_cmdline(dst, sizeof(dst), raw.data(), raw.size());
    EXPECT_EQ(PROCESS_CMD_LINE_SIZE - 1, (int)strlen(dst));
    EXPECT_EQ('\0', dst[PROCESS_CMD_LINE_SIZE - 1]);
    EXPECT_EQ(0, strncmp(dst, "argument argument ", 18));
}

TEST(AppType, KindFollowsTheCgroup)
{
    struct row {
        const char *cgroup;
        const char *want;
    } rows[] = {
        {"0::/system.slice/ssh.service\n", "service:/system.slice/ssh.service"},
        {"0::/user.slice/user-1000.slice/session-3.scope\n", "user:/user.slice/user-1000.slice/session-3.scope"},
        {"0::/system.slice/docker-0123abcd.scope\n", "container:/system.slice/docker-0123abcd.scope"},
        {"0::/kubepods/burstable/pod1/abc\n", "container:/kubepods/burstable/pod1/abc"},
        {"0::/init.scope\n", "system:/init.scope"},
        {"0::/\n", "other:/"},
        {"", "other:"},
        /* v1 host: the systemd hierarchy names the unit */
        {"4:memory:/x\n1:name=systemd:/system.slice/cron.service\n", "service:/system.slice/cron.service"},
        /* hybrid host with an empty unified path */
        {"1:name=systemd:/system.slice/cron.service\n0::/\n", "service:/system.slice/cron.service"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cgroup);
        char dst[PROCESS_APP_TYPE_SIZE];
        cap_app_type_from_cgroup(r.cgroup, dst, sizeof(dst));
        EXPECT_STREQ(r.want, dst);
    }
}

TEST(AppType, LongCgroupPathIsCut)
{
    std::string cg = "0::/system.slice/" + std::string(400, 'u') + ".service\n";
    char dst[PROCESS_APP_TYPE_SIZE];
    cap_app_type_from_cgroup(cg.c_str(), dst, sizeof(dst));
    EXPECT_EQ(PROCESS_APP_TYPE_SIZE - 1, (int)strlen(dst));
    EXPECT_EQ(0, strncmp(dst, "service:/system.slice/uuu", 25));
}

TEST(Guid, PureFunctionOfBootPidAndStartTime)
{
    const char *boot = "e894d7f3-acb7-4e84-b6e3-ce493228290b";
    EXPECT_EQ(cap_make_guid(boot, 4242, 1000), cap_make_guid(boot, 4242, 1000));
    /* A new process on a reused pid starts later. */
    EXPECT_NE(cap_make_guid(boot, 4242, 1000), cap_make_guid(boot, 4242, 1001));
    EXPECT_NE(cap_make_guid(boot, 4242, 1000), cap_make_guid(boot, 4243, 1000));
    /* The same pid and start time after a reboot. */
    EXPECT_NE(cap_make_guid(boot, 4242, 1000),
              cap_make_guid("0a0b0c0d-0000-4000-8000-000000000000", 4242, 1000));
    /* pid and start time must not run together ("1/23" vs "12/3"). */
    EXPECT_NE(cap_make_guid(boot, 1, 23), cap_make_guid(boot, 12, 3));
}

TEST(Guid, AReusedPidWithALaterStartIsAnotherProcess)
{
    /* The stat texts of two processes that had pid 4242 one after the
     * other, and of the first one read again. */
    const char *rest = " S 1 4242 4242 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 ";
    std::string first = std::string("4242 (daemon)") + rest + "1000 0 0\n";
    std::string later = std::string("4242 (daemon)") + rest + "1001 0 0\n";
    kvo_proc_stat a, a_again, b;
    ASSERT_EQ(0, kvo_parse_proc_stat(first.c_str(), &a));
    ASSERT_EQ(0, kvo_parse_proc_stat(first.c_str(), &a_again));
    ASSERT_EQ(0, kvo_parse_proc_stat(later.c_str(), &b));
    EXPECT_EQ(cap_guid_of(&a), cap_guid_of(&a_again));
    EXPECT_NE(cap_guid_of(&a), cap_guid_of(&b));
    /* the record's guid is the one of this boot's id */
    EXPECT_EQ(cap_make_guid(cap_boot_id(), 4242, 1001), cap_guid_of(&b));
}

TEST(Guid, NeverZeroTopBitClearAndSpread)
{
    std::set<uint64_t> seen;
    for (uint32_t pid = 1; pid <= 200; ++pid) {
        for (uint64_t start = 0; start < 50; ++start) {
            uint64_t g = cap_make_guid("boot", pid, start);
            EXPECT_NE(0u, g);
            EXPECT_EQ(0u, g >> 63);
            seen.insert(g);
        }
    }
    EXPECT_EQ(200u * 50u, seen.size());
}

} // namespace
